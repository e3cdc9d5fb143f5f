#include "shell/vault_view_loads.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_clock.hpp"

namespace pelmoran::shell {
namespace {

constexpr std::string_view kApp = "https://vault.example/app/";
constexpr std::string_view kAdmin = "https://vault.example/app/admin";
constexpr std::string_view kMark = "pelmoran-7f3a";
constexpr std::string_view kOursAddress = "https://vault.example/app/#pelmoran-7f3a";
// A proxy sending the page to another site's sign-in, with its state in the query.
constexpr std::string_view kSignIn = "https://sso.example/login?state=s3cr3t";
using Ours = VaultViewLoads::Ours;

// The window's side as the engine drives it: one load of the top frame at a time, a new one
// cancelling the one under way, the caller's two timers, and what the window shows; and the
// endpoint's block as its compile carries it out: one compile at a time, whose failure keeps the
// load asked meanwhile waiting, and is compiled again by its own back-off or at once by a later
// load. Once in force it stays.
class Window {
 public:
  enum class Block { kCompiling, kFailed, kReady };
  enum class Kind { kPage, kOther, kOurs };
  enum class Shows {
    kNothing,
    kPart,
    kPage,
    kOtherPart,
    kOther,
    kRefusedOther,
    kNotAnswering,
    kRefused,
    kSentOn,
    kFile,
    kBlockFailed
  };
  struct Load {
    Kind kind;
    Ours ours = Ours::kNone;
    bool targeted = false;
    bool committed = false;
    std::optional<std::uint64_t> watch;  // the number its page reports running under
  };

  testing::FakeClock clock;
  VaultViewLoads loads{clock, std::string(kApp), kMark};
  std::optional<Load> load;
  Shows shows = Shows::kNothing;
  bool bound = false;
  std::optional<std::int64_t> try_at;
  bool asking_links = false;
  Block block = Block::kCompiling;
  bool queued = false;            // a load of the page waits for the block
  bool try_over_a_load = false;   // a try was asked for while a load of the vault ran
  bool loaded_unblocked = false;  // our page was asked for with the block not in force
  bool blocked_ours = false;      // the block's failure was said over a load
  // The last load became a download: what it left is left as it is, since each try would be one
  // more download.
  bool became_file = false;
  // Our page, asked for and not started yet: the engine starts it after any load of the page's
  // own that began before it, and drops it for a load asked for after it.
  std::optional<Ours> ours_queued;
  bool defer_ours = false;                 // whether the next page of ours waits so
  std::vector<std::uint64_t> old_watches;  // reports of loads gone by, still on their way
  std::string trail;

  void apply(const VaultViewLoads::Effects& effects) {
    if (effects.end_bound) bound = false;
    if (effects.bound_ms) bound = true;
    if (effects.end_try) try_at.reset();
    if (effects.try_in_ms) try_at = clock.monotonic_ms() + *effects.try_in_ms;
    if (effects.stop_with_line) cancel();
    if (effects.watch_running) load->watch = *effects.watch_running;
    if (effects.ours == Ours::kBlockFailed) {
      if (load) blocked_ours = true;  // it says so over a load of the vault
      shows = Shows::kBlockFailed;
    } else if (effects.ours != Ours::kNone) {
      if (block != Block::kReady) loaded_unblocked = true;
      if (defer_ours) {
        ours_queued = effects.ours;
      } else {
        start(Kind::kOurs, effects.ours);
      }
    }
    if (effects.ask_links) asking_links = true;
    if (effects.try_now) {
      // Over a load given up on, which ours was about to replace, it does no harm.
      if (load && load->kind != Kind::kOurs && !ours_queued) try_over_a_load = true;
      trail += "y";
      ours_queued.reset();  // asked for after ours, it replaces ours before ours starts
      if (block == Block::kReady) {
        start(Kind::kPage);
      } else {
        ask_blocked();
        apply(loads.on_try_not_started());
      }
    }
  }

  // A load asked for while the block is not in force waits for it, and a failed compile is
  // compiled again at once.
  void ask_blocked() {
    queued = true;
    if (block == Block::kFailed) block = Block::kCompiling;
  }

