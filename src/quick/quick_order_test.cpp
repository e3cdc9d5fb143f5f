// The page's quick ops, the keep tasks, the looks at the TPM, the origin-change wipe and the
// lock, all at once: the real handler, lanes and backend over fake key services, with threads
// that stop where the test says. Every backend call and every TPM call may stop its thread; the
// test then picks which stopped thread goes on, sends more requests, wipes, locks, or delivers
// replies, in an order drawn from a seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.hpp"
#include "fakes/fake_hello_provider.hpp"
#include "fakes/fake_platform_key.hpp"
#include "fakes/fake_store_protector.hpp"
#include "quick/deferred.hpp"
#include "quick/quick_backend.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

using namespace std::chrono_literals;
using quick::Ending;

constexpr std::uint64_t kNow = 1'700'000'000;

// Threads that stop at named points when `decide` says so, until the test lets one go on.
class Stepper {
 public:
  using Decide = std::function<bool(std::string_view where)>;

  void set_decide(Decide decide) {
    const std::lock_guard lock(mutex_);
    decide_ = std::move(decide);
  }

  // A worker's stop: returns once the test lets it go on, at once when it is not to stop here.
  void point(std::string_view where) {
    std::unique_lock lock(mutex_);
    if (!decide_ || !decide_(where)) return;
    const std::uint64_t id = next_id_++;
    paused_.push_back({id, std::string(where)});
    --running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return std::ranges::find(go_, id) != go_.end(); });
    std::erase(go_, id);
  }

  void start(std::move_only_function<void()> body) {
    {
      const std::lock_guard lock(mutex_);
      ++running_;
      ++alive_;
    }
    std::thread([this, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what it held goes before the test may end
      const std::lock_guard lock(mutex_);
      --running_;
      --alive_;
      changed_.notify_all();
    }).detach();
  }

  // Waits until no thread runs: each has stopped or ended. False when one still runs after
  // `wait`: it waits for a lock that a stopped thread holds, or is slow.
  bool settle(std::chrono::milliseconds wait = 30ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return running_ == 0; });
  }

  std::size_t stopped() const {
    const std::lock_guard lock(mutex_);
    return paused_.size();
  }

  // Lets the thread stopped `index`-th go on.
  void release(std::size_t index) {
    const std::lock_guard lock(mutex_);
    go_.push_back(paused_.at(index).id);
    paused_.erase(paused_.begin() + static_cast<std::ptrdiff_t>(index));
    ++running_;
    changed_.notify_all();
  }

  // Lets the thread stopped at `where` go on; false when none is stopped there.
  bool release(std::string_view where) {
    std::size_t index = 0;
    {
      const std::lock_guard lock(mutex_);
      const auto at = std::ranges::find(paused_, where, &Paused::where);
      if (at == paused_.end()) return false;
      index = static_cast<std::size_t>(at - paused_.begin());
    }
    release(index);
    return true;
  }

  // Waits until a thread has stopped at `where`; false after a minute.
  bool wait_for_stop(std::string_view where) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] {
      return std::ranges::find(paused_, where, &Paused::where) != paused_.end();
    });
  }

  // Stops no thread any more and lets every one run to its end, calling `between` meanwhile;
  // false when some thread has not ended within a minute.
  bool drain(const std::function<void()>& between) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        decide_ = nullptr;
        for (const Paused& paused : paused_) go_.push_back(paused.id);
        running_ += static_cast<int>(paused_.size());
        paused_.clear();
        changed_.notify_all();
        if (alive_ == 0) return true;
        (void)changed_.wait_for(lock, 5ms, [&] { return alive_ == 0; });
      }
      between();
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }

 private:
  struct Paused {
    std::uint64_t id;
    std::string where;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Decide decide_;
  std::vector<Paused> paused_;
  std::vector<std::uint64_t> go_;
  std::uint64_t next_id_ = 1;
  int running_ = 0;
  int alive_ = 0;
};

// Every PIN judged, in the order in which it was judged: each miss and each right PIN that reset
// the count, in memory (the handler tells the backend under its turn) or by the TPM (written down
// once its take has settled, so that a verdict is never put before a miss that memory judged
// ahead of it), and each keep. What a keep or a right PIN ends, the next one starts anew.
class Verdicts {
 public:
  enum class Kind : std::uint8_t { kMiss, kRight, kKeep };

  void add(Kind kind) {
    const std::lock_guard lock(mutex_);
    kinds_.push_back(kind);
  }

  // Empty while at most five misses followed each keep or right PIN and no right PIN opened
  // anything after a fifth; otherwise what went wrong, with the verdicts so far.
  std::string fault() const {
    const std::lock_guard lock(mutex_);
    std::string seen;
    int misses = 0;
    std::string fault;
    for (const Kind kind : kinds_) {
      seen += kind == Kind::kMiss ? 'x' : kind == Kind::kRight ? 'R' : 'K';
      if (kind == Kind::kMiss && ++misses > 5 && fault.empty()) {
        fault = std::to_string(misses) + " wrong PINs followed one keep or right PIN";
      }
      if (kind == Kind::kRight && misses >= 5 && fault.empty()) {
        fault = "a right PIN opened the account after its fifth wrong PIN";
      }
      if (kind != Kind::kMiss) misses = 0;
    }
    return fault.empty() ? fault : fault + " (x miss, R right, K keep: " + seen + ")";
  }

  // The wrong PINs judged since the last keep or right PIN.
  int misses_since_reset() const {
    const std::lock_guard lock(mutex_);
    int misses = 0;
    for (const Kind kind : kinds_) misses = kind == Kind::kMiss ? misses + 1 : 0;
    return misses;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Kind> kinds_;
};

// Set on the thread whose take the TPM judged.
thread_local bool t_tpm_judged = false;

// The backend as the handler sees it, with a stop before every call made without the keeper's
// turn and after the take's; the calls made under the turn stop only where a row asks
// ("…-held"), as a thread preempted there would.
class StoppingBackend final : public quick::QuickBackend {
 public:
  StoppingBackend(quick::QuickBackend& real, Stepper& stepper) : real_(real), stepper_(stepper) {}

  bool backend_tpm_usable_now() override {
    stepper_.point("about");
    return real_.backend_tpm_usable_now();
  }
  std::optional<quick::PeekedRecord> peek_record(std::uint64_t now) override {
    stepper_.point("peek");
    return real_.peek_record(now);
  }
  bool start_keep(quick::Keeper::Turn turn, quick::KeepJob job) override {
    stepper_.point("keep-held");
    verdicts_.add(Verdicts::Kind::kKeep);
    return real_.start_keep(std::move(turn), std::move(job));
  }
  quick::TakeOutcome take_with_pin(std::string_view account_id, std::string_view verifier,
                                   std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                   std::uint64_t began) override {
    stepper_.point("take");
    t_tpm_judged = false;
    auto outcome = real_.take_with_pin(account_id, verifier, limit_secs, now, began);
    // A right PIN the TPM judged resets the count, also when a lock withholds its secret.
    const bool right =
        verifier.starts_with("pin-") && (std::holds_alternative<quick::TakeOk>(outcome) ||
                                         std::holds_alternative<quick::TakeLocked>(outcome));
    note_tpm_verdict(outcome, right);
    stepper_.point("taken");
    return outcome;
  }
  quick::TakeOutcome take_token(std::string_view account_id, std::string_view verifier,
                                std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                std::uint64_t began) override {
    stepper_.point("take");
    t_tpm_judged = false;
    auto outcome = real_.take_token(account_id, verifier, limit_secs, now, began);
    // Memory judged it right already: the TPM's verdict resets nothing.
    note_tpm_verdict(outcome, false);
    stepper_.point("taken");
    return outcome;
  }
  std::uint32_t count_kept_tries(const quick::Keeper::Turn& turn, std::string_view account_id,
                                 std::uint32_t tries) override {
    stepper_.point("count-held");
    const std::uint32_t count = real_.count_kept_tries(turn, account_id, tries);
    verdicts_.add(tries == 0 ? Verdicts::Kind::kRight : Verdicts::Kind::kMiss);
    return count;
  }
  void rewrap_token(std::string_view account_id, std::string_view refresh_token) override {
    stepper_.point("token");
    real_.rewrap_token(account_id, refresh_token);
  }
  void backend_forget(const quick::Keeper::Turn& turn,
                      std::optional<std::string_view> account_id) override {
    stepper_.point("forget-held");
    real_.backend_forget(turn, account_id);
    // Where the page sends no forget (the model of the count), one of all accounts is a keep that
    // does not last, and one of an account the fifth wrong PIN that memory judged.
    verdicts_.add(account_id ? Verdicts::Kind::kMiss : Verdicts::Kind::kKeep);
  }
  bool hello_available() override { return real_.hello_available(); }
  bool can_hello_take(std::string_view account_id, std::uint64_t now) override {
    return real_.can_hello_take(account_id, now);
  }
  quick::HelloKeepResult hello_keep(std::string_view account_id, std::string_view hello_secret,
                                    std::string_view refresh_token, std::uint64_t now,
                                    std::uint64_t began) override {
    stepper_.point("helloKeep");
    return real_.hello_keep(account_id, hello_secret, refresh_token, now, began);
  }
  quick::HelloTakeOutcome hello_take(std::string_view account_id,
                                     std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                     std::uint64_t began) override {
    stepper_.point("helloTake");
    return real_.hello_take(account_id, limit_secs, now, began);
  }
  void hello_forget(std::string_view account_id) override {
    stepper_.point("helloForget");
    real_.hello_forget(account_id);
  }

