/*
 * Tests handle_session_event against a real PhoneUnlockState and ExtUnlockState over a fake sealed
 * store, with RecordingSink standing in for the tray. The fixture attaches the extension state to
 * a shared phone-unlock state and wraps it, with the sending end of a message channel, into a
 * ProxLink; the receiving end shows what each event forwarded. start_from sets the marks and a
 * held key before an event, and the checks read the marks, the sequence counter, the key, the
 * extension's mark, the channel and the sink's calls. Further tests cover a null link, a dropped
 * receiver, the suspend wait's bound and the session mutex.
 */
#include "shell/session_events.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ext_unlock/phone_unlock.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "random/random.hpp"

namespace pelmoran::shell {
namespace {

using namespace std::chrono_literals;
using K = SessionEventKind;

// One lock_vault call: its delay, and whether a `decided` callback came with it, which the table
// expects only for kSuspend.
struct LockCall {
  std::chrono::nanoseconds delay;
  bool with_notifier;
};

// Decides every suspend lock at once unless told to keep the notifier.
class RecordingSink : public SessionWatchSink {
 public:
  // The call is recorded before anything else, so a call with an empty callback still counts; with
  // `keep` the callback is stored instead of called, leaving a suspend waiting on it.
  void lock_vault(std::chrono::nanoseconds delay, std::function<void()> decided) override {
    calls.push_back({delay, static_cast<bool>(decided)});
    if (!decided) return;
    if (keep) {
      // `kept` is stored before `has_kept` is set, so a thread that sees `has_kept` true finds
      // `kept` ready to call.
      kept = std::move(decided);
      has_kept = true;
    } else {
      decided();
    }
  }
  std::vector<LockCall> calls;
  bool keep = false;
  std::function<void()> kept;
  // Set once `kept` is, for a thread that waits to call it.
  std::atomic<bool> has_kept = false;
};

class SessionEventsTest : public ::testing::Test {
 protected:
  // Ext unlock is enabled, so the extension's session mark can be read back through its slot;
  // `state_` is a plain pointer, while the link's shared pointer keeps the state alive.
  SessionEventsTest() {
    secret_.fill(0x42);
    ext_ = ext_unlock::ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_),
                                             std::nullopt, random_);
    ext_->set_ext_enabled(true);
    auto shared = std::make_shared<ext_unlock::PhoneUnlockState>();
    shared->attach_ext(ext_);
    state_ = shared.get();
    link_.emplace(ext_unlock::ProxLink{std::move(inbox.first), std::move(shared)});
  }

  // A held key (32 bytes of 7) is set each time, so that every case can check whether the event
  // dropped it.
  void start_from(bool vault_locked, bool session_locked) {
    state_->vault_locked = vault_locked;
    state_->session_locked = session_locked;
    ext_->set_ext_session_locked(session_locked);
    state_->held_key.held =
        ext_unlock::HeldKey{secret::SecretBytes(std::vector<std::uint8_t>(32, 7)), 1};
  }

