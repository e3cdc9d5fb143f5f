#include "linux/modules.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_folder.hpp"

namespace pelmoran::modules {
namespace {

// This machine's kind of ELF object, the kind a module that loads here is.
using Header = ElfW(Ehdr);
using Section = ElfW(Shdr);

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The build is read from the file alone, so a module of another build is refused before any of
// its code runs; what is not one of our modules names none.
TEST(ModuleBuild, ReadFromTheFileWithoutLoadingIt) {
  EXPECT_EQ(build_of(PELMORAN_THIS_MODULE), PELMORAN_THIS_BUILD);
  EXPECT_EQ(build_of(PELMORAN_NEXT_MODULE), PELMORAN_NEXT_BUILD);
  // Neither module was loaded to answer.
  for (const char* module : {PELMORAN_THIS_MODULE, PELMORAN_NEXT_MODULE}) {
    EXPECT_EQ(::dlopen(module, RTLD_NOW | RTLD_NOLOAD), nullptr) << module;
  }
  testing::TempFolder folder;
  write(folder / "text", "not a module\n");
  const std::optional<std::string> none;
  EXPECT_EQ(build_of(folder / "text"), none);
  EXPECT_EQ(build_of(folder / "missing"), none);
  EXPECT_EQ(build_of(folder.path()), none);
  // A shared library that is not ours: the C library, which every test maps.
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::strlen), &libc), 0);
  EXPECT_EQ(build_of(libc.dli_fname), none) << libc.dli_fname;
}

// A damaged module (cut short, as by a full disk, or with its header's tables pointing anywhere)
// names no build and is refused; the reader never reads past what it checked.
TEST(ModuleBuild, DamagedModuleNamesNone) {
  const std::string module = contents(PELMORAN_THIS_MODULE);
  ASSERT_GT(module.size(), sizeof(Header));
  Header header{};
  std::memcpy(&header, module.data(), sizeof header);
  testing::TempFolder folder;
  const auto damaged = folder / "damaged.so";
  const auto with_header = [&](auto change) {
    Header changed = header;
    change(changed);
    std::string bytes = module;
    std::memcpy(bytes.data(), &changed, sizeof changed);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"the magic alone", module.substr(0, SELFMAG)},
      {"the header alone", module.substr(0, sizeof(Header))},
      {"cut at half", module.substr(0, module.size() / 2)},
      {"cut a byte short", module.substr(0, module.size() - 1)},
      {"the other class", with_header([](Header& h) { h.e_ident[EI_CLASS] ^= 3; })},
      {"section table past the end", with_header([&](Header& h) { h.e_shoff = module.size(); })},
      {"section table at an offset that wraps",
       with_header([](Header& h) { h.e_shoff = ~std::uint64_t{0} - 8; })},
      {"no sections", with_header([](Header& h) { h.e_shnum = 0; })},
      {"names' section out of range", with_header([](Header& h) { h.e_shstrndx = h.e_shnum; })},
      {"another size of section entry",
       with_header([](Header& h) { h.e_shentsize = sizeof(Section) + 8; })},
  };
  for (const auto& c : cases) {
    write(damaged, c.bytes);
    EXPECT_EQ(build_of(damaged), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace pelmoran::modules
