#pragma once

#include <cstdint>

namespace pelmoran {

// Time as the system sees it; tests inject a clock they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since boot, counting time spent suspended (CLOCK_BOOTTIME), so that lifetimes
  // and slots keep running while the PC sleeps.
  // Signed, so that differences of two readings never wrap.
  virtual std::int64_t monotonic_ms() const = 0;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t unix_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t monotonic_ms() const override;
  std::int64_t unix_ms() const override;
};

}  // namespace pelmoran
