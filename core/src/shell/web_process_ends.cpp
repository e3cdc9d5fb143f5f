#include "shell/web_process_ends.hpp"

namespace pelmoran::shell {

WebProcessEnds::Next WebProcessEnds::on_end(std::int64_t now_ms) {
  while (!recent_.empty() && now_ms - recent_.front() >= kQuickEndWindowMs) recent_.pop_front();
  recent_.push_back(now_ms);
  // Only the last few are ever needed to decide.
  if (recent_.size() > kMaxQuickEnds + 1) recent_.pop_front();
  if (recent_.size() <= kMaxQuickEnds) {
    failure_shown_ = false;
    return Next::kReload;
  }
  if (failure_shown_) return Next::kLeaveAsIs;
  failure_shown_ = true;
  return Next::kShowFailure;
}

}  // namespace pelmoran::shell