  Verdicts& verdicts() { return verdicts_; }

 private:
  void note_tpm_verdict(const quick::TakeOutcome& outcome, bool right) {
    if (!t_tpm_judged) return;
    if (std::holds_alternative<quick::TakeWrong>(outcome)) verdicts_.add(Verdicts::Kind::kMiss);
    if (right) verdicts_.add(Verdicts::Kind::kRight);
  }

  quick::QuickBackend& real_;
  Stepper& stepper_;
  Verdicts verdicts_;
};

// One request of the page as the test sees it.
struct Sent {
  std::string op;
  std::string account;  // empty: none
  std::string secret;   // a keep's; a take's: "?" for the right PIN, empty for a wrong one
  bool restart_only = false;
  int sent_at = 0;
  std::optional<int> answered_at = std::nullopt;
  std::string reply = {};
};

// A held request that writes its answer onto the test's record of it.
class Recorded final : public quick::HeldRequest {
 public:
  Recorded(std::shared_ptr<Sent> sent, std::function<int()> tick)
      : sent_(std::move(sent)), tick_(std::move(tick)) {}
  bool set_response(const quick::BridgeResponse& response) override {
    sent_->reply.assign(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    sent_->answered_at = tick_();
    return true;
  }
  void send_to_blank() override { sent_->reply = "about:blank"; }
  void complete() override {}

 private:
  std::shared_ptr<Sent> sent_;
  std::function<int()> tick_;
};

// Everything of one run: the fake key services, the real backend behind the stopping one, the
// lanes, and the main thread's queue, which the test works through as the event loop would.
class World {
 public:
  explicit World(Stepper& stepper)
      : stepper_(stepper),
        state_(make_state()),
        real_(state_),
        backend_(real_, stepper),
        path_{pending_,
              [this](std::function<void()> work) {
                const std::lock_guard lock(posted_mutex_);
                posted_.push_back(std::move(work));
                return true;
              },
              [this](std::string_view, std::move_only_function<void()> body) {
                stepper_.start(std::move(body));
                return true;
              },
              [this] {
                return quick::QuickContext{*state_->keeper, [this] { return now_.load(); },
                                           &backend_, std::nullopt};
              }} {
    key_->on_create = [this] { stepper_.point("create"); };
    key_->on_decrypt = [this] {
      stepper_.point("decrypt");
      t_tpm_judged = true;
    };
    key_->on_probe = [this] { stepper_.point("look"); };
  }

  // The main thread's turn: every posted reply is delivered.
  void deliver() {
    for (;;) {
      std::function<void()> work;
      {
        const std::lock_guard lock(posted_mutex_);
        if (posted_.empty()) return;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
  }

  std::shared_ptr<Sent> send(std::string body, std::string op, std::string account = {},
                             std::string secret = {}, bool restart_only = false) {
    auto record = std::make_shared<Sent>();
    record->op = std::move(op);
    record->account = std::move(account);
    record->secret = std::move(secret);
    record->restart_only = restart_only;
    record->sent_at = tick();
    const auto name = quick::read_envelope_op(body);
    secret::SecretBytes bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    quick::run_on_lane(path_, quick::lane_of_op(name->view()),
                       std::make_unique<Recorded>(record, [this] { return tick(); }),
                       std::move(bytes));
    return record;
  }
  std::shared_ptr<Sent> keep(const std::string& account, const std::string& secret, bool restart) {
    return send(R"({"op":"keep","accountId":")" + account + R"(","secret":")" + secret +
                    R"(","verifier":"pin-)" + account + R"(","tenantId":"t","refreshToken":"r")" +
                    (restart ? R"(,"restart":true})" : "}"),
                "keep", account, secret);
  }
  // `right`: the PIN of the account's keeps.
  std::shared_ptr<Sent> take(const std::string& account, bool right, bool want_token = false,
                             std::optional<std::uint64_t> limit_secs = std::nullopt) {
    return send(R"({"op":"take","accountId":")" + account + R"(","verifier":")" +
                    (right ? "pin-" + account : std::string("wrong")) + "\"" +
                    (want_token ? R"(,"wantToken":true)" : "") +
                    (limit_secs ? R"(,"limitSecs":)" + std::to_string(*limit_secs) : "") + "}",
                "take", account, right ? "?" : "");
  }
  std::shared_ptr<Sent> forget(const std::string& account, bool restart_only = false) {
    std::string body = R"({"op":"forget")";
    if (!account.empty()) body += R"(,"accountId":")" + account + "\"";
    if (restart_only) body += R"(,"restartOnly":true)";
    return send(body + "}", "forget", account, {}, restart_only);
  }

  // The main thread's own changes, as the shell makes them.
  int wipe() {
    wipe_for_new_origin(state_);
    // As the shell does: a thread of its own takes the turn, which finishes the wipe.
    stepper_.start([keeper = state_->keeper] { (void)keeper->hold(); });
    return tick();
  }
  // A lock's note, as the shell makes it when the lock starts and again when it finishes.
  int lock() {
    (void)state_->keeper->note_lock();
    return tick();
  }
  // The app ends and starts again over the same files: nothing in memory is left, neither the
  // kept entry nor what the run knew of the record. Only with nothing in flight.
  void restart() {
    state_->keeper = std::make_shared<quick::Keeper>();
    state_->owed_tries.reset();
  }
  void set_now(std::uint64_t now) { now_ = now; }
  // The kept entry goes as a take would let it go at the end of its window: memory only.
  int let_the_entry_go() {
    {
      const auto turn = state_->keeper->hold();
      quick::clear_kept_entry(state_->keeper->entry());
    }
    return tick();
  }

  Verdicts& verdicts() { return backend_.verdicts(); }
  quick::Keeper& keeper() { return *state_->keeper; }
  QuickState& state() { return *state_; }
  testing::FakePlatformKey& key() { return *key_; }
  testing::FakeStoreProtector& protector() { return *protector_; }
  std::size_t held() const { return pending_.size(); }
  std::size_t posted() {
    const std::lock_guard lock(posted_mutex_);
    return posted_.size();
  }

  std::optional<quick::KeptEntry> entry() { return quick::read_kept_entry(keeper().entry()); }
  std::optional<quick_store::QuickRecord> record() {
    auto loaded = load_record(state_->store);
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
  }
  bool record_file() const { return std::filesystem::exists(state_->store.record_path); }
  // The stored record's secret, as a take with the right PIN opens it. Only a look: what memory
  // holds stays as it was, though a take of the record puts the account there.
  std::string record_secret(const std::string& account) {
    const auto held = entry();
    auto outcome =
        real_.take_with_pin(account, "pin-" + account, std::nullopt, kNow, keeper().epoch());
    {
      const auto turn = state_->keeper->hold();
      if (held) {
        quick::write_kept_entry(keeper().entry(), *held);
      } else {
        quick::clear_kept_entry(keeper().entry());
      }
    }
    if (auto* ok = std::get_if<quick::TakeOk>(&outcome)) return std::string(ok->secret.view());
    return {};
  }

 private:
  int tick() { return ++clock_; }

  std::shared_ptr<QuickState> make_state() {
    auto s = std::make_shared<QuickState>();
    s->store = {folder_.path() / std::string(kRecordFileName), hello_,
                [this](Task task) {
                  stepper_.start(std::move(task));
                  return true;
                },
                protector_, key_};
    s->set_random(std::make_shared<SystemRandom>());
    s->monotonic_ms = [] { return std::uint64_t{0}; };
    return s;
  }

  Stepper& stepper_;
  testing::TempFolder folder_{"pelmoran-order"};
  std::shared_ptr<testing::FakeStoreProtector> protector_ =
      std::make_shared<testing::FakeStoreProtector>();
  std::shared_ptr<testing::FakePlatformKey> key_ = std::make_shared<testing::FakePlatformKey>();
  std::shared_ptr<testing::FakeHelloProvider> hello_ =
      std::make_shared<testing::FakeHelloProvider>();
  std::shared_ptr<QuickState> state_;
  LinuxQuickBackend real_;
  StoppingBackend backend_;
  quick::PendingRequests pending_;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  quick::DeferredPath path_;
  int clock_ = 0;
  std::atomic<std::uint64_t> now_ = kNow;
};

// Drains the world's threads. A thread that does not end still uses the world: the run ends
// there, rather than hang or free what the thread uses.
bool finish(Stepper& stepper, std::unique_ptr<World>& world) {
  if (!stepper.drain([&] { world->deliver(); })) {
    std::fprintf(stderr, "a thread of the quick ops never ended\n");
    std::fflush(stderr);
    std::abort();
  }
  world->deliver();
  return true;
}

std::string secret_of(const std::string& reply) {
  const std::string key = R"("secret":")";
  const auto at = reply.find(key);
  if (at == std::string::npos) return {};
  const auto end = reply.find('"', at + key.size());
  return reply.substr(at + key.size(), end - at - key.size());
}

