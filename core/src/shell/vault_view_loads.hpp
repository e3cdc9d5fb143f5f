#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.hpp"
#include "shell/load_retry.hpp"

namespace pelmoran::shell {

// The loads of the vault view, as the window's engine tells them in turn, and what the window
// does about each: from the moment any load of the vault page starts (the first, a try of ours,
// a lock's, the button's, the page's own) it ends within a bound either in the page running or
// in our page saying what happened, with a way back; where the cause may pass (an error that
// passes, no answer, a body that stalls, a load that could not start) the page is also tried
// again by itself after a back-off. The bound runs until the page runs (its document came
// whole), not until its first bytes: a vault whose answer stalls after them would otherwise
// leave a blank window, or the last page's picture, for as long as the connection stays open.
//
// One owner for the state; the engine's side feeds it its events and does what each returns:
// timers are the caller's, started and ended as told, and a bound or a try that fires calls
// back here. Time comes from `clock`. Not thread-safe: one thread (the window's) feeds it.
class VaultViewLoads {
 public:
  // How long a load of the page may take to run; each load cut at its bound gives the next
  // twice as long, up to the longest, so that a slow vault still loads.
  static constexpr std::int64_t kPageWithinMs = 15'000;
  static constexpr std::int64_t kPageWithinMostMs = 60'000;
  // A try that falls due while a load has started and is not yet known waits this long more:
  // a load of the vault ends it, ours lets it come.
  static constexpr std::int64_t kUnknownLoadMs = 500;
  // Another page of the vault keeps the page it left shown while it waits, with its requests
  // held back: a page that never answers would freeze it.
  static constexpr std::int64_t kOtherPageWithinMs = 60'000;

  // What the window shows in place of the load, when anything.
  enum class Ours {
    kNone,
    kNotAnswering,  // the vault did not answer: tried again by itself
    kRefused,       // the vault refused the page: the button loads it again
    kBlockFailed,   // the endpoint's block could not be set up (`block_why`): compiled again
    kSentOn,        // the vault sent the page on outside its app (`host`): the button
    kFile,          // the vault answered the page with a file to save: the button
  };

  // What the caller does, in this order: end or start the bound's timer, end or start the
  // try's timer, write `line`, stop the load under a bar (`stop_with_line`), load our page at
  // `ours_address()`, ask the refused page whether it links home, watch for the committed page
  // to run, try the page now.
  struct Effects {
    bool end_bound = false;
    std::optional<std::int64_t> bound_ms;  // a new bound: its timer, replacing any
    bool end_try = false;
    std::optional<std::int64_t> try_in_ms;  // a try: its timer, replacing any
    std::optional<std::string> line;        // for diagnostics
    bool stop_with_line = false;            // another page overdue: the page it left stays
    Ours ours = Ours::kNone;
    unsigned status = 0;     // with kRefused: the vault's answer
    std::string block_why;   // with kBlockFailed: why the block could not be set up
    std::string host;        // with kSentOn: where the vault sent the page
    bool runs = false;       // the page runs: whatever covered the view goes
    bool ask_links = false;  // whether the refused page links back into the app
    // The load just committed: ask its page to say when it runs, and hand `on_running` this
    // load's number with the answer.
    std::optional<std::uint64_t> watch_running;
    bool try_now = false;  // load the page
  };

  // `mark`: a word of this run's own (random), which tells our page's loads from the vault's.
  VaultViewLoads(const Clock& clock, std::string page, std::string_view mark);

  // Where our page is loaded: the page's own address with `mark` for its fragment, so that its
  // load is known by its own target, whatever other load starts about when it does.
  const std::string& ours_address() const { return ours_address_; }

