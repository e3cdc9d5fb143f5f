/*
 * Reads the kernel's boot-time and real-time clocks as whole milliseconds.
 */
#include "clock/clock.hpp"

#include <ctime>

namespace pelmoran {
namespace {

std::int64_t read_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Nanoseconds are truncated: 5 s and 999'999'999 ns give 5999 ms.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

std::int64_t SystemClock::monotonic_ms() const { return read_ms(CLOCK_BOOTTIME); }

std::int64_t SystemClock::unix_ms() const { return read_ms(CLOCK_REALTIME); }

}  // namespace pelmoran
