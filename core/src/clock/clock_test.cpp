#include "clock/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace pelmoran {
namespace {

TEST(SystemClock, MonotonicNeverGoesBackAndWallIsUnixTime) {
  SystemClock clock;
  const auto a = clock.monotonic_ms();
  const auto b = clock.monotonic_ms();
  EXPECT_LE(a, b);
  EXPECT_GT(a, 0u);
  const std::int64_t now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  EXPECT_NEAR(static_cast<double>(clock.unix_ms()), static_cast<double>(now_ms), 2000.0);
}

}  // namespace
}  // namespace pelmoran
