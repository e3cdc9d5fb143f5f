#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelmoran::shell {

// When a failed load of the vault page is tried again: after a back-off that doubles with each
// failure in a row, from 2 s up to 30 s, and at once when a chance comes (the network came back,
// the window was shown), though not sooner after the last try than the back-off or 5 s, whichever
// is shorter: a chance within that brings the try forward to its end. Only one try is ever under
// way, and a try follows only a failure, so the page never loads in a loop; and while it stays
// failed a try is always due, so the window never stays dead.
class LoadRetry {
 public:
  static constexpr std::int64_t kFirstDelayMs = 2'000;
  static constexpr std::int64_t kLongestDelayMs = 30'000;
  static constexpr std::int64_t kChanceGapMs = 5'000;

  // A load of the page failed: the time from now until the next try is due.
  std::int64_t on_failed(std::int64_t now_ms);
  // A load of the page started that is not a try of ours (a lock's reload): no try is due while
  // it runs.
  void on_other_load() { failed_ = false; }
  // A load of the page finished: the back-off starts afresh at the next failure.
  void on_loaded();

  // The back-off ran out: whether to try now. `now_ms` from a monotonic clock.
  bool on_due(std::int64_t now_ms);
  // A chance came: the time from now until the try it brings is due (0: try now), or nothing
  // when no try is due or the back-off's comes as soon.
  std::optional<std::int64_t> on_chance(std::int64_t now_ms);

  bool failed() const { return failed_; }

 private:
  bool try_now(std::int64_t now_ms);

  bool failed_ = false;         // the last load failed and nothing loads since
  std::uint32_t failures_ = 0;  // in a row
  std::int64_t delay_ms_ = 0;   // the back-off after the last failure
  std::int64_t due_ms_ = 0;     // when the next try is due
  std::optional<std::int64_t> last_try_ms_;
};

// What the server's answer to a load of the top frame makes of it.
enum class Answer {
  kShown,     // a page to show: a success, a redirect's end, or nothing HTTP said
  kTryAgain,  // an error that passes (5xx; 408, 425 and 429, which a proxy answers while its
              // vault starts or sheds load): the load failed, and a try later may load
  kRefused,   // any other 4xx: trying again by itself would only get it again
};
Answer judge_answer(unsigned status);

// Whether a load of the top frame whose target is `target` is a load of `page`: the same address
// up to its fragment, which names a route inside the page and never reaches the server.
bool loads_page(std::string_view target, std::string_view page);

// The load of the top frame under way, as WebKit's signals tell it in turn: it starts, its main
// resource is asked for, it may be redirected, it is answered. WebKit's own address for the view
// is no guide: for a load the page started it stays the address being left up to the answer.
class TopFrameLoad {
 public:
  explicit TopFrameLoad(std::string page) : page_(std::move(page)) {}

  // A load started; `own`: it is our page, which nothing here judges. What a load is may be
  // known only from its target: `mark_own` then.
  void on_started(bool own) {
    own_ = own;
    page_load_ = false;
    other_page_ = false;
  }
  // It turned out to be our page, which nothing here judges.
  void mark_own() { own_ = true; }
  // Its main resource is asked for at `target`, or it was redirected there: whether it became a
  // load of the page just now, so that its answer is bounded from now on.
  bool on_target(std::string_view target) {
    if (own_ || page_load_) return false;
    if (!loads_page(target, page_)) {
      other_page_ = true;
      return false;
    }
    other_page_ = false;
    page_load_ = true;
    return true;
  }
  // What its answer `status` makes of it; ours is always shown.
  Answer answer(unsigned status) const { return own_ ? Answer::kShown : judge_answer(status); }

  bool own() const { return own_; }
  bool page_load() const { return page_load_; }
  // It asked for another page of the vault, and was not redirected to the page since.
  bool other_page() const { return other_page_; }

 private:
  std::string page_;
  bool own_ = false;
  bool page_load_ = false;
  bool other_page_ = false;
};

}  // namespace pelmoran::shell
