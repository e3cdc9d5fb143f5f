#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pelmoran::testing {

// A checking heap for the test binary that links heap_watch.cpp. While a watch is alive it
// counts every block handed back and scans it, before it goes back to the heap, for any eight
// consecutive bytes of the marker texts. A secret that is wiped before its buffer is freed leaves
// no such block behind.
//
// Under AddressSanitizer it sees every free through the sanitizer's free hook and leaves the
// sanitizer's own operator new and delete, with their mismatch checks, in place. Without the
// sanitizer it replaces the global operator new and delete of the binary.
class HeapWatch {
 public:
  // With a non-zero `length`, any freed block of exactly that many bytes that is not all zero
  // also counts as dirty: it catches a held text that was freed unwiped whatever it contains.
  explicit HeapWatch(std::initializer_list<std::string_view> markers, std::size_t length = 0);
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  // Whether the watch sees blocks handed back through C's free (libraries' own included), or only
  // through operator delete.
  static bool sees_c_frees();

  std::size_t freed() const { return freed_; }
  // Blocks of exactly `length` bytes freed, dirty or not.
  std::size_t freed_of_length() const { return freed_of_length_; }
  // Blocks freed while they still held part of a marker, or not all zero at `length`.
  std::size_t dirty() const { return dirty_; }

  // Called for each freed block with the size that was asked for it.
  void inspect(const void* block, std::size_t size) noexcept;

 private:
  std::vector<std::string> markers_;
  std::size_t length_;
  // Raised by whichever thread frees a block, read by the test's.
  std::atomic<std::size_t> freed_ = 0;
  std::atomic<std::size_t> freed_of_length_ = 0;
  std::atomic<std::size_t> dirty_ = 0;
};

}  // namespace pelmoran::testing