  // The extension's session mark, seen through whether an approval opens its slot.
  bool ext_session_locked() {
    // An approval at time 1'000 is tried; while the session mark is set, the slot reads as not
    // open.
    ext_->open_ext_slot(secret_, 1'000);
    return !ext_->ext_unlock_status(1'000).open;
  }

  SystemRandom random_;
  std::shared_ptr<testing::FakeDisk> disk_ = std::make_shared<testing::FakeDisk>();
  std::array<std::uint8_t, 32> secret_{};
  std::shared_ptr<ext_unlock::ExtUnlockState> ext_;
  std::pair<thread::Sender<ext_unlock::ProxMessage>, thread::Receiver<ext_unlock::ProxMessage>>
      inbox = thread::channel<ext_unlock::ProxMessage>();
  ext_unlock::PhoneUnlockState* state_ = nullptr;
  std::optional<ext_unlock::ProxLink> link_;
  RecordingSink sink_;
};

TEST_F(SessionEventsTest, EachEventChangesWhatItShould) {
  struct Case {
    SessionEvent event;
    bool vault_locked_before, session_locked_before;
    bool vault_locked, session_locked;
    std::uint64_t seq;
    bool key_kept;
    std::optional<std::chrono::nanoseconds> lock_delay;
  };
  // Each row: before, after, seq rise, key kept, sink delay. A kLock from an unlocked start locks
  // both marks, raises seq by 1, drops the key and asks for one lock with the 2 s
  // kSessionLockDelay; kSuspend uses the 600 ms kSuspendLockDelay.
  const Case cases[] = {
      {{K::kLock}, false, false, true, true, 1, false, 2s},
      {{K::kLogoff}, false, false, true, true, 1, false, 2s},
      {{K::kRemoteDisconnect}, false, false, true, true, 1, false, 2s},
      {{K::kConsoleDisconnect}, false, false, true, true, 1, false, 2s},
      {{K::kSuspend}, false, false, true, true, 1, false, 600ms},
      // A lock of a session already taken as locked still counts as a change.
      {{K::kLock}, true, true, true, true, 1, false, 2s},
      // Unlock lifts the session mark only; the vault stays locked until its page says so.
      {{K::kUnlock}, true, true, true, false, 1, true, std::nullopt},
      {{K::kUnlock}, false, true, false, false, 1, true, std::nullopt},
      {{K::kResume}, false, false, false, false, 0, true, std::nullopt},
      {{K::kResume}, true, true, true, true, 0, true, std::nullopt},
      {{K::kOther, 5}, false, false, false, false, 0, true, std::nullopt},
      {{K::kOther, 3}, false, true, false, true, 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.event.kind) << "/" << c.event.code
                                      << " from " << c.session_locked_before);
    start_from(c.vault_locked_before, c.session_locked_before);
    const std::uint64_t seq_before = state_->session_seq;
    sink_.calls.clear();

    handle_session_event(c.event, &*link_, &sink_);

    EXPECT_EQ(state_->vault_locked, c.vault_locked);
    EXPECT_EQ(state_->session_locked, c.session_locked);
    EXPECT_EQ(state_->session_seq - seq_before, c.seq);
    EXPECT_EQ(state_->held_key.held.has_value(), c.key_kept);
    EXPECT_EQ(ext_session_locked(), c.session_locked);
    // Every event is forwarded exactly once, kOther with its code; the empty second receive rules
    // out a duplicate.
    EXPECT_EQ(inbox.second.try_recv(), std::optional<ext_unlock::ProxMessage>(c.event));
    EXPECT_FALSE(inbox.second.try_recv());
    if (c.lock_delay) {
      ASSERT_EQ(sink_.calls.size(), 1u);
      EXPECT_EQ(sink_.calls[0].delay, *c.lock_delay);
      EXPECT_EQ(sink_.calls[0].with_notifier, c.event.kind == K::kSuspend);
    } else {
      EXPECT_TRUE(sink_.calls.empty());
    }
  }
}

// With a null link, only kLock reaches the sink, and the state and the channel stay untouched.
TEST_F(SessionEventsTest, BeforeTheLinkIsSetOnlyTheVaultLockHappens) {
  start_from(false, false);
  for (const SessionEvent e : {SessionEvent{K::kUnlock}, SessionEvent{K::kResume},
                               SessionEvent{K::kOther, 5}, SessionEvent{K::kLock}}) {
    handle_session_event(e, nullptr, &sink_);
  }
  ASSERT_EQ(sink_.calls.size(), 1u);
  EXPECT_EQ(sink_.calls[0].delay, 2s);
  EXPECT_FALSE(state_->vault_locked);
  EXPECT_FALSE(state_->session_locked);
  EXPECT_EQ(state_->session_seq, 0u);
  EXPECT_TRUE(state_->held_key.held);
  EXPECT_FALSE(inbox.second.try_recv());
}

TEST_F(SessionEventsTest, AGoneInboxDoesNotStopTheRest) {
  start_from(false, false);
  { auto gone = std::move(inbox.second); }
  handle_session_event({K::kLock}, &*link_, &sink_);
  EXPECT_TRUE(state_->session_locked);
  EXPECT_FALSE(state_->held_key.held);
  EXPECT_EQ(sink_.calls.size(), 1u);
}

TEST_F(SessionEventsTest, SuspendWaitsForTheLockToBeDecidedWithinItsBound) {
  // Decided later from another thread: the call returns then, long before its bound.
  sink_.keep = true;
  // The thread waits until the callback is stored, then 50 ms more, so handle_session_event is
  // already blocked in its wait when the lock is decided.
  std::jthread decider([&] {
    while (!sink_.has_kept) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    sink_.kept();
  });
  const auto start = std::chrono::steady_clock::now();
  handle_session_event({K::kSuspend}, &*link_, &sink_, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  decider.join();

  // Never decided: the bound ends the wait.
  sink_.kept = nullptr;
  handle_session_event({K::kSuspend}, &*link_, &sink_, 20ms);
  EXPECT_TRUE(sink_.kept);

  // Dropped uncalled (the lock could not be posted): no wait at all, despite a long bound.
  class DroppingSink : public SessionWatchSink {
    void lock_vault(std::chrono::nanoseconds, std::function<void()>) override {}
  } dropping;
  // If a dropped callback did not count as decided, this call would block for the full 60 s bound.
  handle_session_event({K::kSuspend}, &*link_, &dropping, 60s);
}

TEST_F(SessionEventsTest, TheSessionMarkChangesOnlyUnderTheSessionMutex) {
  start_from(false, false);
  std::optional<std::jthread> watch;
  {
    // The handler runs on another thread while this one holds the mutex: `vault_locked` turning
    // true shows it has started, and the 20 ms sleep gives it time to reach the mark.
    std::lock_guard held(state_->session_mutex);
    watch.emplace([&] { handle_session_event({K::kLock}, &*link_, &sink_); });
    while (!state_->vault_locked) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // A reader holding the mutex sees the counter and the mark unchanged together.
    EXPECT_EQ(state_->session_seq, 0u);
    EXPECT_FALSE(state_->session_locked);
  }
  // Resetting joins the thread after the guard is released, so the handler's update under the
  // mutex has finished before the checks.
  watch.reset();
  EXPECT_EQ(state_->session_seq, 1u);
  EXPECT_TRUE(state_->session_locked);
}

// A fresh state starts with both marks locked, so nothing is unlocked before a session event
// arrives.
TEST(PhoneUnlockState, StartsVaultLockedAndSessionLocked) {
  const ext_unlock::PhoneUnlockState state;
  EXPECT_TRUE(state.vault_locked);
  EXPECT_TRUE(state.session_locked);
  EXPECT_EQ(state.session_seq, 0u);
  EXPECT_EQ(state.ext(), nullptr);
  EXPECT_FALSE(state.held_key.held);
  EXPECT_TRUE(state.recent_events.empty());
  EXPECT_FALSE(state.full_unlock_at);
  EXPECT_FALSE(state.policies);
}

}  // namespace
}  // namespace pelmoran::shell
