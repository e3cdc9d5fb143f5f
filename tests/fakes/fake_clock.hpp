#pragma once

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

}  // namespace pelmoran::testing