// The seeds a model runs: 1 to `count` and those of `found` (seeds that once found a fault), or
// the range "first-last" that PELMORAN_QUICK_SEEDS names, for a longer hunt than the suite's.
std::vector<std::uint32_t> model_seeds(std::uint32_t count,
                                       std::initializer_list<std::uint32_t> found = {}) {
  const char* named = std::getenv("PELMORAN_QUICK_SEEDS");
  unsigned first = 0;
  unsigned last = 0;
  const bool hunt =
      named != nullptr && std::sscanf(named, "%u-%u", &first, &last) == 2 && first <= last;
  if (!hunt) {
    first = 1;
    last = count;
  }
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t seed = first; seed <= last; ++seed) seeds.push_back(seed);
  if (!hunt) {
    for (const std::uint32_t seed : found) {
      if (seed > last) seeds.push_back(seed);
    }
  }
  return seeds;
}

// The TPM is found usable before anything else happens, so that keeps can last.
void look_at_the_tpm(World& world) { ASSERT_TRUE(world.state().tpm.usable(world.key())); }

// The diagnostics lines said while it lives.
class SaidLines {
 public:
  SaidLines() {
    clear();
    diag::set_extra_sink([](std::string_view context, std::string_view error) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(std::string(context) + ": " + std::string(error));
    });
  }
  ~SaidLines() { diag::set_extra_sink(nullptr); }
  SaidLines(const SaidLines&) = delete;
  SaidLines& operator=(const SaidLines&) = delete;

  void clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // How many lines said a record was given up.
  std::size_t given_up() const { return containing("given up"); }
  std::size_t set_aside() const { return containing("set aside for this run"); }
  std::size_t containing(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        lines_, [text](const std::string& l) { return l.find(text) != l.npos; }));
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;
};

// The rows: what a paused thread did before the fix, each once, in the order it was found.
class QuickOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_unique<World>(stepper);
    look_at_the_tpm(*world);
  }
  void TearDown() override {
    if (world) (void)finish(stepper, world);
  }
  // Stops threads only at the points named.
  void stop_at(std::vector<std::string> points) {
    stepper.set_decide([points = std::move(points)](std::string_view where) {
      return std::ranges::find(points, where) != points.end();
    });
  }
  // Lets requests run until each of `sent` is answered (or a minute has gone).
  void answer(std::initializer_list<std::shared_ptr<Sent>> sent) {
    if (!answered_within(sent, 60s)) ADD_FAILURE() << "a request was never answered";
  }
  // Lets requests run for up to `wait`; true when each of `sent` was answered by then.
  bool answered_within(std::initializer_list<std::shared_ptr<Sent>> sent,
                       std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      (void)stepper.settle(5ms);
      world->deliver();
      if (std::ranges::all_of(sent, [](const auto& s) { return s->answered_at.has_value(); })) {
        return true;
      }
    }
    return false;
  }
  // "S" kept for good for account "a", and nothing of it in memory, as after a restart.
  void kept_over_a_restart() {
    keep_for_good("a", "S");
    quick::clear_kept_entry(world->keeper().entry());
  }
  // The record was given up, with its key, and one line said so.
  void expect_given_up_once(const SaidLines& said) {
    ASSERT_TRUE(finish(stepper, world));
    EXPECT_FALSE(world->record_file());
    EXPECT_FALSE(world->key().present);
    EXPECT_EQ(said.given_up(), 1u);
  }
  // Wrong PINs of "a", one after another, each answered with the tries left in `lefts`.
  void wrong_pins_answer(std::initializer_list<int> lefts) {
    for (const int left : lefts) {
      auto wrong = world->take("a", false);
      answer({wrong});
      EXPECT_EQ(wrong->reply, R"({"triesLeft":)" + std::to_string(left) + R"(,"wrong":true})");
    }
  }
  // A right-PIN take of "a" that the test stops at `point`.
  std::shared_ptr<Sent> take_stopped_at(const std::string& point) {
    stop_at({point});
    auto take = world->take("a", true);
    EXPECT_TRUE(stepper.wait_for_stop(point));
    return take;
  }
  // Nothing of "a" is left that any PIN opens: no record, no key, and the right PIN finds nothing.
  void expect_nothing_left() {
    EXPECT_FALSE(world->record_file());
    EXPECT_FALSE(world->key().present);
    auto after = world->take("a", true);
    answer({after});
    EXPECT_EQ(after->reply, R"({"gone":true})");
  }
  // A keep that lasts, its task run to the end.
  void keep_for_good(const std::string& account, const std::string& secret) {
    auto kept = world->keep(account, secret, true);
    answer({kept});
    ASSERT_EQ(kept->reply, R"({"lasts":"restart"})");
    ASSERT_TRUE(finish(stepper, world));
    ASSERT_TRUE(world->record());
  }

  // A new run over new files, "S" kept for good for "a": each row of a table starts so.
  void start_anew_with_a_keep() {
    world = std::make_unique<World>(stepper);
    look_at_the_tpm(*world);
    keep_for_good("a", "S");
  }

  Stepper stepper;
  std::unique_ptr<World> world;
};

// A take that went through the record (nothing in memory, as after a restart) and was stopped
// after the TPM opened it: a forget answered meanwhile wins, and neither that take nor one sent
// after the forget gets the secret.
TEST_F(QuickOrder, AForgetAnsweredWhileATakeWorksIsNotUndone) {
  kept_over_a_restart();
  auto take = take_stopped_at("taken");
  auto forget = world->forget("a");
  answer({forget});
  EXPECT_EQ(forget->reply, "{}");
  stepper.release("taken");
  answer({take});
  stop_at({});
  auto after = world->take("a", true);
  answer({after});
  EXPECT_EQ(secret_of(take->reply), "");
  EXPECT_EQ(after->reply, R"({"gone":true})");
  ASSERT_TRUE(finish(stepper, world));
  EXPECT_FALSE(world->entry());
  EXPECT_FALSE(world->record_file());
  EXPECT_FALSE(world->key().present);
}

// A keep that the old page sent before the origin changed, queued behind a token that waits:
// it lands after the wipe and keeps nothing, and the new page's peek finds nothing.
TEST_F(QuickOrder, TheOldPagesQueuedKeepFindsNothingAfterTheWipe) {
  keep_for_good("a", "S1");
  stop_at({"token"});
  auto token = world->send(R"({"op":"token","accountId":"a","refreshToken":"r2"})", "token");
  ASSERT_TRUE(stepper.wait_for_stop("token"));
  auto keep = world->keep("a", "S2", true);
  (void)world->wipe();
  stepper.release("token");
  answer({token, keep});
  auto peek = world->send(R"({"op":"peek"})", "peek");
  answer({peek});
  EXPECT_EQ(peek->reply, "{}");
  ASSERT_TRUE(finish(stepper, world));
  EXPECT_FALSE(world->entry());
  EXPECT_FALSE(world->record_file());
  EXPECT_FALSE(world->key().present);
}

// The fifth wrong PIN of the kept entry forgets that account's record. A keep of the account
// answered "restart" around it keeps its record; so does a keep of A when a forget of B comes
// while A's task makes its key.
TEST_F(QuickOrder, AKeepAnsweredRestartKeepsItsRecord) {
  keep_for_good("a", "S1");
  for (int miss = 0; miss < 4; ++miss) {
    auto wrong = world->take("a", false);
    answer({wrong});
  }
  stop_at({"forget-held"});
  auto fifth = world->take("a", false);
  const bool stopped = stepper.wait_for_stop("forget-held");
  auto keep = world->keep("a", "S2", true);
  // The keep may wait for the fifth miss's forget, never the reverse.
  (void)stepper.settle(200ms);
  world->deliver();
  if (stopped) stepper.release("forget-held");
  answer({fifth, keep});
  EXPECT_EQ(fifth->reply, R"({"triesLeft":0,"wrong":true})");
  EXPECT_EQ(keep->reply, R"({"lasts":"restart"})");
  ASSERT_TRUE(finish(stepper, world));
  ASSERT_TRUE(world->entry());
  EXPECT_EQ(world->entry()->secret.view(), "S2");
  ASSERT_TRUE(world->record());
  EXPECT_EQ(world->record_secret("a"), "S2");

  stop_at({"create"});
  auto keep_b = world->keep("b", "S3", true);
  ASSERT_TRUE(stepper.wait_for_stop("create"));
  auto forget = world->forget("c");
  answer({keep_b, forget});
  stepper.release("create");
  ASSERT_TRUE(finish(stepper, world));
  ASSERT_TRUE(world->record());
  EXPECT_EQ(world->record()->account_id, "b");
  EXPECT_EQ(world->record_secret("b"), "S3");
}

// A take that waits for a stalled TPM while the vault locks hands the page no secret, and what
// it opened is not kept in memory.
TEST_F(QuickOrder, ALockWhileATakeWaitsForTheTpmWithholdsTheSecret) {
  kept_over_a_restart();
  auto take = take_stopped_at("decrypt");
  (void)world->lock();
  stepper.release("decrypt");
  answer({take});
  EXPECT_EQ(take->reply, R"({"gone":true,"locked":true})");
  EXPECT_FALSE(world->entry());
  // What is kept stays kept: a take after the lock opens it.
  stop_at({});
  auto after = world->take("a", true);
  answer({after});
  EXPECT_EQ(secret_of(after->reply), "S");
}

