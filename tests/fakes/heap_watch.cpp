#include "fakes/heap_watch.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace pelmoran::testing {
namespace {

constexpr std::size_t kWindow = 8;

HeapWatch* active = nullptr;

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  void* p = nullptr;
  const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (active != nullptr) active->inspect(p, malloc_usable_size(p));
  std::free(p);
}

}  // namespace

HeapWatch::HeapWatch(std::initializer_list<std::string_view> markers)
    : markers_(markers.begin(), markers.end()) {
  active = this;
}

HeapWatch::~HeapWatch() { active = nullptr; }

void HeapWatch::inspect(const void* block, std::size_t size) noexcept {
  ++freed_;
  for (const std::string& marker : markers_) {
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

using pelmoran::testing::allocate;
using pelmoran::testing::allocate_aligned;
using pelmoran::testing::release;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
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
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