  // The compile ended.
  void compiled(bool ready) {
    if (!ready) {
      block = Block::kFailed;
      apply(loads.on_block_failed("the disk is full"));
      return;
    }
    block = Block::kReady;
    if (std::exchange(queued, false)) start(Kind::kPage);
    apply(loads.on_block_ready());
  }

  void cancel() {
    if (!load) return;
    load.reset();
    bool handled = false;
    apply(loads.on_failed(true, kApp, "", &handled));
  }

  void start(Kind kind, Ours ours = Ours::kNone) {
    cancel();
    if (kind == Kind::kOurs) ours_queued.reset();
    load = Load{kind, ours, false, false, std::nullopt};
    asking_links = false;
    became_file = false;
    apply(loads.on_started());
  }

  void target(std::string_view where) {
    load->targeted = true;
    apply(loads.on_target(where));
  }

  void target() {
    if (load->kind == Kind::kOurs) return target(loads.ours_address());
    target(load->kind == Kind::kOther ? kAdmin : kApp);
  }

  // The server sent the load outside the app, and the guard refused it.
  void sent_on() {
    load.reset();
    bool handled = false;
    apply(loads.on_failed(true, kSignIn, "", &handled));
  }

  void commit(unsigned status) {
    // The engine's side says where it committed first.
    if (!load->targeted) target();
    load->committed = true;
    const Kind kind = load->kind;
    const Ours ours = load->ours;
    const bool error = status >= 400;
    if (kind == Kind::kOurs) {
      shows = ours == Ours::kRefused  ? Shows::kRefused
              : ours == Ours::kSentOn ? Shows::kSentOn
              : ours == Ours::kFile   ? Shows::kFile
                                      : Shows::kNotAnswering;
    } else if (kind == Kind::kPage) {
      shows = Shows::kPart;
    } else {
      shows = error ? Shows::kRefusedOther : Shows::kOtherPart;
    }
    apply(loads.on_committed(status));
  }

  void run() {
    const auto watch = load->watch;
    load.reset();
    if (shows == Shows::kPart) shows = Shows::kPage;
    if (shows == Shows::kOtherPart) shows = Shows::kOther;
    if (watch) {
      apply(loads.on_running(*watch));
      old_watches.push_back(*watch);
    }
  }

  // A report of a load gone by arrives late: it changes nothing.
  bool late_report(std::uint64_t watch) {
    const auto effects = loads.on_running(watch);
    return !effects.end_bound && !effects.end_try && !effects.ask_links && !effects.try_now &&
           effects.ours == Ours::kNone;
  }

  void fail() {
    load.reset();
    bool handled = false;
    apply(loads.on_failed(false, kApp, "network gone", &handled));
  }

  void due() {
    clock.set_monotonic(std::max(clock.monotonic_ms(), *try_at));
    try_at.reset();
    apply(loads.on_due());
  }

  void bound_over() {
    bound = false;
    apply(loads.on_bound_over());
  }

  void links(bool home) {
    asking_links = false;
    if (home) shows = Shows::kOther;
    apply(loads.on_links(home));
  }

