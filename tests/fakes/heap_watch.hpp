#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pelmoran::testing {

// A checking heap for the test binary that links heap_watch.cpp: it replaces the global
// operator new and delete, and while a watch is alive it counts every block handed back and
// scans it, before it goes back to the heap, for any eight consecutive bytes of the marker texts.
// A secret that is wiped before its buffer is freed leaves no such block behind.
class HeapWatch {
 public:
  explicit HeapWatch(std::initializer_list<std::string_view> markers);
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  std::size_t freed() const { return freed_; }
  // Blocks freed while they still held part of a marker.
  std::size_t dirty() const { return dirty_; }

  // Called by the replaced operator delete.
  void inspect(const void* block, std::size_t size) noexcept;

 private:
  std::vector<std::string> markers_;
  std::size_t freed_ = 0;
  std::size_t dirty_ = 0;
};

}  // namespace pelmoran::testing