// A lock while the TPM judges a take withholds the secret and the kept entry, but the verdict is
// recorded as without it: a right PIN's count goes back to 0, a TPM lockout gives the try back,
// and a fifth wrong PIN forgets the record and its key.
TEST_F(QuickOrder, ALockWhileTheTpmJudgesKeepsTheCountExact) {
  const struct {
    const char* name;
    std::optional<quick_store::PinUnwrapError> tpm;
    bool right;
    int misses_before;
    std::uint32_t tries;  // the record's count after; none left at all after a fifth miss
    const char* reply;
  } rows[] = {
      {"right PIN", std::nullopt, true, 2, 0u, R"({"gone":true,"locked":true})"},
      {"TPM lockout", quick_store::PinUnwrapError::kLocked, true, 2, 2u,
       R"({"gone":true,"locked":true})"},
      {"TPM failed", quick_store::PinUnwrapError::kFailed, true, 0, 0u,
       R"({"gone":true,"locked":true})"},
      {"second wrong PIN", std::nullopt, false, 1, 2u, R"({"triesLeft":3,"wrong":true})"},
      {"fifth wrong PIN", std::nullopt, false, 4, 0u, R"({"triesLeft":0,"wrong":true})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kept_over_a_restart();
    for (int miss = 0; miss < row.misses_before; ++miss) {
      auto wrong = world->take("a", false);
      answer({wrong});
    }
    ASSERT_EQ(world->record()->tries, static_cast<std::uint32_t>(row.misses_before));
    if (row.tpm) world->key().script = {row.tpm};
    stop_at({"decrypt"});
    auto take = world->take("a", row.right);
    ASSERT_TRUE(stepper.wait_for_stop("decrypt"));
    (void)world->lock();
    stepper.release("decrypt");
    answer({take});
    stop_at({});
    ASSERT_TRUE(finish(stepper, world));
    EXPECT_EQ(take->reply, row.reply);
    EXPECT_FALSE(world->entry()) << "a take the lock ended kept its secret in memory";
    if (row.misses_before == 4 && !row.right) {
      EXPECT_FALSE(world->record_file()) << "record left after the fifth wrong PIN";
      EXPECT_FALSE(world->key().present) << "key left after the fifth wrong PIN";
      continue;
    }
    const auto record = world->record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tries, row.tries);
  }
}

// The page sent a take before its lock script ran, and the take began just after the lock's
// first note: the note when the lock finishes withholds its secret, which the main thread has
// not yet handed over.
TEST_F(QuickOrder, ATakeBegunJustAfterTheLocksNoteIsWithheldWhenTheLockFinishes) {
  keep_for_good("a", "S");
  (void)world->lock();
  auto take = world->take("a", true);
  // Everything runs up to the main thread's delivery.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (world->posted() == 0 && std::chrono::steady_clock::now() < deadline) {
    (void)stepper.settle(5ms);
  }
  ASSERT_GT(world->posted(), 0u) << "the take's answer was never posted";
  EXPECT_FALSE(take->answered_at);
  (void)world->lock();  // the lock finishes
  answer({take});
  EXPECT_EQ(take->reply, R"({"gone":true,"locked":true})");
}

// After a restart, one right and five wrong takes are all on their way to the record when the
// right one opens it and puts the account in memory: the five misses judged on the record count
// on that copy too, and the fifth leaves nothing that any PIN opens.
TEST_F(QuickOrder, FiveWrongPinsJudgedOnTheRecordEndTheCopyInMemoryToo) {
  kept_over_a_restart();
  auto right = take_stopped_at("take");
  std::vector<std::shared_ptr<Sent>> wrong;
  for (int i = 0; i < 5; ++i) wrong.push_back(world->take("a", false));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (stepper.stopped() < 6 && std::chrono::steady_clock::now() < deadline) {
    (void)stepper.settle(5ms);
  }
  ASSERT_EQ(stepper.stopped(), 6u) << "every take is past its look at memory";
  stepper.release(0);  // the right one, first to stop
  answer({right});
  EXPECT_EQ(secret_of(right->reply), "S");
  stop_at({});
  while (stepper.stopped() > 0) stepper.release(0);
  answer({wrong[0], wrong[1], wrong[2], wrong[3], wrong[4]});
  std::vector<std::string> replies;
  for (const auto& w : wrong) replies.push_back(w->reply);
  std::ranges::sort(replies);
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"triesLeft":0,"wrong":true})", R"({"triesLeft":1,"wrong":true})",
                         R"({"triesLeft":2,"wrong":true})", R"({"triesLeft":3,"wrong":true})",
                         R"({"triesLeft":4,"wrong":true})"}));
  EXPECT_FALSE(world->entry()) << "the right PIN still opens from memory";
  EXPECT_FALSE(world->record_file());
  auto after = world->take("a", true);
  answer({after});
  EXPECT_EQ(after->reply, R"({"gone":true})");
}

// A keep task that waits for the TPM's key, and a take that waits for the TPM's verdict, while
// more moves pass than the log keeps by itself (locks, and forgets of another account, which end
// neither): the keep saves its record and the take hands out its secret and resets its count.
TEST_F(QuickOrder, AKeepTaskAndATakeOutliveSeventyMoves) {
  stop_at({"create"});
  auto keep = world->keep("a", "S", true);
  answer({keep});
  ASSERT_EQ(keep->reply, R"({"lasts":"restart"})");
  ASSERT_TRUE(stepper.wait_for_stop("create"));
  for (int i = 0; i < 70; ++i) (void)world->lock();
  stepper.release("create");
  ASSERT_TRUE(finish(stepper, world));
  ASSERT_TRUE(world->record()) << "the keep answered \"restart\" saved nothing";
  EXPECT_EQ(world->record_secret("a"), "S");

  quick::clear_kept_entry(world->keeper().entry());
  auto wrong = world->take("a", false);
  answer({wrong});
  auto take = take_stopped_at("decrypt");
  for (int i = 0; i < 35; ++i) {
    auto forget = world->forget("b");
    answer({forget});
  }
  stepper.release("decrypt");
  answer({take});
  EXPECT_EQ(secret_of(take->reply), "S");
  ASSERT_TRUE(world->record());
  EXPECT_EQ(world->record()->tries, 0u) << "the right PIN's count was never reset";
  ASSERT_TRUE(finish(stepper, world));
  EXPECT_LE(world->keeper().moves_logged(), 64u) << "the log grows once nothing is in flight";
}

