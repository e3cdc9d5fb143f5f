#pragma once

#include <expected>
#include <string>
#include <string_view>

// The program's modules, from its folder of modules. A package upgrade replaces them under an app
// that runs on: a module of another build of the program (another version, or other sources under
// the same version) is refused, so that an old program never runs new code, nor a new program old
// code.
namespace pelmoran::modules {

// The entry `symbol` of the module `name` ("libpelmoran-probe.so"), kept loaded for the life of the
// process; or, in one line, why there is none: the module did not load, it is of another build
// of the program (or of one that did not say), or it has no such entry.
std::expected<void*, std::string> load_entry(std::string_view name, const char* symbol);

}  // namespace pelmoran::modules
