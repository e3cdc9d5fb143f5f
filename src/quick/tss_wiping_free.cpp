#include "quick/tss_wiping_free.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "secret/zeroing_allocator.hpp"

namespace pelmoran::tpm {
namespace {

// The relocations through which a library reaches an imported function (64-bit RELA only).
// Elsewhere no slot is pointed and no connection opens.
#if defined(__x86_64__)
#define PELMORAN_WIPING_FREE 1
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr std::uint32_t kGlobalData = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
#define PELMORAN_WIPING_FREE 1
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr std::uint32_t kGlobalData = R_AARCH64_GLOB_DAT;
#elif defined(__riscv) && __riscv_xlen == 64
#define PELMORAN_WIPING_FREE 1
constexpr std::uint32_t kJumpSlot = R_RISCV_JUMP_SLOT;
constexpr std::uint32_t kGlobalData = R_RISCV_64;
#endif

#ifdef PELMORAN_WIPING_FREE

void wiping_free(void* block) noexcept {
  if (block != nullptr) secret::wipe(block, ::malloc_usable_size(block));
  std::free(block);
}

struct Scan {
  bool all_pointed = true;
  std::size_t esys_slots = 0;
};

std::string_view file_name(const char* path) {
  std::string_view name = path != nullptr ? path : "";
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name;
}

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

std::uintptr_t page_of(std::uintptr_t address) { return address & ~(page_size() - 1); }

// A pointer of the dynamic section: the loader makes it absolute in place on most architectures,
// but leaves it relative where the section is read-only.
std::uintptr_t absolute(const dl_phdr_info& info, ElfW(Addr) value) {
  return value < info.dlpi_addr ? value + info.dlpi_addr : value;
}

// The value of the dynamic section's entry `tag`; 0 when it has none.
ElfW(Addr) dynamic_value(const ElfW(Dyn) * dynamic, ElfW(Sxword) tag) {
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == tag) return entry->d_un.d_val;
  }
  return 0;
}

// The loader makes the pages wholly inside the object's RELRO segment read-only, after relocation.
bool point_slot(void** slot, std::uintptr_t relro_begin, std::uintptr_t relro_end) {
  auto* const target = reinterpret_cast<void*>(&wiping_free);
  if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) == target) return true;
  const std::uintptr_t page = page_of(reinterpret_cast<std::uintptr_t>(slot));
  const bool read_only = page >= relro_begin && page < relro_end;
  void* const start = reinterpret_cast<void*>(page);
  if (read_only && ::mprotect(start, page_size(), PROT_READ | PROT_WRITE) != 0) return false;
  __atomic_store_n(slot, target, __ATOMIC_RELEASE);
  return !read_only || ::mprotect(start, page_size(), PROT_READ) == 0;
}

int point_frees_of(dl_phdr_info* info, std::size_t, void* data) {
  auto& scan = *static_cast<Scan*>(data);
  const std::string_view name = file_name(info->dlpi_name);
  if (!name.starts_with("libtss2-")) return 0;
  const bool esys = name.starts_with("libtss2-esys.");

  const ElfW(Dyn)* dynamic = nullptr;
  std::uintptr_t relro_begin = 0;
  std::uintptr_t relro_end = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(begin);
    if (header.p_type == PT_GNU_RELRO) {
      relro_begin = page_of(begin);
      relro_end = page_of(begin + header.p_memsz);
    }
  }
  // An object whose imports cannot be read may free unwiped.
  if (dynamic == nullptr) {
    scan.all_pointed = false;
    return 0;
  }

  // Where the loader keeps the relocations of calls through the PLT, and of the rest.
  constexpr struct {
    ElfW(Sxword) table;
    ElfW(Sxword) size;
  } kRelocationTables[] = {{DT_JMPREL, DT_PLTRELSZ}, {DT_RELA, DT_RELASZ}};
  const ElfW(Addr) symbol_table = dynamic_value(dynamic, DT_SYMTAB);
  const ElfW(Addr) string_table = dynamic_value(dynamic, DT_STRTAB);
  if (symbol_table == 0 || string_table == 0) {
    scan.all_pointed = false;
    return 0;
  }
  const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(*info, symbol_table));
  const auto* strings = reinterpret_cast<const char*>(absolute(*info, string_table));
  std::size_t pointed = 0;
  for (const auto& table : kRelocationTables) {
    const ElfW(Addr) at = dynamic_value(dynamic, table.table);
    if (at == 0) continue;
    const auto* relocations = reinterpret_cast<const ElfW(Rela)*>(absolute(*info, at));
    const std::size_t count = dynamic_value(dynamic, table.size) / sizeof(ElfW(Rela));
    for (std::size_t i = 0; i < count; ++i) {
      const ElfW(Rela)& relocation = relocations[i];
      const auto type = ELF64_R_TYPE(relocation.r_info);
      const std::string_view symbol = strings + symbols[ELF64_R_SYM(relocation.r_info)].st_name;
      // realloc hands the old block back unwiped, and wiping it first would lose its contents.
      if (symbol == "realloc" || symbol == "reallocarray") scan.all_pointed = false;
      if (symbol != "free") continue;
      // A free reached otherwise (its address kept in data, plus an addend) cannot be pointed.
      if (type != kJumpSlot && type != kGlobalData) {
        scan.all_pointed = false;
        continue;
      }
      auto** slot = reinterpret_cast<void**>(info->dlpi_addr + relocation.r_offset);
      if (point_slot(slot, relro_begin, relro_end)) {
        ++pointed;
      } else {
        scan.all_pointed = false;
      }
    }
  }
  // Esys frees the context and its buffers: an esys whose free is not found frees them unwiped.
  if (esys) {
    if (pointed == 0) scan.all_pointed = false;
    scan.esys_slots += pointed;
  }
  return 0;
}

#endif

}  // namespace

bool wipe_tss_frees() {
#ifdef PELMORAN_WIPING_FREE
  static std::mutex lock;
  std::lock_guard held(lock);
  Scan scan;
  ::dl_iterate_phdr(point_frees_of, &scan);
  return scan.esys_slots > 0 && scan.all_pointed;
#else
  return false;
#endif
}

}  // namespace pelmoran::tpm