  // A load of the top frame started. What it is, is known from its target: nothing is decided
  // before that, so that a load of the page's that starts just before ours is never taken for
  // ours, nor ours for one of the vault.
  Effects on_started();
  // Its main resource was asked for at `target`, it was redirected there, or it committed there.
  Effects on_target(std::string_view target);
  // It was answered with `status` (0: nothing HTTP said) and shows from now on.
  Effects on_committed(unsigned status);
  // Load number `load` runs (its document came whole and its parser-blocking scripts ran), or
  // it finished. A word about a load before the current one is too late to count.
  Effects on_running(std::uint64_t load);
  // It failed at `failing`; `cancelled`: replaced by another or refused by a guard, which is no
  // failure unless the guard refused where the server sent it. `handled`: our page takes the
  // place of the engine's error page.
  Effects on_failed(bool cancelled, std::string_view failing, std::string_view why, bool* handled);
  // It became a download.
  Effects on_download();
  // The refused page said whether it links back into the app.
  Effects on_links(bool lead_home);
  // The number of the load under way, as `watch_running` gives it.
  std::uint64_t load_number() const { return epoch_; }

  // The bound's timer fired.
  Effects on_bound_over();
  // The try's timer fired.
  Effects on_due();
  // A chance came: the network came back, the window was shown. Before the endpoint's block is
  // in force, its compile takes the chance, not a load.
  Effects on_chance();
  // A try of ours could not start. While the endpoint's block is not in force it waits for
  // the block, whose compile that try asked for and whose own back-off tries again: a second
  // back-off here would only ask for compiles on a schedule of its own. Otherwise it counts as a
  // failure, tried again after the back-off, and the next chance.
  Effects on_try_not_started();

  // The endpoint's block, as its compile tells it: nothing of the vault loads before it is in
  // force, and the view is built with its first load waiting for it. It could not be set up:
  // our notice says why in the view's place, while its compile is tried again.
  Effects on_block_failed(std::string_view why);
  // It came into force: the load that waited for it starts by itself; with none waiting, a try
  // that is due comes as on a chance.
  Effects on_block_ready();

  // Whether what shows is ours or nothing: what a click on our button leaves.
  bool shows_ours() const { return shows_ours_; }
  // Whether a try is due, that is, a timer of the caller's for it runs.
  bool try_due() const { return try_armed_; }
  // Whether a load is bounded now.
  bool bounded() const { return bound_.has_value(); }

 private:
  enum class Bound { kPage, kOtherPage };
  struct Bounded {
    Bound kind;
    bool committed = false;
  };

  void end_bound(Effects& effects);
  void try_later(Effects& effects, const std::optional<std::string>& why);
  void fail(Effects& effects, const std::string& why);
  void refuse(Effects& effects, unsigned status);
  void turn_back(Effects& effects, Ours ours, const std::string& why);
  void vault_load(Effects& effects);
  std::optional<std::string> sent_on(std::string_view failing) const;
  void end_try(Effects& effects);
  void try_now(Effects& effects);

  const Clock& clock_;
  LoadRetry rule_;
  TopFrameLoad load_;
  std::string page_;
  std::string ours_address_;
  std::optional<Bounded> bound_;
  std::int64_t page_within_ms_ = kPageWithinMs;
  std::uint64_t epoch_ = 0;  // the load under way's number
  bool try_armed_ = false;
  bool in_flight_ = false;         // a load started and did not fail
  bool known_ = false;             // the load under way is known: ours or the vault's
  bool ours_pending_ = false;      // our page was asked for, and no load showed since
  Ours ours_asked_ = Ours::kNone;  // the last page of ours asked for
  bool load_failed_ = false;       // the load under way failed or was cancelled
  bool committed_ = false;         // the load under way was answered
  bool running_ = false;           // the load under way runs
  bool shows_ours_ = false;        // what the view shows is ours
  bool shows_running_ = false;     // what the view shows is a page of the vault that runs
  bool became_download_ = false;   // the load under way was handed to a download
  bool ended_in_ours_ = false;     // the load under way failed, and ours takes its place
  bool try_after_stop_ = false;    // the try due follows a stopped load, not a failed one
  bool reported_ = false;          // this run of failures has its line
  unsigned refused_status_ = 0;    // another page was refused: whether it leads home is asked
  bool block_ready_ = false;       // the endpoint's block is in force
  bool waits_for_block_ = true;    // a load waits for the block, and starts once it is ready
};

// A script for the view's page that answers 1 when the page links back into the app at `page`
// (a link to any other address under it than the page's own), else 0: a proxy's page with a link
// of its own, or one to itself, leads nowhere.
std::string links_home_script(std::string_view page);

}  // namespace pelmoran::shell
