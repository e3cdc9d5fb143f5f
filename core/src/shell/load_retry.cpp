#include "shell/load_retry.hpp"

#include <algorithm>

namespace pelmoran::shell {

std::int64_t LoadRetry::on_failed() {
  failed_ = true;
  if (failures_ < 32) ++failures_;
  std::int64_t delay = kFirstDelayMs;
  for (std::uint32_t i = 1; i < failures_ && delay < kLongestDelayMs; ++i) delay *= 2;
  return std::min(delay, kLongestDelayMs);
}

void LoadRetry::on_loaded() {
  failed_ = false;
  failures_ = 0;
}

bool LoadRetry::on_due(std::int64_t now_ms) { return failed_ && try_now(now_ms); }

bool LoadRetry::on_chance(std::int64_t now_ms) {
  // A network that flaps must not become a loop of loads.
  if (!failed_ || (last_try_ms_ && now_ms - *last_try_ms_ < kChanceGapMs)) return false;
  return try_now(now_ms);
}

bool LoadRetry::try_now(std::int64_t now_ms) {
  failed_ = false;
  last_try_ms_ = now_ms;
  return true;
}

}  // namespace pelmoran::shell
