#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace pelmoran::thread {

// A value set at most once and never cleared; once set, any thread reads it without a lock.
template <class T>
class OnceCell {
 public:
  // False, with `value` dropped, when the cell was already set.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  // Null while unset.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace pelmoran::thread
