/*
 * Feeds each freed heap block to the live HeapWatch, if any, before its memory goes back to the
 * heap. Under AddressSanitizer a free hook passes each block the sanitizer owns with its allocated
 * size; otherwise the global operator new and delete are replaced so that each block carries a
 * header with its requested size, which release hands on before freeing. Both paths meet in
 * inspect_if_watched, which inspects under the `watching` mutex, the same mutex the HeapWatch
 * constructor and destructor take to set and clear `active`.
 */
#include "fakes/heap_watch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define PELMORAN_HEAP_WATCH_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMORAN_HEAP_WATCH_HOOK 1
#endif
#endif

namespace pelmoran::testing {
namespace {

// Length of the marker slices searched for; markers of this length or shorter are searched whole.
constexpr std::size_t kWindow = 8;

std::atomic<HeapWatch*> active = nullptr;
// Held while a block is inspected and while the watch comes and goes: a thread of the code under
// test may free a block while the test's thread ends the watch.
std::mutex watching;

// Inspects `block` when a watch is alive.
void inspect_if_watched(const void* block, std::size_t size) noexcept {
  // An unlocked first look keeps frees cheap while nothing watches; the pointer is read again
  // under the lock because the watch may have ended in between.
  if (active.load() == nullptr) return;
  std::lock_guard lock(watching);
  if (HeapWatch* watch = active.load(); watch != nullptr) watch->inspect(block, size);
}

}  // namespace

HeapWatch::HeapWatch(std::initializer_list<std::string_view> markers, std::size_t length)
    : markers_(markers.begin(), markers.end()), length_(length) {
  std::lock_guard lock(watching);
  active = this;
}

HeapWatch::~HeapWatch() {
  std::lock_guard lock(watching);
  active = nullptr;
}

bool HeapWatch::sees_c_frees() {
#ifdef PELMORAN_HEAP_WATCH_HOOK
  return true;
#else
  return false;
#endif
}

void HeapWatch::inspect(const void* block, std::size_t size) noexcept {
  ++freed_;
  // A block of the watched length with any non-zero byte counts dirty once and skips the marker
  // scan; an all-zero one still goes through it.
  if (length_ != 0 && size == length_) {
    ++freed_of_length_;
    const auto* bytes = static_cast<const unsigned char*>(block);
    if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; })) {
      ++dirty_;
      return;
    }
  }
  for (const std::string& marker : markers_) {
    // Every window-sized slice of each marker is searched, e.g. a 10-byte marker gives slices at
    // offsets 0, 1 and 2.
    const std::size_t window = std::min(kWindow, marker.size());
    for (std::size_t i = 0; i + window <= marker.size(); ++i) {
      if (memmem(block, size, marker.data() + i, window) != nullptr) {
        ++dirty_;
        return;
      }
    }
  }
}

}  // namespace pelmoran::testing

#ifdef PELMORAN_HEAP_WATCH_HOOK

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* p);
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

void on_malloc(const volatile void*, std::size_t) {}

// Runs before the sanitizer takes the block back, while its bytes are still the program's.
void on_free(const volatile void* p) {
  // Null frees and blocks the sanitizer does not own are passed over, since no size can be asked
  // for them.
  if (p == nullptr || __sanitizer_get_ownership(p) == 0) return;
  pelmoran::testing::inspect_if_watched(const_cast<const void*>(p),
                                        __sanitizer_get_allocated_size(p));
}

// Installs the hooks during this file's static initialization; the result only serves to run the
// call.
[[maybe_unused]] const int hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace

#else

namespace {

// Each block starts with a header that records where the block begins and the size asked for,
// so that the watch sees the exact size rather than what malloc rounded it up to.
constexpr std::size_t kHeader = 2 * sizeof(std::size_t);

// The offset is at least the header size and a multiple of the alignment, so the user pointer
// stays aligned and the header fits just before it, e.g. alignment 64 gives a 64-byte offset with
// the header in its last 16 bytes.
void* allocate(std::size_t size, std::size_t alignment = kHeader) {
  const std::size_t offset = std::max(alignment, kHeader);
  void* base = nullptr;
  if (posix_memalign(&base, offset, offset + size) != 0) throw std::bad_alloc();
  auto* user = static_cast<unsigned char*>(base) + offset;
  auto* header = reinterpret_cast<std::size_t*>(user) - 2;
  // The offset is kept so release can step back to the pointer posix_memalign gave.
  header[0] = offset;
  header[1] = size;
  return user;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  const auto* header = static_cast<const std::size_t*>(p) - 2;
  // Inspection comes before std::free, while the bytes are still those the program left.
  pelmoran::testing::inspect_if_watched(p, header[1]);
  std::free(static_cast<unsigned char*>(p) - header[0]);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow form turns the bad_alloc from allocate into a null result.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
// Every delete form ends in release and ignores the size or alignment passed, since the header
// already holds both.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

#endif
