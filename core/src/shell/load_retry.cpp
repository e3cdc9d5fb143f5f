/*
 * Computes LoadRetry's back-off and chance timing from millisecond times the caller passes in, and
 * classifies an answer's status and a load's target.
 */
#include "shell/load_retry.hpp"

#include <algorithm>

namespace pelmoran::shell {

std::int64_t LoadRetry::on_failed(std::int64_t now_ms) {
  failed_ = true;
  if (failures_ < 32) ++failures_;
  std::int64_t delay = kFirstDelayMs;
  // Doubles once per failure after the first: the fifth failure gives 2, 4, 8, 16, then 32 s,
  // which the next line clamps to 30 s; stopping at the longest keeps the product from growing.
  for (std::uint32_t i = 1; i < failures_ && delay < kLongestDelayMs; ++i) delay *= 2;
  delay_ms_ = std::min(delay, kLongestDelayMs);
  due_ms_ = now_ms + delay_ms_;
  return delay_ms_;
}

void LoadRetry::on_loaded() {
  failed_ = false;
  failures_ = 0;
}

bool LoadRetry::on_due(std::int64_t now_ms) { return failed_ && try_now(now_ms); }

std::optional<std::int64_t> LoadRetry::on_chance(std::int64_t now_ms) {
  if (!failed_) return std::nullopt;
  // A network that flaps, or a window shown again and again, must not become a loop of loads.
  const std::int64_t earliest =
      last_try_ms_ ? *last_try_ms_ + std::min(delay_ms_, kChanceGapMs) : now_ms;
  if (earliest <= now_ms) {
    try_now(now_ms);
    return 0;
  }
  // The back-off's own timer fires no later, so nothing is brought forward.
  if (earliest >= due_ms_) return std::nullopt;
  due_ms_ = earliest;
  return earliest - now_ms;
}

bool LoadRetry::try_now(std::int64_t now_ms) {
  failed_ = false;
  last_try_ms_ = now_ms;
  return true;
}

Answer judge_answer(unsigned status) {
  if (status >= 500 && status <= 599) return Answer::kTryAgain;
  if (status == 408 || status == 425 || status == 429) return Answer::kTryAgain;
  if (status >= 400 && status <= 499) return Answer::kRefused;
  return Answer::kShown;
}

bool loads_page(std::string_view target, std::string_view page) {
  // With no '#', find gives npos and substr keeps the whole target.
  return target.substr(0, target.find('#')) == page;
}

}  // namespace pelmoran::shell
