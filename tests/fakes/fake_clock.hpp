#pragma once

#include <atomic>
#include <cstdint>

#include "clock/clock.hpp"

namespace pelmoran::testing {

// A clock that moves only when the test moves it.
class FakeClock final : public Clock {
 public:
  std::int64_t monotonic_ms() const override { return monotonic_; }
  std::int64_t unix_ms() const override { return unix_; }

  void set_monotonic(std::int64_t ms) { monotonic_ = ms; }
  void set_unix(std::int64_t ms) { unix_ = ms; }
  // Both clocks advance together, as they do while the PC runs.
  void advance(std::int64_t ms) {
    monotonic_ += ms;
    unix_ += ms;
  }

 private:
  std::int64_t monotonic_ = 0;
  std::int64_t unix_ = 1'700'000'000'000;
};

// A clock that the test moves while another thread reads it.
class SteppedClock final : public Clock {
 public:
  std::int64_t monotonic_ms() const override { return now_.load(); }
  std::int64_t unix_ms() const override { return 0; }
  void set(std::int64_t ms) { now_.store(ms); }

 private:
  std::atomic<std::int64_t> now_{0};
};

}  // namespace pelmoran::testing
