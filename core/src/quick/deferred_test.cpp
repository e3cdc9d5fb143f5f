#include "quick/deferred.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_quick_backend.hpp"
#include "fakes/heap_watch.hpp"
#include "thread/thread.hpp"

namespace pelmoran::quick {
namespace {

using ::testing::ElementsAre;

secret::SecretBytes bytes_of(std::string_view text) {
  return secret::SecretBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A held request that writes down its answer.
class Held final : public HeldRequest {
 public:
  explicit Held(std::vector<std::string>& log) : log_(log) {}
  bool set_response(const BridgeResponse& r) override {
    log_.push_back(std::to_string(r.status) + " " + std::string(r.reason_phrase) + " " +
                   std::string(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
    return true;
  }
  void send_to_blank() override { log_.push_back("about:blank"); }
  void complete() override {}

 private:
  std::vector<std::string>& log_;
};

// Sees the answer without copying its body anywhere.
class StatusHeld final : public HeldRequest {
 public:
  explicit StatusHeld(std::vector<std::uint16_t>& log) : log_(log) {}
  bool set_response(const BridgeResponse& r) override {
    log_.push_back(r.status);
    return true;
  }
  void send_to_blank() override {}
  void complete() override {}

 private:
  std::vector<std::uint16_t>& log_;
};

// The main thread is the test itself: posted work waits in a queue until the test runs it, and
// "threads" wait until the test runs them, in any order.
class Deferred : public ::testing::Test {
 protected:
  Deferred()
      : path{pending,
             [this](std::function<void()> work) {
               if (!loop_alive) return false;
               posted.push_back(std::move(work));
               return true;
             },
             [this](std::string_view, std::move_only_function<void()> body) {
               if (!threads_start) return false;
               threads.push_back(std::move(body));
               return true;
             },
             [this] {
               return QuickContext{keeper, [] { return 5000; }, &backend, std::nullopt};
             }} {}

  void run_thread(std::size_t i) { threads[i](); }
  void run_posted() {
    while (!posted.empty()) {
      auto work = std::move(posted.front());
      posted.pop_front();
      work();
    }
  }

  Keeper keeper;
  testing::FakeQuickBackend backend;
  PendingRequests pending;
  bool loop_alive = true;
  bool threads_start = true;
  std::deque<std::function<void()>> posted;
  std::vector<std::move_only_function<void()>> threads;
  DeferredPath path;
};

TEST_F(Deferred, IdsStartAtOneAndNeverRepeat) {
  // The first deferred request of this process: no other test in this binary has run yet.
  EXPECT_EQ(next_request_id(), 1u);
  EXPECT_EQ(next_request_id(), 2u);
}

TEST_F(Deferred, RepliesFindTheirOwnRequestsInAnyOrder) {
  backend.hello_keep_result = HelloKeepResult::kCancelled;
  backend.hello_take_outcome = HelloTakeBusy{};
  std::vector<std::string> keep_log;
  std::vector<std::string> take_log;
  run_on_lane(path, Lane::kHello, std::make_unique<Held>(keep_log),
              bytes_of(R"({"op":"helloKeep","accountId":"a","helloSecret":"s",)"
                       R"("refreshToken":"t"})"));
  run_on_lane(path, Lane::kHello, std::make_unique<Held>(take_log),
              bytes_of(R"({"op":"helloTake","accountId":"a"})"));
  EXPECT_EQ(pending.size(), 2u);
  ASSERT_EQ(threads.size(), 2u);
  // Nothing is answered inside the event; the second thread finishes first.
  run_thread(1);
  run_thread(0);
  EXPECT_TRUE(keep_log.empty());
  run_posted();
  EXPECT_THAT(keep_log, ElementsAre(R"(200 OK {"cancelled":true})"));
  EXPECT_THAT(take_log, ElementsAre(R"(200 OK {"busy":true})"));
  EXPECT_EQ(pending.size(), 0u);
  // The ops ran with the clock of the context built on their thread.
  ASSERT_EQ(backend.hello_takes.size(), 1u);
  EXPECT_EQ(backend.hello_takes[0].now, 5000u);
}

TEST_F(Deferred, AThreadThatCannotStartAnswers500AtOnce) {
  threads_start = false;
  std::vector<std::string> log;
  run_on_lane(path, Lane::kHello, std::make_unique<Held>(log),
              bytes_of(R"({"op":"helloTake","accountId":"a"})"));
  EXPECT_THAT(log, ElementsAre(R"(500 Refused {"error":"failed"})"));
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(Deferred, AReplyAfterTheLoopEndedIsDroppedAndTheRequestStaysHeld) {
  std::vector<std::string> log;
  run_on_lane(path, Lane::kHello, std::make_unique<Held>(log),
              bytes_of(R"({"op":"helloTake","accountId":"a"})"));
  loop_alive = false;
  run_thread(0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(Deferred, BodyAndReplyTextAreWipedDeliveredOrNot) {
  const std::string marker = "hello-secret-Vb4Tq9";
  backend.hello_take_outcome =
      HelloTakeOk{secret::SecretString(marker), secret::SecretString("token-" + marker), 7};
  const std::string keep =
      R"({"op":"helloKeep","accountId":"a","helloSecret":")" + marker + R"(","refreshToken":"t"})";
  std::vector<std::uint16_t> log;
  log.reserve(8);
  std::size_t dirty = 0;
  std::size_t freed = 0;
  {
    testing::HeapWatch watch({marker});
    // Delivered: a take whose reply carries the secret.
    run_on_lane(path, Lane::kHello, std::make_unique<StatusHeld>(log),
                bytes_of(R"({"op":"helloTake","accountId":"a"})"));
    run_thread(0);
    run_posted();
    // Not delivered: the loop has ended when the reply comes.
    run_on_lane(path, Lane::kHello, std::make_unique<StatusHeld>(log), bytes_of(keep));
    loop_alive = false;
    run_thread(1);
    // Never run: the thread could not start.
    threads_start = false;
    run_on_lane(path, Lane::kHello, std::make_unique<StatusHeld>(log), bytes_of(keep));
    backend.hello_take_outcome = HelloTakeGone{};
    freed = watch.freed();
    dirty = watch.dirty();
  }
  EXPECT_THAT(log, ElementsAre(200, 500));
  EXPECT_GT(freed, 0u);
  EXPECT_EQ(dirty, 0u);
}

// Sees what the page would get instead of the body if it locked since its fetch began.
class LockHeld final : public HeldRequest {
 public:
  explicit LockHeld(std::vector<std::string>& log) : log_(log) {}
  bool set_response(const BridgeResponse& r) override {
    log_.push_back(
        std::string(reinterpret_cast<const char*>(r.if_locked.data()), r.if_locked.size()));
    return true;
  }
  void send_to_blank() override {}
  void complete() override {}

 private:
  std::vector<std::string>& log_;
};

// Only a reply that hands out a secret carries what the page gets instead once it has locked: a
// reply the page knows, without the secret. Every other reply carries nothing, so the bridge
// hands it to the page as it is, whatever the page did meanwhile.
TEST_F(Deferred, OnlyASecretCarriesWhatALockLeaves) {
  const char* take = R"({"op":"take","accountId":"a","verifier":"v"})";
  const char* hello_take = R"({"op":"helloTake","accountId":"a"})";
  struct Row {
    const char* name;
    Lane lane;
    const char* body;
    std::function<void(testing::FakeQuickBackend&)> set;
    const char* if_locked;
  };
  const Row rows[] = {
      {"take, right PIN", Lane::kOwnThread, take,
       [](auto& b) {
         b.tpm_usable = true;
         b.record = {{"a", "t"}};
         b.take = TakeOk{secret::SecretString("s3cret"), std::nullopt, 7, 60};
       },
       R"({"gone":true,"locked":true})"},
      {"take, wrong PIN", Lane::kOwnThread, take,
       [](auto& b) {
         b.tpm_usable = true;
         b.record = {{"a", "t"}};
         b.take = TakeWrong{3};
       },
       ""},
      {"Hello take, answered", Lane::kHello, hello_take,
       [](auto& b) {
         b.hello = true;
         b.can_hello = true;
         b.hello_take_outcome = HelloTakeOk{secret::SecretString("s3cret"), std::nullopt, 7};
       },
       R"({"cancelled":true})"},
      {"Hello take, busy", Lane::kHello, hello_take,
       [](auto& b) {
         b.hello = true;
         b.can_hello = true;
         b.hello_take_outcome = HelloTakeBusy{};
       },
       ""},
      {"peek", Lane::kOwnThread, R"({"op":"peek"})", [](auto&) {}, ""},
      {"forget", Lane::kInOrder, R"({"op":"forget"})", [](auto&) {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.set(backend);
    std::vector<std::string> log;
    threads.clear();
    run_on_lane(path, row.lane, std::make_unique<LockHeld>(log), bytes_of(row.body));
    ASSERT_EQ(threads.size(), 1u);
    run_thread(0);
    run_posted();
    EXPECT_THAT(log, ElementsAre(row.if_locked));
  }
}

// A backend whose Hello keep waits, on its own thread, until the test lets the "user" answer.
// Ops that change what is kept take effect in the order in which the page sent them, one thread at
// a time; the other ops do not wait for them. A lane whose thread cannot start answers 500 and
// stays usable.
TEST_F(Deferred, OpsThatChangeWhatIsKeptRunInTheOrderTheyCame) {
  backend.tpm_usable = true;
  std::vector<std::string> keep_log;
  std::vector<std::string> forget_log;
  std::vector<std::string> peek_log;
  run_on_lane(path, Lane::kInOrder, std::make_unique<Held>(keep_log),
              bytes_of(R"({"op":"keep","accountId":"a","secret":"s","verifier":"v",)"
                       R"("tenantId":"t","refreshToken":"r","restart":true})"));
  run_on_lane(path, Lane::kInOrder, std::make_unique<Held>(forget_log),
              bytes_of(R"({"op":"forget"})"));
  run_on_lane(path, Lane::kOwnThread, std::make_unique<Held>(peek_log),
              bytes_of(R"({"op":"peek"})"));
  ASSERT_EQ(threads.size(), 2u) << "one thread for the lane, one for the peek";
  run_thread(1);
  EXPECT_THAT(backend.calls, ElementsAre("peek_record"));
  run_thread(0);
  EXPECT_THAT(backend.calls,
              ElementsAre("peek_record", "backend_tpm_usable_now", "start_keep", "backend_forget"));
  EXPECT_EQ(read_kept_entry(keeper.entry()), std::nullopt) << "the forget came last";
  run_posted();
  EXPECT_THAT(keep_log, ElementsAre(R"(200 OK {"lasts":"restart"})"));
  EXPECT_THAT(forget_log, ElementsAre(R"(200 OK {})"));
  EXPECT_THAT(peek_log, ElementsAre(R"(200 OK {})"));

  // The lane is idle: the next op starts a thread again; one that cannot start answers 500.
  threads_start = false;
  std::vector<std::string> log;
  run_on_lane(path, Lane::kInOrder, std::make_unique<Held>(log), bytes_of(R"({"op":"forget"})"));
  EXPECT_THAT(log, ElementsAre(R"(500 Refused {"error":"failed"})"));
  threads_start = true;
  run_on_lane(path, Lane::kInOrder, std::make_unique<Held>(log), bytes_of(R"({"op":"forget"})"));
  ASSERT_EQ(threads.size(), 3u);
  run_thread(2);
  run_posted();
  EXPECT_THAT(log, ElementsAre(R"(500 Refused {"error":"failed"})", R"(200 OK {})"));
  EXPECT_EQ(pending.size(), 0u);
}

// A seeded model of the lane against threads that start and finish in any order: after every
// step the tokens that reached the backend are the first ones sent, in their order; in the end
// every token reached it and every request is answered once.
TEST_F(Deferred, TheLaneKeepsTheOrderWhateverTheThreadsDo) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    backend = {};
    threads.clear();
    std::vector<bool> ran;
    std::vector<std::string> log;
    std::vector<std::string> sent;
    int requests = 0;
    const auto step = [&](unsigned what) {
      if (what < 4) {
        const std::string token = "t" + std::to_string(sent.size());
        run_on_lane(path, Lane::kInOrder, std::make_unique<Held>(log),
                    bytes_of(R"({"op":"token","accountId":"a","refreshToken":")" + token + "\"}"));
        sent.push_back("rewrap_token:a:" + token);
        ++requests;
      } else if (what < 6) {
        run_on_lane(path, Lane::kOwnThread, std::make_unique<Held>(log),
                    bytes_of(R"({"op":"peek"})"));
        ++requests;
      } else if (what < 9) {
        ran.resize(threads.size(), false);
        std::vector<std::size_t> waiting;
        for (std::size_t i = 0; i < ran.size(); ++i) {
          if (!ran[i]) waiting.push_back(i);
        }
        if (waiting.empty()) return;
        const std::size_t i = waiting[random() % waiting.size()];
        ran[i] = true;
        run_thread(i);
      } else {
        run_posted();
      }
    };
    const auto check = [&] {
      std::vector<std::string> tokens;
      for (const auto& call : backend.calls) {
        if (call.starts_with("rewrap_token")) tokens.push_back(call);
      }
      ASSERT_LE(tokens.size(), sent.size());
      EXPECT_TRUE(std::equal(tokens.begin(), tokens.end(), sent.begin()));
    };
    for (int i = 0; i < 40 && !HasFailure(); ++i) {
      step(random() % 10);
      check();
    }
    // Everything left runs out.
    for (std::size_t i = 0; i < threads.size(); ++i) {
      if (i >= ran.size() || !ran[i]) run_thread(i);
    }
    run_posted();
    check();
    std::size_t answered_tokens = 0;
    for (const auto& call : backend.calls) answered_tokens += call.starts_with("rewrap_token");
    EXPECT_EQ(answered_tokens, sent.size());
    EXPECT_EQ(log.size(), static_cast<std::size_t>(requests));
    EXPECT_EQ(pending.size(), 0u);
    if (HasFailure()) break;
  }
}

class WaitingBackend final : public QuickBackend {
 public:
  bool backend_tpm_usable_now() override { return false; }
  std::optional<PeekedRecord> peek_record(std::uint64_t) override { return std::nullopt; }
  bool start_keep(Keeper::Turn, KeepJob) override { return true; }
  TakeOutcome take_with_pin(std::string_view, std::string_view, std::optional<std::uint64_t>,
                            std::uint64_t, std::uint64_t) override {
    return TakeGone{};
  }
  TakeOutcome take_token(std::string_view, std::string_view, std::optional<std::uint64_t>,
                         std::uint64_t, std::uint64_t) override {
    return TakeGone{};
  }
  std::uint32_t count_kept_tries(const Keeper::Turn&, std::string_view,
                                 std::uint32_t tries) override {
    return tries;
  }
  void rewrap_token(std::string_view, std::string_view) override {}
  void backend_forget(const Keeper::Turn&, std::optional<std::string_view>) override {}
  bool hello_available() override { return true; }
  bool can_hello_take(std::string_view, std::uint64_t) override { return false; }
  HelloKeepResult hello_keep(std::string_view, std::string_view, std::string_view, std::uint64_t,
                             std::uint64_t) override {
    std::unique_lock lock(mutex);
    prompting = true;
    changed.notify_all();
    changed.wait(lock, [this] { return answered; });
    return HelloKeepResult::kStored;
  }
  HelloTakeOutcome hello_take(std::string_view, std::optional<std::uint64_t>, std::uint64_t,
                              std::uint64_t) override {
    return HelloTakeGone{};
  }
  void hello_forget(std::string_view) override {}

  std::mutex mutex;
  std::condition_variable changed;
  bool prompting = false;
  bool answered = false;
};

// Real detached threads; the main thread is the test itself, and posted work waits in a queue.
struct OnThreads {
  explicit OnThreads(QuickBackend& backend)
      : path{pending,
             [this](std::function<void()> work) {
               std::lock_guard lock(mutex);
               posted.push_back(std::move(work));
               changed.notify_all();
               return true;
             },
             [](std::string_view name, std::move_only_function<void()> body) {
               auto started = thread::start({name}, std::move(body));
               if (started) started->detach();
               return started.has_value();
             },
             [this, &backend] {
               return QuickContext{keeper, [] { return 1000; }, &backend, std::nullopt};
             }} {}

  // Runs the next posted work; false when none came within a minute.
  bool run_next_posted() {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return !posted.empty(); })) {
        return false;
      }
      work = std::move(posted.front());
      posted.pop_front();
    }
    work();
    return true;
  }

  Keeper keeper;
  PendingRequests pending;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> posted;
  DeferredPath path;  // refers to the members above
};

TEST(DeferredOnThreads, AQuickOpIsAnsweredWhileAHelloOpWaitsForTheUser) {
  WaitingBackend backend;
  OnThreads on(backend);
  Keeper& keeper = on.keeper;
  const DeferredPath& path = on.path;
  PendingRequests& pending = on.pending;

  std::vector<std::string> log;
  run_on_lane(path, Lane::kHello, std::make_unique<Held>(log),
              bytes_of(R"({"op":"helloKeep","accountId":"a","helloSecret":"s",)"
                       R"("refreshToken":"t"})"));
  {
    std::unique_lock lock(backend.mutex);
    ASSERT_TRUE(backend.changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return backend.prompting;
    })) << "the Hello op never reached its prompt";
  }
  // The prompt is open on the Hello thread; the main thread answers a keep at once.
  const QuickReply keep =
      handle_quick_request(QuickContext{keeper, [] { return 1000; }, &backend, std::nullopt},
                           R"({"op":"keep","accountId":"a","secret":"s","verifier":"v"})");
  EXPECT_EQ(write_reply(keep).view(), R"({"lasts":"running"})");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(pending.size(), 1u);
  {
    std::lock_guard lock(backend.mutex);
    backend.answered = true;
    backend.changed.notify_all();
  }
  ASSERT_TRUE(on.run_next_posted()) << "the Hello op was never answered";
  EXPECT_THAT(log, ElementsAre(R"(200 OK {"hello":true})"));
  EXPECT_EQ(pending.size(), 0u);
}

// On real threads: ops of the lane sent while others still run are taken in the order they came,
// whether the lane's thread is at work or has just ended.
TEST(DeferredOnThreads, TheInOrderLaneKeepsTheOrderOfArrival) {
  testing::FakeQuickBackend backend;
  OnThreads on(backend);
  constexpr int kCount = 200;
  std::vector<std::string> log;
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    const std::string token = "t" + std::to_string(i);
    run_on_lane(on.path, Lane::kInOrder, std::make_unique<Held>(log),
                bytes_of(R"({"op":"token","accountId":"a","refreshToken":")" + token + "\"}"));
    expected.push_back("rewrap_token:a:" + token);
    if (i % 7 == 0) std::this_thread::yield();
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(on.run_next_posted()) << "a request of the lane was never answered";
  }
  EXPECT_EQ(backend.calls, expected);
  EXPECT_EQ(on.pending.size(), 0u);
}

}  // namespace
}  // namespace pelmoran::quick
