#pragma once

#include <cstddef>
#include <memory>

namespace pelmoran::secret {

// Wipes the bytes of a secret in place; the compiler may not elide it.
void wipe(void* data, std::size_t size) noexcept;

// An allocator that wipes every block before it returns it to the heap, so that a container's
// old buffers (after growth, shrink or destruction) never keep a secret behind.
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace pelmoran::secret
