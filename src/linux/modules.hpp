#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The program's modules, from its folder of modules. A package upgrade replaces them under an app
// that runs on: a module of another build of the program (another version, or other sources under
// the same version) is refused, so that an old program never runs new code, nor a new program old
// code.
namespace pelmoran::modules {

// Why a module gives no entry.
struct Refusal {
  // The module is of another build of the program, or of one that does not say: the program and
  // its modules no longer belong together. Otherwise it did not load or has no such entry.
  bool other_build = false;
  // In one line: "libpelmoran-tray.so is 2026.11.26+1 (build next), the program ...".
  std::string text;
};

// The entry `symbol` of the module `name` ("libpelmoran-probe.so"), kept loaded for the life of the
// process; or why there is none. A module of another build is refused before it is loaded, from
// the build its file names, so that none of its code (nor its libraries' static constructors) runs
// in this process. Nothing loaded is ever unloaded.
std::expected<void*, Refusal> load_entry(std::string_view name, const char* symbol);

// The build that the module file at `path` names, read from the file without loading it; none for
// a file that cannot be read, is no ELF object of this machine's class, or names none.
std::optional<std::string> build_of(const std::filesystem::path& path);

}  // namespace pelmoran::modules