  // What must hold after every step: the caller's timers are the owner's, a load of the vault
  // that was asked for somewhere is bounded, and a window with nothing under way shows the page,
  // or ours with its way back: a try due, or the button. While the block is not in force nothing
  // loads in the view, not even ours, and the owner keeps no back-off of its own beside the
  // compile's; a load waits for the block, and a failed one is said.
  std::string broken() const {
    if (bound != loads.bounded()) return "the bound's timer is not the owner's";
    if (try_at.has_value() != loads.try_due()) return "the try's timer is not the owner's";
    if (try_over_a_load) return "a try over a load of the vault";
    if (loaded_unblocked) return "our page asked for while the block is not in force";
    if (blocked_ours) return "the block's failure said over a load";
    if (block != Block::kReady) {
      if (load) return "a load while the block is not in force";
      if (try_at) return "a try of its own while the block is not in force";
      if (!queued) return "no load waits for the block";
      if (block == Block::kFailed && shows != Shows::kBlockFailed) {
        return "the block's failure not said";
      }
      return {};
    }
    if (queued) return "a load still waits for a block in force";
    // One that ours, asked for, is about to replace needs none.
    if (load && load->kind != Kind::kOurs && load->targeted && !bound && !ours_queued) {
      return "a load of the vault with no bound";
    }
    if (load || asking_links || ours_queued) return {};
    if (became_file && shows != Shows::kFile) {
      // A file asked for from a running page leaves that page.
      if (shows != Shows::kPage && shows != Shows::kOther) return "a file left an empty window";
      return {};
    }
    switch (shows) {
      case Shows::kPage:
      case Shows::kOther:
        if (try_at) return "a try due over a running page";
        return {};
      case Shows::kRefused:
      case Shows::kSentOn:
      case Shows::kFile:
        if (try_at) return "a page turned back tried again by itself";
        return {};
      case Shows::kNothing:
      case Shows::kNotAnswering:
      case Shows::kBlockFailed:
        if (!try_at) return "nothing shown and no try due";
        return {};
      case Shows::kRefusedOther:
      case Shows::kPart:
      case Shows::kOtherPart:
        // A page whose body stalled, left for a load that was then stopped.
        if (!try_at) return "a page that never came whole and no try due";
        return {};
    }
    return {};
  }
};

// Loads of the page and of other pages of the vault (the page's own, a lock's, the button's,
// tries of ours), answered, refused, cut, stalled after their first bytes, failed, cancelled by
// the next and handed to downloads, with the endpoint's block sometimes not ready, in random
// orders; after every step the invariants above. Then the vault answers from then on, and the
// window ends on a running page, at most one click on our button away.
TEST(VaultViewLoads, EveryLoadEndsInTheRunningPageOrOursWithAWayBack) {
  constexpr unsigned kStatuses[] = {200, 200, 200, 403, 404, 408, 410, 429, 500, 503};
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
    Window window;
    if (pick(1) == 0) {
      // The block found in force at once: the first load, and the owner told.
      window.block = Window::Block::kReady;
      window.start(Window::Kind::kPage);
      window.apply(window.loads.on_block_ready());
    } else {
      window.queued = true;  // the first load waits for the block's compile
    }
    const auto check = [&] {
      const std::string broken = window.broken();
      ASSERT_EQ(broken, "") << "seed " << seed << " after " << window.trail;
    };
    for (int i = 0; i < 80; ++i) {
      window.defer_ours = pick(2) == 0;
      // A load the page starts itself may come before ours that was asked for; one asked for
      // after ours (a lock's, a try) replaces it before it starts.
      const auto ours_replaced = [&] {
        if (window.ours_queued && pick(1) == 0) {
          window.trail += "~";
          window.ours_queued.reset();
        }
      };
      switch (pick(15)) {
        case 0:  // a lock's reload, the page's own, or our button when it shows
          if (window.block != Window::Block::kReady) {
            // A lock's reload, told that nothing started, waits for the block.
            window.trail += "L";
            window.ask_blocked();
            break;
          }
          ours_replaced();
          window.trail += "S";
          window.start(Window::Kind::kPage);
          break;
        case 1:  // a link to another page of the vault
          if (window.block != Window::Block::kReady) continue;
          ours_replaced();
          window.trail += "s";
          window.start(Window::Kind::kOther);
          break;
        case 2:
          if (!window.load || window.load->targeted) continue;
          window.trail += "t";
          window.target();
          break;
        case 3:  // the other page redirected to the page
          if (!window.load || !window.load->targeted || window.load->committed ||
              window.load->kind != Window::Kind::kOther) {
            continue;
          }
          window.trail += "r";
          window.load->kind = Window::Kind::kPage;
          window.load->targeted = true;
          window.apply(window.loads.on_target(kApp));
          break;
        case 4:
        case 5: {
          if (!window.load || !window.load->targeted || window.load->committed) continue;
          const unsigned status = kStatuses[pick(9)];
          window.trail += "a" + std::to_string(status);
          window.commit(window.load->kind == Window::Kind::kOurs ? 200 : status);
          break;
        }
        case 6:  // the body came whole (or a stalled one never does: this step never comes)
          if (!window.load || !window.load->committed) continue;
          window.trail += "R";
          window.run();
          break;
        case 7:
          if (!window.load || window.load->kind == Window::Kind::kOurs) continue;
          window.trail += "F";
          window.fail();
          break;
        case 8:
          if (!window.bound) continue;
          window.trail += "b";
          window.bound_over();
          break;
        case 9:
          if (!window.try_at) continue;
          window.trail += "d";
          window.due();
          break;
        case 10:
          window.trail += "c";
          window.clock.advance(pick(6'000));
          window.apply(window.loads.on_chance());
          // The window shown again may bring the compile's own try forward.
          if (window.block == Window::Block::kFailed && pick(1) == 0) {
            window.block = Window::Block::kCompiling;
          }
          break;
        case 11:
          if (!window.asking_links) continue;
          window.trail += "l";
          window.links(pick(1) == 0);
          break;
        case 12:  // the server sent the load outside the app
          if (!window.load || !window.load->targeted || window.load->committed ||
              window.load->kind == Window::Kind::kOurs) {
            continue;
          }
          window.trail += "x";
          window.sent_on();
          break;
        case 13:  // ours, asked for before, starts
          if (!window.ours_queued) continue;
          window.trail += "o";
          window.start(Window::Kind::kOurs, *window.ours_queued);
          break;
        case 14:  // a word of a load gone by
          if (window.old_watches.empty()) continue;
          window.trail += "w";
          ASSERT_TRUE(window.late_report(
              window.old_watches[pick(static_cast<int>(window.old_watches.size()) - 1)]))
              << "seed " << seed << " after " << window.trail;
          break;
        default:
          if (window.load && !window.load->committed && window.load->kind != Window::Kind::kOurs &&
              pick(1) == 0) {
            // The load became a download: the engine ends it, before or after saying so.
            window.trail += "D";
            window.became_file = true;
            if (pick(1) == 0) {
              window.cancel();
              window.apply(window.loads.on_download());
            } else {
              window.apply(window.loads.on_download());
              if (window.load && window.load->kind != Window::Kind::kOurs) window.cancel();
            }
          } else if (!window.load &&
                     (window.shows == Window::Shows::kPage ||
                      window.shows == Window::Shows::kOther) &&
                     pick(1) == 0) {
            // The running page saves a file it made: no load of the view at all.
            window.trail += "E";
            const auto effects = window.loads.on_download();
            ASSERT_EQ(effects.ours, Ours::kNone) << "seed " << seed << " after " << window.trail;
            window.apply(effects);
          } else if (window.block == Window::Block::kCompiling) {
            const bool ready = pick(2) == 0;
            window.trail += ready ? "B" : "k";
            window.compiled(ready);
          } else if (window.block == Window::Block::kFailed) {
            window.trail += "K";  // the compile's own back-off ran out
            window.block = Window::Block::kCompiling;
          } else {
            continue;
          }
      }
      check();
      if (HasFatalFailure()) return;
    }
    // The vault answers from now on, and the block is ready: the window comes to the page.
    window.trail += "|";
    if (window.block == Window::Block::kFailed) window.block = Window::Block::kCompiling;
    if (window.block == Window::Block::kCompiling) {
      window.trail += "B";
      window.compiled(true);
      check();
      if (HasFatalFailure()) return;
    }
    bool clicked = false;
    window.defer_ours = false;
    for (int i = 0; i < 60; ++i) {
      if (window.ours_queued && !window.load) {
        window.trail += "o";
        window.start(Window::Kind::kOurs, *window.ours_queued);
      } else if (window.load && !window.load->targeted) {
        window.trail += "t";
        window.target();
      } else if (window.load && !window.load->committed) {
        window.trail += "a";
        window.commit(200);
      } else if (window.load) {
        window.trail += "R";
        window.run();
      } else if (window.asking_links) {
        window.trail += "l";
        window.links(false);
      } else if ((window.shows == Window::Shows::kRefused ||
                  window.shows == Window::Shows::kSentOn || window.shows == Window::Shows::kFile) &&
                 !clicked) {
        window.trail += "S";
        clicked = true;
        window.start(Window::Kind::kPage);
      } else if (window.try_at) {
        window.trail += "d";
        window.due();
      } else if (window.shows == Window::Shows::kNothing) {
        window.trail += "c";
        window.clock.advance(30'000);
        window.apply(window.loads.on_chance());
        if (!window.load) break;
      } else {
        break;
      }
      check();
      if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(window.shows == Window::Shows::kPage || window.shows == Window::Shows::kOther ||
                window.became_file)
        << "seed " << seed << ": the window shows no running page after " << window.trail;
  }
}

// Reported roads, each a row: the events in order and what the window does at the end.
TEST(VaultViewLoads, AStalledBodyIsCutAtTheBoundAndTriedAgain) {
  testing::FakeClock clock;
  VaultViewLoads loads(clock, std::string(kApp), kMark);
  (void)loads.on_block_ready();
  (void)loads.on_started();
  auto bound = loads.on_target(kApp);
  ASSERT_EQ(bound.bound_ms, VaultViewLoads::kPageWithinMs);
  // Its first bytes do not end the bound.
  auto committed = loads.on_committed(200);
  EXPECT_FALSE(committed.end_bound);
  EXPECT_TRUE(loads.bounded());
  auto over = loads.on_bound_over();
  EXPECT_EQ(over.ours, Ours::kNotAnswering);
  ASSERT_TRUE(over.line);
  EXPECT_EQ(*over.line,
            "the vault page did not load (its page did not come whole within 15 s); it is "
            "loaded again by itself");
  EXPECT_EQ(over.try_in_ms, LoadRetry::kFirstDelayMs);
  // A late end of the stalled load changes nothing.
  EXPECT_FALSE(loads.on_running(loads.load_number()).end_try);
  EXPECT_TRUE(loads.try_due());
  // The next try gets twice as long, and running ends its bound.
  (void)loads.on_started();
  ASSERT_EQ(loads.ours_address(), kOursAddress);
  (void)loads.on_target(kOursAddress);
  (void)loads.on_committed(0);
  clock.advance(*over.try_in_ms);
  EXPECT_TRUE(loads.on_due().try_now);
  (void)loads.on_started();
  EXPECT_EQ(loads.on_target(kApp).bound_ms, 2 * VaultViewLoads::kPageWithinMs);
  (void)loads.on_committed(200);
  EXPECT_TRUE(loads.on_running(loads.load_number()).end_bound);
  EXPECT_FALSE(loads.bounded());
}

// A block that failed (a full disk): said in the view's place, and a try that cannot start waits
// for the compile, which tries again on its own back-off; no second back-off asks for compiles of
// its own. Once the block is ready the load that waited starts, and nothing is tried over it.
TEST(VaultViewLoads, ALoadWaitsForTheBlockWithNoBackOffOfItsOwn) {
  testing::FakeClock clock;
  VaultViewLoads loads(clock, std::string(kApp), kMark);
  const auto failed = loads.on_block_failed("the disk that holds /data is full");
  EXPECT_EQ(failed.ours, Ours::kBlockFailed);
  EXPECT_EQ(failed.block_why, "the disk that holds /data is full");
  EXPECT_FALSE(failed.try_now || failed.try_in_ms);
  const auto waits = loads.on_try_not_started();
  EXPECT_FALSE(waits.try_in_ms || waits.try_now);
  EXPECT_FALSE(loads.try_due());
  clock.advance(60'000);
  EXPECT_FALSE(loads.on_chance().try_now) << "the window shown again compiles, not loads";
  const auto ready = loads.on_block_ready();
  EXPECT_FALSE(ready.try_now || ready.try_in_ms) << "the waiting load starts by itself";
  EXPECT_EQ(ready.ours, Ours::kNone);
  (void)loads.on_started();
  EXPECT_EQ(loads.on_target(kApp).bound_ms, VaultViewLoads::kPageWithinMs);
  EXPECT_EQ(loads.on_block_failed("late").ours, Ours::kNone) << "a block in force stays";
}

TEST(VaultViewLoads, AnotherPagesRefusalIsOursUnlessItLinksHome) {
  for (const bool home : {false, true}) {
    testing::FakeClock clock;
    VaultViewLoads loads(clock, std::string(kApp), kMark);
    (void)loads.on_block_ready();
    (void)loads.on_started();
    (void)loads.on_target(kAdmin);
    EXPECT_EQ(loads.on_committed(403).ours, Ours::kNone) << "asked first";
    EXPECT_TRUE(loads.on_running(loads.load_number()).ask_links);
    const auto answered = loads.on_links(home);
    EXPECT_EQ(answered.ours, home ? Ours::kNone : Ours::kRefused);
    EXPECT_EQ(answered.status, home ? 0u : 403u);
    EXPECT_FALSE(loads.try_due()) << "a refusal waits for the button";
  }
}

// What a cancel or a download of the page's own load comes to, by where the load failed and
// what the page showed: our page naming where the vault sent it (its host or scheme alone), our
// page for a file, or nothing (a load replaced by another; an export the running page made
// itself, which starts no load of the view at all).
TEST(VaultViewLoads, ACancelOrADownloadIsOursOnlyForThePagesOwnLoad) {
  const struct Row {
    std::string_view what;
    bool page_ran_first;       // the page ran before, and this load is its reload
    bool started;              // a load of the page started (else: the download alone)
    std::string_view failing;  // where the load ended cancelled; empty: it became a download
    Ours ours;
    std::string_view host;
  } rows[] = {
      {"sent on to another site", false, true, kSignIn, Ours::kSentOn, "sso.example"},
      {"sent on to a sign-in app's scheme", false, true, "msauth://sso.example/login?state=x",
       Ours::kSentOn, "msauth:"},
      {"a reload sent on", true, true, kSignIn, Ours::kSentOn, "sso.example"},
      {"sent on to the vault's own root", false, true, "https://vault.example/", Ours::kSentOn,
       "vault.example"},
      {"replaced by another load", true, true, kApp, Ours::kNone, ""},
      {"answered with a file", false, true, "", Ours::kFile, ""},
      {"a reload answered with a file", true, true, "", Ours::kFile, ""},
      {"an export the running page made", true, false, "", Ours::kNone, ""},
  };
  for (const auto& row : rows) {
    testing::FakeClock clock;
    VaultViewLoads loads(clock, std::string(kApp), kMark);
    (void)loads.on_block_ready();
    if (row.page_ran_first) {
      (void)loads.on_started();
      (void)loads.on_target(kApp);
      (void)loads.on_committed(200);
      ASSERT_TRUE(loads.on_running(loads.load_number()).runs) << row.what;
    }
    if (row.started) {
      (void)loads.on_started();
      (void)loads.on_target(kApp);
    }
    VaultViewLoads::Effects effects;
    if (row.failing.empty()) {
      effects = loads.on_download();
    } else {
      bool handled = false;
      effects = loads.on_failed(true, row.failing, "", &handled);
    }
    EXPECT_EQ(effects.ours, row.ours) << row.what;
    EXPECT_EQ(effects.host, row.host) << row.what;
    EXPECT_EQ(effects.line.has_value(), row.ours != Ours::kNone) << row.what;
    if (effects.line) {
      EXPECT_EQ(effects.line->find("state"), std::string::npos) << *effects.line;
    }
    EXPECT_FALSE(loads.try_due()) << row.what << ": nothing tried by itself";
  }
}

TEST(VaultViewLoads, TheLinksScriptQuotesThePage) {
  const std::string script = links_home_script("https://v.example/app/\"</script>");
  EXPECT_NE(script.find("\"https://v.example/app/\\u0022\\u003c/script>\""), std::string::npos)
      << script;
}

}  // namespace
}  // namespace pelmoran::shell