// The keyring locks while the TPM judges a take (two misses before it): the count the verdict
// owes the record is written once the record can be read again, so the next wrong PIN answers
// from the right count.
TEST_F(QuickOrder, TheKeyringLockingWhileTheTpmJudgesLeavesTheCountOwed) {
  const struct {
    const char* name;
    std::optional<quick_store::PinUnwrapError> tpm;
    const char* reply;       // the take's
    const char* next_wrong;  // the wrong PIN's after the keyring is back
  } rows[] = {
      {"right PIN", std::nullopt, nullptr, R"({"triesLeft":4,"wrong":true})"},
      {"TPM failed", quick_store::PinUnwrapError::kFailed, R"({"gone":true,"locked":true})",
       R"({"triesLeft":2,"wrong":true})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world->protector().key_available = true;
    kept_over_a_restart();
    for (int miss = 0; miss < 2; ++miss) {
      auto wrong = world->take("a", false);
      answer({wrong});
    }
    if (row.tpm) world->key().script = {row.tpm};
    auto take = take_stopped_at("decrypt");
    world->protector().key_available = false;
    stepper.release("decrypt");
    answer({take});
    stop_at({});
    if (row.reply) {
      EXPECT_EQ(take->reply, row.reply);
    } else {
      EXPECT_EQ(secret_of(take->reply), "S");
    }
    quick::clear_kept_entry(world->keeper().entry());
    world->protector().key_available = true;
    auto next = world->take("a", false);
    answer({next});
    EXPECT_EQ(next->reply, row.next_wrong);
    ASSERT_TRUE(finish(stepper, world));
  }
}

// A take stalls in the TPM; the page forgets the account and takes again: with nothing left to
// take, the second take is answered at once, not behind the stalled one.
TEST_F(QuickOrder, ATakeAfterAnAnsweredForgetIsAnsweredWhileTheTpmStalls) {
  kept_over_a_restart();
  auto stalled = take_stopped_at("decrypt");
  auto forget = world->forget("a");
  answer({forget});
  auto after = world->take("a", true);
  const bool at_once = answered_within({after}, 5s);
  stepper.release("decrypt");
  answer({stalled, after});
  EXPECT_TRUE(at_once) << "the take waited for the stalled one";
  EXPECT_EQ(after->reply, R"({"gone":true})");
  EXPECT_EQ(secret_of(stalled->reply), "");
}

// What holds the TPM's lock: a take after a restart, a kept-path take that asks for its token,
// or a keep task making its key. Meanwhile a take of another account answers "gone" and a take
// judged right in memory answers its secret without a token, both while the TPM's lock is still
// held; the stalled work then finishes as it would have.
TEST_F(QuickOrder, TakesThatNeedNothingFromTheTpmAreAnsweredWhileItStalls) {
  const struct {
    const char* name;
    const char* point;  // where the work holding the TPM's lock stops
    bool in_memory;     // "a" is kept in memory, so its take is judged there
  } rows[] = {
      {"a take after a restart", "decrypt", false},
      {"a kept-path take asking for its token", "decrypt", true},
      {"a keep task making its key", "create", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_anew_with_a_keep();
    if (!row.in_memory) world->restart();
    stop_at({row.point});
    std::shared_ptr<Sent> stalled;
    if (row.point == std::string_view("create")) {
      stalled = world->keep("a", "S", true);
    } else {
      stalled = world->take("a", true, row.in_memory);
    }
    ASSERT_TRUE(stepper.wait_for_stop(row.point));
    const auto started = std::chrono::steady_clock::now();
    auto other = world->take("b", true);
    std::shared_ptr<Sent> kept;
    if (row.in_memory) kept = world->take("a", true, true);
    const bool other_at_once = answered_within({other}, 5s);
    const bool kept_at_once = !kept || answered_within({kept}, 5s);
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("[ %s: answered in %lld ms while the TPM stalled ]\n", row.name,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(stepper.stopped(), 1u) << "the stalled work went on before the others answered";
    EXPECT_TRUE(other_at_once) << "the take of another account waited for the TPM";
    EXPECT_EQ(other->reply, R"({"gone":true})");
    if (kept) {
      EXPECT_TRUE(kept_at_once) << "the take judged in memory waited for the TPM";
      EXPECT_EQ(kept->reply, R"({"keptAt":1700000000,"secret":"S"})");
    }
    stepper.release(row.point);
    answer({stalled});
    ASSERT_TRUE(finish(stepper, world));
    if (row.point == std::string_view("create")) {
      EXPECT_EQ(stalled->reply, R"({"lasts":"restart"})");
      EXPECT_EQ(world->record_secret("a"), "S");
    } else {
      EXPECT_EQ(stalled->reply, R"({"keptAt":1700000000,"refreshToken":"r","secret":"S"})");
    }
  }
}

// Four wrong PINs judged in memory, then the entry goes (a take's shorter "limitSecs" lets it
// go, or the app restarts): the record counted the four too, so the next wrong PIN, judged on
// the record, is the fifth and ends it. The same when the misses came while the keep task made
// the record, and when the keyring was locked while memory judged them: the misses are owed
// beside the record and written on it before the fifth is judged.
TEST_F(QuickOrder, FiveWrongPinsFollowOneKeepAcrossAWindowOrARestart) {
  enum class Gap { kWindow, kRestart };
  const struct {
    const char* name;
    Gap gap;
    bool during_keep_task;
    bool keyring_locked;
  } rows[] = {
      {"window", Gap::kWindow, false, false},
      {"restart", Gap::kRestart, false, false},
      {"misses while the key is made, then a window", Gap::kWindow, true, false},
      {"misses while the key is made, then a restart", Gap::kRestart, true, false},
      {"misses with the keyring locked, then a window", Gap::kWindow, false, true},
      {"misses with the keyring locked, then a restart", Gap::kRestart, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world = std::make_unique<World>(stepper);
    look_at_the_tpm(*world);
    if (row.during_keep_task) {
      stop_at({"create"});
      auto keep = world->keep("a", "S", true);
      answer({keep});
      ASSERT_EQ(keep->reply, R"({"lasts":"restart"})");
      ASSERT_TRUE(stepper.wait_for_stop("create"));
    } else {
      keep_for_good("a", "S");
    }
    world->protector().key_available = !row.keyring_locked;
    wrong_pins_answer({4, 3, 2, 1});
    if (row.gap == Gap::kWindow) {
      world->set_now(kNow + 10);
      auto window = world->take("a", true, false, 5);
      answer({window});
      EXPECT_EQ(window->reply, R"({"gone":true})");
      EXPECT_FALSE(world->entry());
    }
    world->protector().key_available = true;
    stop_at({});
    ASSERT_TRUE(finish(stepper, world));
    if (row.gap == Gap::kRestart) world->restart();
    ASSERT_TRUE(world->record());
    auto fifth = world->take("a", false);
    answer({fifth});
    EXPECT_EQ(fifth->reply, R"({"triesLeft":0,"wrong":true})");
    expect_nothing_left();
    ASSERT_TRUE(finish(stepper, world));
  }
}

// Two takes of "a" after a restart: the right one has been judged by the TPM but not yet put in
// memory when a wrong one is judged on the record. That miss follows the right PIN: with the four
// misses that memory then judges, the fifth miss since the right PIN ends the account.
TEST_F(QuickOrder, AMissJudgedBeforeTheRightTakeIsInMemoryCountsThere) {
  kept_over_a_restart();
  auto right = take_stopped_at("taken");
  stop_at({});
  auto wrong = world->take("a", false);
  answer({wrong});
  EXPECT_EQ(wrong->reply, R"({"triesLeft":4,"wrong":true})");
  stepper.release("taken");
  answer({right});
  EXPECT_EQ(secret_of(right->reply), "S");
  wrong_pins_answer({3, 2, 1, 0});
  EXPECT_FALSE(world->entry());
  EXPECT_FALSE(world->record_file());
  auto after = world->take("a", true);
  answer({after});
  EXPECT_EQ(after->reply, R"({"gone":true})");
}

// A take judged right in memory fetches its token from the record; a wrong PIN judged in memory
// while the TPM opens it came after that right one, so it stays counted on the record when the
// token's take resets what came before.
TEST_F(QuickOrder, AMissJudgedWhileTheTokenIsFetchedStaysCounted) {
  keep_for_good("a", "S");
  stop_at({"decrypt"});
  auto token = world->take("a", true, true);
  ASSERT_TRUE(stepper.wait_for_stop("decrypt"));
  auto wrong = world->take("a", false);
  answer({wrong});
  EXPECT_EQ(wrong->reply, R"({"triesLeft":4,"wrong":true})");
  stepper.release("decrypt");
  answer({token});
  EXPECT_EQ(token->reply, R"({"keptAt":1700000000,"refreshToken":"r","secret":"S"})");
  stop_at({});
  ASSERT_TRUE(finish(stepper, world));
  ASSERT_TRUE(world->record());
  EXPECT_EQ(world->record()->tries, 1u);
  world->restart();
  auto next = world->take("a", false);
  answer({next});
  EXPECT_EQ(next->reply, R"({"triesLeft":3,"wrong":true})");
}

// One right PIN, then the two orders in which a count kept twice gave the PIN more than five
// wrong tries: each miss counts once, on the count as it stands, and the fifth since the right
// PIN ends the account.
//  - Judged right in memory, the take fetches its token from the record while four wrong PINs are
//    judged in memory and the entry is let go: the token's take does not reset the record again.
//  - After a restart, a wrong take waits for the TPM behind the right one; four wrong PINs judged
//    in memory and the entry let go: the waiting miss is the fifth, not swallowed by the four.
TEST_F(QuickOrder, FiveWrongPinsFollowOneRightPinInEitherOrder) {
  const struct {
    const char* name;
    bool token_fetched;  // else: a wrong take waits behind the right one
  } rows[] = {{"the token fetched meanwhile", true}, {"a miss waiting for the TPM", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_anew_with_a_keep();
    std::shared_ptr<Sent> stalled;
    stop_at({"decrypt"});
    if (row.token_fetched) {
      stalled = world->take("a", true, true);
      ASSERT_TRUE(stepper.wait_for_stop("decrypt"));
    } else {
      world->restart();
      auto right = world->take("a", true);
      ASSERT_TRUE(stepper.wait_for_stop("decrypt"));
      stalled = world->take("a", false);
      (void)stepper.settle();
      stepper.release("decrypt");
      answer({right});
      ASSERT_EQ(secret_of(right->reply), "S");
      ASSERT_TRUE(stepper.wait_for_stop("decrypt")) << "the wrong take never reached the TPM";
    }
    wrong_pins_answer({4, 3, 2, 1});
    world->set_now(kNow + 10);
    auto window = world->take("a", true, false, 5);
    answer({window});
    ASSERT_EQ(window->reply, R"({"gone":true})");
    stepper.release("decrypt");
    answer({stalled});
    stop_at({});
    if (row.token_fetched) {
      EXPECT_EQ(stalled->reply, R"({"keptAt":1700000000,"refreshToken":"r","secret":"S"})");
      auto fifth = world->take("a", false);
      answer({fifth});
      EXPECT_EQ(fifth->reply, R"({"triesLeft":0,"wrong":true})");
    } else {
      EXPECT_EQ(stalled->reply, R"({"triesLeft":0,"wrong":true})");
    }
    expect_nothing_left();
    EXPECT_EQ(world->verdicts().fault(), "");
    ASSERT_TRUE(finish(stepper, world));
  }
}

// A typo while the keyring is locked: the record cannot count it, so it is owed beside the record
// where a restart finds it. After a restart with the keyring still locked nothing is tried; once
// it is unlocked the miss is on the record before the PIN is judged: four tries were left, so the
// right PIN opens it and a wrong one answers three.
TEST_F(QuickOrder, ATypoWhileTheKeyringIsLockedCostsOneTryNotTheRecord) {
  const struct {
    const char* name;
    bool right;
    const char* reply;
  } rows[] = {
      {"the right PIN", true, R"({"keptAt":1700000000,"refreshToken":"r","secret":"S"})"},
      {"a wrong PIN", false, R"({"triesLeft":3,"wrong":true})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_anew_with_a_keep();
    world->protector().key_available = false;
    auto typo = world->take("a", false);
    answer({typo});
    EXPECT_EQ(typo->reply, R"({"triesLeft":4,"wrong":true})");
    ASSERT_TRUE(finish(stepper, world));
    EXPECT_TRUE(world->record_file()) << "the typo cost the restart record";
    EXPECT_TRUE(world->key().present);
    world->restart();
    auto locked = world->take("a", true);
    answer({locked});
    EXPECT_EQ(locked->reply, R"({"gone":true,"locked":true})");
    world->protector().key_available = true;
    auto next = world->take("a", row.right);
    answer({next});
    EXPECT_EQ(next->reply, row.reply);
    ASSERT_TRUE(world->record());
    EXPECT_EQ(world->record()->tries, row.right ? 0u : 2u);
    EXPECT_FALSE(std::filesystem::exists(owed_misses_path(world->state().store.record_path)))
        << "the owed miss stays owed once the record counts it";
    ASSERT_TRUE(finish(stepper, world));
  }
}

// Where the count of a miss cannot be kept, the record goes rather than give the PIN its tries
// back, and one line says so: a typo while the keyring is locked and the owed-misses file cannot
// be written, or an owed-misses file that cannot be read once the keyring is back.
TEST_F(QuickOrder, ARecordWhoseCountCannotBeKeptIsGivenUpInOneLine) {
  SaidLines said;
  const struct {
    const char* name;
    bool typo_while_locked;  // else: the file is spoilt after a typo it counted
  } rows[] = {{"the file cannot be written", true}, {"the file cannot be read", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_anew_with_a_keep();
    const auto owed = owed_misses_path(world->state().store.record_path);
    said.clear();
    world->protector().key_available = false;
    if (row.typo_while_locked) std::filesystem::create_directory(owed);
    auto typo = world->take("a", false);
    answer({typo});
    EXPECT_EQ(typo->reply, R"({"triesLeft":4,"wrong":true})");
    if (!row.typo_while_locked) {
      ASSERT_TRUE(world->record_file());
      std::filesystem::resize_file(owed, 0);
      world->protector().key_available = true;
      world->restart();
      auto next = world->take("a", true);
      answer({next});
      EXPECT_EQ(next->reply, R"({"gone":true})");
    }
    expect_given_up_once(said);
    std::filesystem::remove_all(owed);
  }
}

// Owed misses are counted once: the record is saved with them before their file goes, so a crash
// between the two, or a removal that fails, leaves the file behind; neither the next load of the
// same run nor one after a restart counts them again. Both the debt known in memory and the one
// found only on file after a restart are settled so.
TEST_F(QuickOrder, OwedMissesLeftOnFileAfterTheirSaveAreNotCountedAgain) {
  const struct {
    const char* name;
    bool restart_before_settling;
    bool restart_after_settling;
  } rows[] = {
      {"a removal that failed, the next load in the same run", false, false},
      {"a crash before the removal, the next run", false, true},
      {"the debt found after a restart, then a crash before the removal", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_anew_with_a_keep();
    const auto owed = owed_misses_path(world->state().store.record_path);
    world->protector().key_available = false;
    auto typo = world->take("a", false);
    answer({typo});
    EXPECT_EQ(typo->reply, R"({"triesLeft":4,"wrong":true})");
    ASSERT_TRUE(finish(stepper, world));
    if (row.restart_before_settling) world->restart();

    // What the file held when the record was saved with its miss: what a crash just after that
    // save, or a removal that failed, leaves behind.
    std::string left_behind;
    world->protector().on_protect = [&] {
      if (!left_behind.empty() || !std::filesystem::exists(owed)) return;
      std::ifstream in(owed);
      left_behind.assign(std::istreambuf_iterator<char>(in), {});
    };
    world->protector().key_available = true;
    (void)world->let_the_entry_go();
    auto settling = world->take("a", false);
    answer({settling});
    EXPECT_EQ(settling->reply, R"({"triesLeft":3,"wrong":true})");
    ASSERT_TRUE(finish(stepper, world));
    world->protector().on_protect = nullptr;
    ASSERT_FALSE(left_behind.empty());
    std::ofstream(owed) << left_behind;
    if (row.restart_after_settling) world->restart();

    auto next = world->take("a", false);
    answer({next});
    EXPECT_EQ(next->reply, R"({"triesLeft":2,"wrong":true})") << "the owed miss counted twice";
    ASSERT_TRUE(world->record());
    EXPECT_EQ(world->record()->tries, 3u);
    auto right = world->take("a", true);
    answer({right});
    EXPECT_EQ(right->reply, R"({"keptAt":1700000000,"refreshToken":"r","secret":"S"})");
    EXPECT_FALSE(std::filesystem::exists(owed));
    ASSERT_TRUE(finish(stepper, world));
  }
}

// However many misses are owed, the count saturates at a spent record's and never wraps to none.
TEST_F(QuickOrder, TheOwedCountSaturatesAtASpentRecord) {
  for (const std::uint32_t before : {4u, 5u, std::numeric_limits<std::uint32_t>::max()}) {
    SCOPED_TRACE(before);
    start_anew_with_a_keep();
    const auto& record_path = world->state().store.record_path;
    ASSERT_TRUE(write_owed_misses(record_path, before));
    world->protector().key_available = false;
    auto typo = world->take("a", false);
    answer({typo});
    ASSERT_TRUE(finish(stepper, world));
    EXPECT_EQ(read_owed_misses(record_path), quick::kMaxTries + 1);
    world->restart();
    world->protector().key_available = true;
    auto right = world->take("a", true);
    answer({right});
    EXPECT_EQ(right->reply, R"({"gone":true})");
    ASSERT_TRUE(finish(stepper, world));
    EXPECT_FALSE(world->record_file());
  }
}

// The orders in which one account's misses were counted on copies that did not agree, each with
// the keyring locked for part of it; every one must leave the fifth miss since the last keep or
// right PIN the last:
//  - a right take judged on the record, its handler not yet run, a miss judged on the entry it
//    put in memory, the entry let go by a shorter "limitSecs" and the keyring locked: the
//    handler's entry carries the miss, and four more misses owed beside the record are the fifth;
//  - a wrong take queued behind a right one, judged while the keyring is locked, after two misses
//    judged in memory that the record holds already: it adds one, not those two again;
//  - a right PIN judged in memory with the keyring locked, then a restart: its reset is owed as a
//    miss is, and the next wrong PIN leaves four tries, not one.
TEST_F(QuickOrder, OneCountPerAccountWhileTheKeyringIsLocked) {
  // The entry the backend put in memory, let go before its take's handler runs.
  {
    SCOPED_TRACE("the entry let go between a take's settle and its handler");
    start_anew_with_a_keep();
    world->restart();
    auto right = take_stopped_at("taken");
    stop_at({});
    ASSERT_TRUE(world->entry());
    auto wrong = world->take("a", false);
    answer({wrong});
    EXPECT_EQ(wrong->reply, R"({"triesLeft":4,"wrong":true})");
    world->set_now(kNow + 10);
    auto window = world->take("a", true, false, 5);
    answer({window});
    EXPECT_EQ(window->reply, R"({"gone":true})");
    world->protector().key_available = false;
    stepper.release("taken");
    answer({right});
    EXPECT_EQ(secret_of(right->reply), "S");
    wrong_pins_answer({3, 2, 1, 0});
    auto after = world->take("a", true);
    answer({after});
    EXPECT_EQ(after->reply, R"({"gone":true})") << "a sixth PIN was judged";
    ASSERT_TRUE(finish(stepper, world));
    world->protector().key_available = true;
    EXPECT_FALSE(world->record_file());
    EXPECT_EQ(world->verdicts().fault(), "");
  }
  // Two misses judged in memory while a queued wrong take waits for the TPM, which judges it
  // once the keyring is locked.
  {
    SCOPED_TRACE("a queued take judged while the keyring is locked");
    start_anew_with_a_keep();
    world->restart();
    stop_at({"decrypt"});
    auto right = world->take("a", true);
    ASSERT_TRUE(stepper.wait_for_stop("decrypt"));
    auto queued = world->take("a", false);
    (void)stepper.settle();
    stepper.release("decrypt");
    answer({right});
    ASSERT_EQ(secret_of(right->reply), "S");
    ASSERT_TRUE(stepper.wait_for_stop("decrypt"));
    wrong_pins_answer({4, 3});
    world->protector().key_available = false;
    stepper.release("decrypt");
    answer({queued});
    EXPECT_EQ(queued->reply, R"({"triesLeft":2,"wrong":true})");
    stop_at({});
    world->protector().key_available = true;
    auto fourth = world->take("a", false);
    answer({fourth});
    EXPECT_EQ(fourth->reply, R"({"triesLeft":1,"wrong":true})");
    auto opens = world->take("a", true);
    answer({opens});
    EXPECT_EQ(secret_of(opens->reply), "S") << "three misses were counted as more";
    ASSERT_TRUE(finish(stepper, world));
    const auto record = world->record();
    EXPECT_TRUE(record && record->tries == 0u);
  }
  // A right PIN's reset owed across a restart.
  {
    SCOPED_TRACE("a right PIN with the keyring locked, then a restart");
    start_anew_with_a_keep();
    wrong_pins_answer({4, 3, 2});
    world->protector().key_available = false;
    auto right = world->take("a", true);
    answer({right});
    EXPECT_EQ(secret_of(right->reply), "S");
    ASSERT_TRUE(finish(stepper, world));
    world->restart();
    world->protector().key_available = true;
    auto next = world->take("a", false);
    answer({next});
    EXPECT_EQ(next->reply, R"({"triesLeft":4,"wrong":true})") << "the reset was lost";
    ASSERT_TRUE(finish(stepper, world));
  }
}

// The origin's wipe is made on the main thread, which must not wait for the keeper's turn while
// another thread holds it (across a keyring call that may stall): it returns at once, and the
// record goes once the turn is given back, before anything else is done under it.
TEST_F(QuickOrder, TheWipeNeverWaitsForTheTurn) {
  keep_for_good("a", "S");
  stop_at({"count-held"});
  auto wrong = world->take("a", false);
  ASSERT_TRUE(stepper.wait_for_stop("count-held"));
  auto wiped = std::async(std::launch::async, [&] { return world->wipe(); });
  ASSERT_EQ(wiped.wait_for(10s), std::future_status::ready) << "the wipe waited for the turn";
  (void)wiped.get();
  EXPECT_FALSE(world->entry());
  stop_at({});
  stepper.release("count-held");
  answer({wrong});
  ASSERT_TRUE(finish(stepper, world));
  EXPECT_FALSE(world->entry());
  EXPECT_FALSE(world->record_file());
  EXPECT_FALSE(world->key().present);
  auto after = world->take("a", true);
  answer({after});
  EXPECT_EQ(after->reply, R"({"gone":true})");
}

// Another process of the user's holds the owed-misses lock (the data folder's flock) and never
// lets it go: a typo with the keyring locked is answered within the lock's bound, and the record,
// whose miss cannot be owed, is set aside for this run in one line. Its files stay: the holder
// may be another instance of the app, settling the same record across a slow keyring.
TEST_F(QuickOrder, AnOwedMissesLockHeldElsewhereIsWaitedForWithinItsBound) {
  SaidLines said;
  keep_for_good("a", "S");
  const auto folder = world->state().store.record_path.parent_path();
  // util-linux's flock(1), started without fork() (the test runs threads): it takes the folder's
  // lock, says so, and holds it until its standard input ends.
  const char* const flock_program = "/usr/bin/flock";
  if (::access(flock_program, X_OK) != 0) GTEST_SKIP() << "no " << flock_program;
  int to_holder[2];
  int from_holder[2];
  ASSERT_EQ(::pipe2(to_holder, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_holder, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_holder[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_holder[1], 1);
  const std::string folder_text = folder.string();
  std::vector<std::string> args = {flock_program, folder_text, "/bin/sh", "-c",
                                   "echo held; exec cat >/dev/null"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char* const no_environment[] = {nullptr};
  pid_t holder = -1;
  const int spawned =
      ::posix_spawn(&holder, flock_program, &actions, nullptr, argv.data(), no_environment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_holder[0]);
  ::close(from_holder[1]);
  ASSERT_EQ(spawned, 0);
  char held[5] = {};
  ASSERT_EQ(::read(from_holder[0], held, 4), 4) << "the lock's holder never took it";
  ::close(from_holder[0]);
  world->protector().key_available = false;
  const auto began = std::chrono::steady_clock::now();
  auto typo = world->take("a", false);
  const bool answered = answered_within({typo}, kOwedLockBound + 10s);
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(to_holder[1]);
  int status = 0;
  (void)::waitpid(holder, &status, 0);
  ASSERT_TRUE(answered) << "the typo waited on the lock";
  EXPECT_EQ(typo->reply, R"({"triesLeft":4,"wrong":true})");
  EXPECT_GE(took, kOwedLockBound);
  world->protector().key_available = true;
  ASSERT_TRUE(finish(stepper, world));
  EXPECT_TRUE(world->record_file());
  EXPECT_TRUE(world->key().present);
  EXPECT_EQ(said.given_up(), 0u);
  EXPECT_EQ(said.set_aside(), 1u);
}

// The seeded model of the count: one account, kept to last or only while the app runs; right and
// wrong takes, with and without "wantToken", some with a "limitSecs" that lets the entry go as the
// clock moves on; the entry let go; restarts; the keyring locked and unlocked; keep tasks and
// takes stopped in the TPM. After every step, at most five wrong PINs were judged since the last
// keep or right PIN, over every path.
TEST(QuickOrderModel, AtMostFiveWrongPinsFollowOneKeepOrRightPin) {
  // 84: a copy let go and made again, and misses owed while the keyring was locked, gave the PIN
  // more than five tries.
  for (const std::uint32_t seed : model_seeds(40, {84})) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Stepper stepper;
    auto world = std::make_unique<World>(stepper);
    look_at_the_tpm(*world);
    auto draw = std::make_shared<std::mt19937>(seed * 7919u);
    const auto stop_in_the_tpm = [&] {
      stepper.set_decide([draw](std::string_view where) {
        // The TPM stalls half the takes and a third of the keep tasks' keys; a third of the takes
        // stop between their settle and their handler, where the entry may be let go.
        if (where == "decrypt") return (*draw)() % 2 == 0;
        if (where == "taken") return (*draw)() % 3 == 0;
        return where == "create" && (*draw)() % 3 == 0;
      });
    };
    stop_in_the_tpm();
    std::uint64_t now = kNow;
    bool keyring = true;
    std::string step_log;
    for (int step = 0; step < 80; ++step) {
      // Once nothing is left to take, the page soon keeps again.
      const bool ended = !world->entry() && !world->record_file();
      const unsigned what = ended && random() % 2 == 0 ? 0 : random() % 100;
      if (what < 4) {
        step_log += "keep ";
        (void)world->keep("a", "S", random() % 5 != 0);
      } else if (what < 48) {
        const bool right = random() % 3 == 0;
        const bool want_token = random() % 2 == 0;
        const bool short_window = random() % 4 == 0;
        step_log += std::string(right ? "right" : "wrong") + (want_token ? "+token" : "") +
                    (short_window ? "+limit " : " ");
        (void)world->take("a", right, want_token,
                          short_window ? std::optional<std::uint64_t>(5) : std::nullopt);
      } else if (what < 60) {
        step_log += "clock ";
        world->set_now(now += 3);
      } else if (what < 68) {
        step_log += "letgo ";
        (void)world->let_the_entry_go();
      } else if (what < 71) {
        step_log += "restart ";
        (void)finish(stepper, world);
        world->restart();
        stop_in_the_tpm();
      } else if (what < 81) {
        keyring = !keyring;
        step_log += keyring ? "unlock " : "lock ";
        world->protector().key_available = keyring;
      } else if (what < 97) {
        step_log += "go ";
        // Half the time the work stopped longest goes on, as a TPM that answers in turn would.
        if (stepper.stopped() > 0)
          stepper.release(random() % 2 == 0 ? 0 : random() % stepper.stopped());
      } else {
        world->deliver();
      }
      (void)stepper.settle();
      const std::string fault = world->verdicts().fault();
      ASSERT_EQ(fault, "") << "after the steps " << step_log;
    }
    world->protector().key_available = true;
    (void)finish(stepper, world);
    ASSERT_EQ(world->verdicts().fault(), "") << "after the steps " << step_log;
    // What is left of the account is taken with wrong PINs: each answers the tries that the
    // misses judged since the last keep or right PIN leave, so a count raised twice (the account
    // ended before its fifth miss) or once too few shows. An entry or record that ends by its
    // window answers "gone" and ends the check.
    stepper.set_decide(nullptr);
    for (int left = 6; left-- > 0 && (world->entry() || world->record_file());) {
      auto wrong = world->take("a", false);
      (void)finish(stepper, world);
      if (wrong->reply == R"({"gone":true})") break;
      const int misses = world->verdicts().misses_since_reset();
      ASSERT_EQ(wrong->reply,
                R"({"triesLeft":)" + std::to_string(std::max(0, 5 - misses)) + R"(,"wrong":true})")
          << "after the steps " << step_log;
    }
    ASSERT_EQ(world->verdicts().fault(), "") << "after the steps " << step_log;
  }
}

// The seeded model: requests of every kind over three accounts, wipes and locks, the kept entry
// let go as its window would, with every backend and TPM call able to stop its thread.
TEST(QuickOrderModel, NothingAnsweredIsUndoneByWorkInFlight) {
  const std::string accounts[] = {"a", "b", "c"};
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Stepper stepper;
    auto world = std::make_unique<World>(stepper);
    const bool wrong_only = seed % 3 == 0;  // every take's PIN wrong: the counts can be read
    // Otherwise the first keeps answer "running" while the look they started is under way.
    if (seed % 2 == 0) look_at_the_tpm(*world);
    {
      auto draw = std::make_shared<std::mt19937>(seed * 7919u);
      stepper.set_decide([draw](std::string_view where) {
        return !where.ends_with("-held") && (*draw)() % 2 == 0;
      });
    }
    std::vector<std::shared_ptr<Sent>> sent;
    struct MainChange {
      int at;
      Ending why;
    };
    std::vector<MainChange> changes;  // wipes and locks, when they ran
    std::vector<int> entry_let_go;    // when the kept entry was let go
    int keeps = 0;
    const auto pick = [&] { return accounts[random() % std::size(accounts)]; };
    for (int step = 0; step < 50; ++step) {
      const unsigned what = random() % 100;
      if (what < 12) {
        const std::string secret = "S" + std::to_string(++keeps);
        sent.push_back(world->keep(pick(), secret, random() % 3 != 0));
      } else if (what < 30) {
        sent.push_back(world->take(pick(), !wrong_only && random() % 2 == 0, random() % 4 == 0));
      } else if (what < 36) {
        sent.push_back(world->forget(random() % 3 == 0 ? "" : pick(), random() % 4 == 0));
      } else if (what < 39) {
        sent.push_back(world->send(R"({"op":"token","accountId":")" + pick() +
                                       R"(","refreshToken":"r)" + std::to_string(step) + "\"}",
                                   "token"));
      } else if (what < 42) {
        sent.push_back(world->send(R"({"op":"peek"})", "peek"));
      } else if (what < 44) {
        sent.push_back(
            world->send(R"({"op":"helloForget","accountId":")" + pick() + "\"}", "helloForget"));
      } else if (what < 47) {
        changes.push_back({world->wipe(), Ending::kWipe});
      } else if (what < 50) {
        changes.push_back({world->lock(), Ending::kLock});
      } else if (what < 53) {
        entry_let_go.push_back(world->let_the_entry_go());
      } else if (what < 85) {
        if (stepper.stopped() > 0) stepper.release(random() % stepper.stopped());
      } else {
        world->deliver();
      }
      (void)stepper.settle();
    }
    (void)finish(stepper, world);

    // Every request was answered once.
    EXPECT_EQ(world->held(), 0u);
    for (const auto& s : sent) EXPECT_TRUE(s->answered_at) << s->op << " sent at " << s->sent_at;

    // No reply carries a secret whose request began before an answered forget of that account,
    // a wipe or a lock, unless the secret was kept after that forget.
    for (const auto& take : sent) {
      if (take->op != "take" || secret_of(take->reply).empty() || !take->answered_at) continue;
      const std::string secret = secret_of(take->reply);
      const auto kept = std::ranges::find_if(
          sent, [&](const auto& s) { return s->op == "keep" && s->secret == secret; });
      ASSERT_NE(kept, sent.end());
      EXPECT_EQ((*kept)->account, take->account);
      for (const auto& change : changes) {
        EXPECT_FALSE(change.at > take->sent_at && change.at < *take->answered_at)
            << "a take sent at " << take->sent_at << " answered at " << *take->answered_at
            << " with " << secret << " across the "
            << (change.why == Ending::kLock ? "lock" : "wipe") << " at " << change.at;
      }
      for (const auto& forget : sent) {
        if (forget->op != "forget" || forget->restart_only) continue;
        if (!forget->account.empty() && forget->account != take->account) continue;
        if (!forget->answered_at) continue;
        EXPECT_FALSE(*forget->answered_at > take->sent_at &&
                     *forget->answered_at < *take->answered_at &&
                     (*kept)->sent_at < forget->sent_at)
            << "a take sent at " << take->sent_at << " answered at " << *take->answered_at
            << " with " << secret << " kept at " << (*kept)->sent_at
            << " across the forget sent at " << forget->sent_at;
      }
    }

    // After a fifth wrong PIN answered 0, no take of that account opens what was kept before it
    // began: whichever copy judged the misses, none is left.
    for (const auto& fifth : sent) {
      if (fifth->op != "take" || fifth->reply != R"({"triesLeft":0,"wrong":true})") continue;
      for (const auto& take : sent) {
        if (take->op != "take" || take->account != fifth->account || !take->answered_at ||
            *take->answered_at < *fifth->answered_at || secret_of(take->reply).empty()) {
          continue;
        }
        const auto kept = std::ranges::find_if(sent, [&](const auto& s) {
          return s->op == "keep" && s->secret == secret_of(take->reply);
        });
        ASSERT_NE(kept, sent.end());
        EXPECT_FALSE((*kept)->answered_at && *(*kept)->answered_at < fifth->sent_at)
            << "a take answered at " << *take->answered_at << " opened " << (*kept)->secret
            << " after the fifth wrong PIN answered at " << *fifth->answered_at;
      }
    }

    // Once everything has settled, memory, record and key file are those of the last keep that
    // kept anything, or nothing after a forget or wipe that came after it.
    std::shared_ptr<Sent> last;
    bool record_ended = false;
    bool entry_ended = false;
    int last_at = 0;
    for (const auto& s : sent) {
      if (s->op == "keep" && s->reply.starts_with(R"({"lasts")")) {
        last = s;
        last_at = s->sent_at;
        record_ended = s->reply != R"({"lasts":"restart"})";
        entry_ended = false;
      } else if (last && s->op == "forget" && s->sent_at > last_at &&
                 (s->account.empty() || s->account == last->account)) {
        record_ended = true;
        entry_ended = entry_ended || !s->restart_only;
      }
    }
    for (const auto& change : changes) {
      if (change.why == Ending::kWipe && last && change.at > last_at) {
        record_ended = entry_ended = true;
      }
    }
    std::size_t misses = 0;
    for (const auto& s : sent) {
      if (last && s->op == "take" && s->account == last->account && s->secret.empty() &&
          s->sent_at > last_at) {
        ++misses;
      }
    }
    const auto entry = world->entry();
    const auto record = world->record();
    // A miss judged in memory counts on the record of that account too.
    if (entry && record && entry->account_id.view() == record->account_id) {
      EXPECT_GE(record->tries, entry->tries) << "misses in memory the record never counted";
    }
    const bool let_go = std::ranges::any_of(entry_let_go, [&](int at) { return at > last_at; });
    if (!last || entry_ended) {
      EXPECT_FALSE(entry) << "memory holds " << entry->account_id.view();
    } else if (misses < 5 && !let_go) {
      ASSERT_TRUE(entry) << "the keep sent at " << last_at << " is lost from memory";
      EXPECT_EQ(entry->account_id.view(), last->account);
      EXPECT_EQ(entry->secret.view(), last->secret);
    }
    if (!last || record_ended) {
      EXPECT_FALSE(world->record_file());
      EXPECT_FALSE(world->key().present);
    } else if (misses < 5) {
      ASSERT_TRUE(record) << "the keep sent at " << last_at << " answered \"restart\" left none";
      EXPECT_EQ(record->account_id, last->account);
      EXPECT_TRUE(world->key().present);
      EXPECT_EQ(world->record_secret(last->account), last->secret);
    }
    if (entry && !record) {
      EXPECT_FALSE(world->key().present) << "a key file without a record";
    }

    // Each judged wrong PIN is counted once, whichever copy judged it: one keep answers each count
    // of tries left at most once, also when its entry was let go and the record judged the rest,
    // so no count repeats more often than the account was kept.
    if (wrong_only) {
      std::map<std::pair<std::string, std::string>, int> seen;
      std::map<std::string, int> kept_times;
      for (const auto& s : sent) {
        if (s->op == "keep" && s->reply.starts_with(R"({"lasts")")) ++kept_times[s->account];
        if (s->op == "take" && s->reply.find("triesLeft") != std::string::npos) {
          ++seen[{s->account, s->reply}];
        }
      }
      for (const auto& [what, times] : seen) {
        EXPECT_LE(times, kept_times[what.first]) << what.first << " " << what.second;
      }
    }
    // A record counts only the wrong PINs judged on it or in memory: no more than the wrong takes
    // of its account answered since its keep was sent (a take sent earlier may count on it).
    if (record && last && !record_ended && record->account_id == last->account) {
      const auto judged = std::ranges::count_if(sent, [&](const auto& s) {
        return s->op == "take" && s->account == last->account && s->secret.empty() &&
               s->answered_at && *s->answered_at > last_at &&
               s->reply.find("triesLeft") != std::string::npos;
      });
      EXPECT_LE(record->tries, static_cast<std::uint32_t>(judged));
    }
    // Settled, the count goes on from what is stored, the entry in memory first: wrong PINs
    // answer each try left once, down to 0 without a gap, and then nothing is left to take.
    bool entry_stands = entry && last && entry->account_id.view() == last->account;
    const bool record_stands = record && last && record->account_id == last->account;
    // Half the runs go on as after a restart, so that the record's own count is what goes on.
    if (record_stands && seed % 2 == 1) {
      quick::clear_kept_entry(world->keeper().entry());
      entry_stands = false;
    }
    if (entry_stands || record_stands) {
      // Read again: opening the record above was a right PIN, which reset its count.
      const std::uint32_t stored = entry_stands ? entry->tries : world->record()->tries;
      for (std::uint32_t left = quick::kMaxTries - stored + 1; left-- > 0;) {
        auto wrong = world->take(last->account, false);
        (void)finish(stepper, world);
        EXPECT_EQ(wrong->reply, R"({"triesLeft":)" + std::to_string(left) + R"(,"wrong":true})")
            << "stored tries " << stored << (entry_stands ? " in memory" : " in the record");
      }
      EXPECT_FALSE(world->entry());
      EXPECT_FALSE(world->record_file());
      EXPECT_FALSE(world->key().present);
      auto after = world->take(last->account, false);
      (void)finish(stepper, world);
      EXPECT_EQ(after->reply, R"({"gone":true})");
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace pelmoran::store
