#include "linux/modules.hpp"

#include <dlfcn.h>

#include "linux/folders.hpp"

namespace pelmoran::modules {
namespace {

using VersionEntry = const char* (*)();

std::string last_error(std::string_view fallback) {
  const char* cause = ::dlerror();
  return cause != nullptr ? std::string(cause) : std::string(fallback);
}

}  // namespace

std::expected<void*, std::string> load_entry(std::string_view name, const char* symbol) {
  const auto folder = folders::module_folder();
  const std::string path = folder.empty() ? std::string(name) : (folder / name).string();
  // Never closed once taken: a later call must not load the file again, which an upgrade may have
  // replaced meanwhile.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected(last_error(path + ": does not load"));
  // The version alone would let a rebuild from patched sources under the same version through.
  auto* version = reinterpret_cast<VersionEntry>(::dlsym(module, "pelmoran_module_version"));
  const std::string_view built = version != nullptr ? version() : "";
  constexpr std::string_view kProgram = PELMORAN_PROGRAM_BUILD;
  if (built != kProgram) {
    std::string why = std::string(name) + " is ";
    why += built.empty() ? std::string("of a build that names no version") : std::string(built);
    why += ", the program " + std::string(kProgram) +
           ": an upgrade replaced it, and it runs once Pelmoran restarts";
    ::dlclose(module);
    return std::unexpected(why);
  }
  void* entry = ::dlsym(module, symbol);
  if (entry == nullptr) {
    std::string why = last_error(std::string(name) + " has no " + symbol);
    ::dlclose(module);
    return std::unexpected(why);
  }
  return entry;
}

}  // namespace pelmoran::modules
