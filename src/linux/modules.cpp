#include "linux/modules.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "linux/folders.hpp"

namespace pelmoran::modules {
namespace {

// This machine's kind of ELF object, the kind a module that loads here is.
using Header = ElfW(Ehdr);
using Section = ElfW(Shdr);

using VersionEntry = const char* (*)();

// Where each module keeps the build it names (src/module_version.cpp).
constexpr std::string_view kBuildSection = ".pelmoran_build";
// A build is a version and a short digest; a section longer than this is not ours.
constexpr std::size_t kLongestBuild = 256;
// Past any section table of a module; a larger one is not ours either.
constexpr std::size_t kMostSections = 4096;

std::string last_error(std::string_view fallback) {
  const char* cause = ::dlerror();
  return cause != nullptr ? std::string(cause) : std::string(fallback);
}

bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The build from the section table, each offset and size checked against what was read: a
// truncated or foreign file names none.
std::optional<std::string> read_build(int fd) {
  Header header{};
  if (!read_at(fd, &header, sizeof header, 0)) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_shentsize != sizeof(Section) || header.e_shnum == 0 ||
      header.e_shnum > kMostSections || header.e_shstrndx >= header.e_shnum) {
    return std::nullopt;
  }
  std::vector<Section> sections(header.e_shnum);
  if (!read_at(fd, sections.data(), sections.size() * sizeof(Section), header.e_shoff)) {
    return std::nullopt;
  }
  const Section& names = sections[header.e_shstrndx];
  for (const Section& section : sections) {
    if (section.sh_type != SHT_PROGBITS || section.sh_size == 0 ||
        section.sh_size > kLongestBuild || section.sh_name >= names.sh_size) {
      continue;
    }
    std::string name(kBuildSection.size() + 1, '\0');
    const std::size_t room = std::min<std::uint64_t>(name.size(), names.sh_size - section.sh_name);
    if (!read_at(fd, name.data(), room, names.sh_offset + section.sh_name)) continue;
    if (std::string_view(name.c_str()) != kBuildSection) continue;
    std::string build(section.sh_size, '\0');
    if (!read_at(fd, build.data(), build.size(), section.sh_offset)) return std::nullopt;
    // Written as a C string: the build ends at its terminator, which a build never lacks.
    const auto end = build.find('\0');
    if (end == std::string::npos) return std::nullopt;
    build.resize(end);
    return build;
  }
  return std::nullopt;
}

Refusal other_build(std::string_view name, std::string_view built) {
  constexpr std::string_view kProgram = PELMORAN_PROGRAM_BUILD;
  std::string why = std::string(name) + " is ";
  why += built.empty() ? std::string("of a build that names no version") : std::string(built);
  why += ", the program " + std::string(kProgram);
  return {true, why};
}

}  // namespace

std::optional<std::string> build_of(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto build = read_build(fd);
  ::close(fd);
  return build;
}

std::expected<void*, Refusal> load_entry(std::string_view name, const char* symbol) {
  const auto folder = folders::module_folder();
  const std::string path = folder.empty() ? std::string(name) : (folder / name).string();
  constexpr std::string_view kProgram = PELMORAN_PROGRAM_BUILD;
  // The version alone would let a rebuild from patched sources under the same version through.
  // A file that cannot be read is left to the loader, which says why.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const auto named = read_build(fd);
    ::close(fd);
    if (named.value_or("") != kProgram)
      return std::unexpected(other_build(name, named.value_or("")));
  }
  // Never closed once taken: a later call must not load the file again, which an upgrade may have
  // replaced meanwhile; nor after a refusal, since unloading would take away the code of threads
  // that the libraries' constructors started.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr)
    return std::unexpected(Refusal{false, last_error(path + ": does not load")});
  // Asked again of the loaded module: an upgrade may have renamed another file over the one read.
  auto* version = reinterpret_cast<VersionEntry>(::dlsym(module, "pelmoran_module_version"));
  const std::string_view built = version != nullptr ? version() : "";
  if (built != kProgram) return std::unexpected(other_build(name, built));
  void* entry = ::dlsym(module, symbol);
  if (entry == nullptr) {
    return std::unexpected(Refusal{false, last_error(std::string(name) + " has no " + symbol)});
  }
  return entry;
}

}  // namespace pelmoran::modules
