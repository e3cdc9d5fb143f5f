#include "ext_unlock/ext_unlock_state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/codec.hpp"
#include "ext_unlock/bridge_test_fixture.hpp"
#include "fakes/fake_clock.hpp"

namespace pelmoran::ext_unlock {
namespace {

using std::chrono::steady_clock;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using ExtUnlockStateTest = BridgeTest;

TEST_F(ExtUnlockStateTest, StartsLockedDisabledAndClosed) {
  EXPECT_EQ(state_->ext_unlock_status(0), (ExtUnlockStatus{0, false, false}));
  // A public key from the record file is ready as soon as the bridge is enabled.
  auto with_key = ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_),
                                        PublicKey{}, random_);
  EXPECT_FALSE(with_key->ext_unlock_status(0).ready);
  with_key->set_ext_enabled(true);
  EXPECT_TRUE(with_key->ext_unlock_status(0).ready);
}

TEST_F(ExtUnlockStateTest, SlotLastsFromItsOpeningForSixtySeconds) {
  struct Case {
    const char* name;
    std::int64_t opened_at;
    std::int64_t now;
    bool open;
  };
  const Case cases[] = {
      {"at the opening", 1'000'000, 1'000'000, true},
      {"59,999 ms after", 1'000'000, 1'059'999, true},
      {"60,000 ms after", 1'000'000, 1'060'000, false},
      {"a clock earlier than the opening", 1'000'000, 999'999, false},
      // Wrapping subtraction would give 101 here; saturating gives the most negative value.
      {"a difference beyond 64 bits, negative", kMax, kMin + 100, false},
      {"a difference beyond 64 bits, positive", kMin, kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->close_ext_slot();
    approve_at(c.opened_at);
    const std::uint64_t generation = state_->ext_unlock_status(c.opened_at).generation;
    const ExtUnlockStatus status = state_->ext_unlock_status(c.now);
    EXPECT_EQ(status.open, c.open);
    EXPECT_TRUE(status.ready);
    EXPECT_EQ(status.generation, generation);
    // A slot found expired is gone: asking again at its opening time does not bring it back.
    EXPECT_EQ(state_->ext_unlock_status(c.opened_at).open, c.open);
  }
}

TEST_F(ExtUnlockStateTest, SessionLockClosesTheSlotButLeavesGenerationAndReadiness) {
  approve_at(0);
  ASSERT_EQ(state_->ext_unlock_status(1), (ExtUnlockStatus{1, true, true}));
  state_->set_ext_session_locked(true);
  EXPECT_EQ(state_->ext_unlock_status(1), (ExtUnlockStatus{1, true, false}));
  // Unlocking again does not reopen it; only an approval does.
  state_->set_ext_session_locked(false);
  EXPECT_FALSE(state_->ext_unlock_status(1).open);
}

TEST_F(ExtUnlockStateTest, DisablingForgetsTheKeyPairForGood) {
  approve_at(0);
  ASSERT_TRUE(disk_->file);
  state_->set_ext_enabled(false);
  EXPECT_FALSE(disk_->file);
  EXPECT_EQ(state_->ext_unlock_status(1), (ExtUnlockStatus{1, false, false}));
  state_->set_ext_enabled(true);
  EXPECT_FALSE(state_->ext_unlock_status(1).ready);
  EXPECT_FALSE(disk_->file);
}

TEST_F(ExtUnlockStateTest, ForgettingClosesDeletesAndUnreadies) {
  approve_at(0);
  state_->forget_ext_keypair();
  EXPECT_EQ(state_->ext_unlock_status(1), (ExtUnlockStatus{1, false, false}));
  EXPECT_FALSE(disk_->file);
}

TEST_F(ExtUnlockStateTest, EnrollingClosesTheSlotAndKeepsOnlyTheSealedKey) {
  approve_at(0);
  const std::string before = disk_->text();
  state_->enroll_ext_keypair(secret_);
  EXPECT_EQ(state_->ext_unlock_status(1), (ExtUnlockStatus{1, true, false}));
  EXPECT_NE(disk_->text(), before);
  // The next approval opens the new record rather than making another.
  const int saves = disk_->saves;
  state_->open_ext_slot(secret_, 2);
  EXPECT_EQ(disk_->saves, saves);
  EXPECT_EQ(state_->ext_unlock_status(3), (ExtUnlockStatus{2, true, true}));
}

// An enrollment seals with no lock held, between its two steps; the new phone's approval may
// come and go meanwhile, in every order, and so may one of the old phone's that began before it.
// Whatever the order, an open slot holds the pair that a value wrapped now is sealed to, and the
// new phone's next approval opens a value wrapped after the enrollment.
TEST_F(ExtUnlockStateTest, AnApprovalAcrossAnEnrollmentLeavesOnePairInForce) {
  std::array<std::uint8_t, 32> enrolled{};
  enrolled.fill(0x17);
  const std::string k = codec::base64url_encode(std::vector<std::uint8_t>(32, 0x6b));
  // Each step as a letter: the enrollment's begin and finish (e, E), the approval's (a, A).
  const struct {
    std::string_view order;
    bool old_phone;
  } cases[] = {
      {"eEaA", false}, {"eaEA", false}, {"eaAE", false}, {"aeEA", false}, {"aeAE", false},
      {"aAeE", false}, {"aeEA", true},  {"aeAE", true},  {"aAeE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.order) + (c.old_phone ? ", the old phone" : ", the new phone"));
    auto disk = std::make_shared<testing::FakeDisk>();
    auto state = ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk),
                                       std::nullopt, random_);
    state->set_ext_enabled(true);
    state->set_ext_session_locked(false);
    state->open_ext_slot(secret_, 0);  // the old phone's record
    std::optional<ExtUnlockState::Enrollment> enrollment;
    std::optional<ExtUnlockState::SlotOpening> opening;
    for (const char step : c.order) {
      if (step == 'e') enrollment = state->begin_enrollment();
      if (step == 'E') state->finish_enrollment(*enrollment, enrolled);
      if (step == 'a') opening = state->begin_ext_slot(c.old_phone ? secret_ : enrolled, 1);
      if (step == 'A') (void)state->finish_ext_slot(std::move(*opening));
    }
    if (state->ext_unlock_status(2).open) {
      const auto w = state->wrap_extension_key(k);
      ASSERT_TRUE(w);
      EXPECT_TRUE(state->unwrap_extension_key(*w, 2))
          << "the open slot holds another pair than the bridge's public key";
    }
    const auto w = state->wrap_extension_key(k);
    ASSERT_TRUE(w);
    state->open_ext_slot(enrolled, 3);
    const auto key = state->unwrap_extension_key(*w, 3);
    ASSERT_TRUE(key) << "the new phone's approval made another pair";
    EXPECT_EQ(codec::base64url_encode(key->span()), k);
  }
}

TEST_F(ExtUnlockStateTest, EnrollingThatCannotSaveLeavesNoKey) {
  state_->set_ext_enabled(true);
  disk_->put("old");
  disk_->refuse_saves = true;
  state_->enroll_ext_keypair(secret_);
  EXPECT_FALSE(disk_->file);
  EXPECT_FALSE(state_->ext_unlock_status(0).ready);
}

using testing::SteppedClock;

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The timer sleeps an hour at a time while no slot is open: the approval wakes it, and it closes
// the slot at its end by the clock, with no one asking; a stop ends it in its sleep.
TEST_F(ExtUnlockStateTest, TheSlotTimerClosesTheSlotAtItsEndWithoutBeingAsked) {
  SteppedClock clock;
  clock.set(59'990);
  std::jthread timer(
      [&](std::stop_token stop) { state_->keep_slot_expiry(clock, stop, std::chrono::hours(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  approve_at(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(state_->ext_unlock_status(59'999).open) << "closed before its end";
  clock.set(60'000);
  // Gone for good: a status at an earlier time finds no slot, and the generation stands.
  EXPECT_TRUE(eventually([&] { return !state_->ext_unlock_status(0).open; }));
  EXPECT_EQ(state_->ext_unlock_status(0), (ExtUnlockStatus{1, true, false}));
  EXPECT_EQ(state_->unwrap_extension_key("", 0).error(), ExtUnlockError::kClosed);

  // A clock that went back past the opening closes it too.
  clock.set(5'000);
  approve_at(10'000);
  EXPECT_TRUE(eventually([&] { return !state_->ext_unlock_status(10'000).open; }));
}

// The timer's own sleep does not count a suspend; the slot's clock does. A slot opened at 0 with
// the whole minute ahead, then a clock that jumps past its end without any wake: it goes all the
// same, long before the timer's sleep of a minute would end.
TEST_F(ExtUnlockStateTest, ASlotWhoseMinuteEndsInASuspendGoesSoonAfterTheResume) {
  SteppedClock clock;
  std::jthread timer(
      [&](std::stop_token stop) { state_->keep_slot_expiry(clock, stop, std::chrono::hours(1)); });
  approve_at(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(state_->ext_unlock_status(0).open);
  clock.set(10 * kSlotLifetimeMs);
  EXPECT_TRUE(eventually([&] { return !state_->ext_unlock_status(0).open; }));
}

TEST_F(ExtUnlockStateTest, WaitReturnsAtOnceForAnOlderGeneration) {
  approve_at(0);
  const auto start = steady_clock::now();
  EXPECT_EQ(state_->wait_ext_change(0), 1u);
  EXPECT_LT(steady_clock::now() - start, kLongestWait);
}

TEST_F(ExtUnlockStateTest, WaitReturnsWhenAnApprovalAdvancesTheGeneration) {
  state_->set_ext_enabled(true);
  state_->set_ext_session_locked(false);
  std::atomic<bool> returned = false;
  auto waiter = std::async(std::launch::async, [&] {
    const auto generation = state_->wait_ext_change(0);
    returned = true;
    return generation;
  });
  // Closing, enrolling and locking wake nobody; the waiter is still there afterwards.
  state_->close_ext_slot();
  state_->enroll_ext_keypair(secret_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  state_->open_ext_slot(secret_, 0);
  EXPECT_EQ(waiter.get(), 1u);
}

TEST_F(ExtUnlockStateTest, WaitGivesUpAfterTwentyFiveSecondsWithTheCurrentGeneration) {
  approve_at(0);
  const auto start = steady_clock::now();
  auto waiter = std::async(std::launch::async, [&] { return state_->wait_ext_change(1); });
  // A locking session event during the wait closes the slot but does not end the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  state_->set_ext_session_locked(true);
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(waiter.get(), 1u);
  EXPECT_GE(steady_clock::now() - start, kLongestWait);
  EXPECT_FALSE(state_->ext_unlock_status(0).open);
}

TEST_F(ExtUnlockStateTest, NearNeedsAnUnlockedSessionAndAProbe) {
  EXPECT_FALSE(state_->phone_near_for_extension());
  state_->set_ext_session_locked(false);
  EXPECT_FALSE(state_->phone_near_for_extension());  // no probe yet
  state_->install_near_probe(NearProbe());           // empty: installs nothing
  int asked = 0;
  state_->install_near_probe([&] {
    ++asked;
    return true;
  });
  state_->install_near_probe([] { return false; });  // dropped: one is installed
  EXPECT_TRUE(state_->phone_near_for_extension());
  EXPECT_EQ(asked, 1);
  state_->set_ext_session_locked(true);
  EXPECT_FALSE(state_->phone_near_for_extension());
  EXPECT_EQ(asked, 1);
}

TEST_F(ExtUnlockStateTest, TheProbeIsAskedWithoutTheStateLocked) {
  state_->set_ext_session_locked(false);
  // A probe that goes back into the state would deadlock if the mutex were still held.
  state_->install_near_probe([this] { return state_->ext_unlock_status(0).generation == 0; });
  EXPECT_TRUE(state_->phone_near_for_extension());
}

TEST_F(ExtUnlockStateTest, StartReadsThePublicKeyOfTheStoredRecord) {
  const auto made = make_sealed_key_pair(secret_, random_);
  ASSERT_TRUE(made);
  const std::string valid(made->record.view());
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool ready;
    bool kept;
  };
  const Case cases[] = {
      {"a valid record", valid, true, true},
      {"no file", std::nullopt, false, false},
      {"another version", R"({"v":2,"pk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","sk":""})",
       false, false},
      {"a public key of 31 bytes",
       R"({"v":1,"pk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","sk":""})", false, false},
      {"not a record", "junk", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<testing::FakeDisk>();
    if (c.file) disk->put(*c.file);
    auto state = ExtUnlockState::build_from_record(std::make_unique<testing::FakeSealedStore>(disk),
                                                   random_);
    // Building reads nothing: the thread that builds it must not wait on the user's key service.
    EXPECT_EQ(disk->loads, 0);
    state->set_ext_enabled(true);
    EXPECT_EQ(state->retry_unread_record(0), std::nullopt);
    EXPECT_EQ(state->ext_unlock_status(0).ready, c.ready);
    EXPECT_EQ(disk->file.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(disk->text(), *c.file);
    }
    EXPECT_EQ(disk->saves, 0);
  }
}

TEST_F(ExtUnlockStateTest, ARecordBehindAnUnavailableKeyIsKeptAndReadOnceTheKeyIsBack) {
  const auto made = make_sealed_key_pair(secret_, random_);
  ASSERT_TRUE(made);
  disk_->put(made->record.view());
  disk_->key_unavailable = true;
  auto state =
      ExtUnlockState::build_from_record(std::make_unique<testing::FakeSealedStore>(disk_), random_);
  state->set_ext_enabled(true);
  // The first read, with the key out of reach: the next one is due in 30 s.
  EXPECT_EQ(state->retry_unread_record(1'000), kRecordRetryMs);
  EXPECT_FALSE(state->ext_unlock_status(0).ready);
  EXPECT_EQ(disk_->clears, 0);

  disk_->key_unavailable = false;
  EXPECT_EQ(state->retry_unread_record(30'999), 1);
  EXPECT_FALSE(state->ext_unlock_status(0).ready);
  state->retry_unread_record(31'000);
  EXPECT_TRUE(state->ext_unlock_status(0).ready);
  EXPECT_EQ(disk_->text(), made->record.view());

  // Out of reach again at a retry: still kept, and tried again 30 s later.
  disk_->put("junk");
  disk_->key_unavailable = true;
  auto later =
      ExtUnlockState::build_from_record(std::make_unique<testing::FakeSealedStore>(disk_), random_);
  later->retry_unread_record(0);
  later->retry_unread_record(30'000);
  EXPECT_EQ(disk_->text(), "junk");
  disk_->key_unavailable = false;
  later->retry_unread_record(59'999);
  EXPECT_TRUE(disk_->file);
  // What finally reads is judged as at start: no valid public key, so it goes.
  later->retry_unread_record(60'000);
  EXPECT_FALSE(disk_->file);
  EXPECT_FALSE(later->ext_unlock_status(0).ready);
}

// An approval made while the record's read is under way: one that also finds the user's key out
// of reach changes nothing on disk, so the retries go on until the key is back; one that reads the
// record settles it. The loop is the reader thread's, which ends when no next read is due.
TEST_F(ExtUnlockStateTest, AnApprovalDuringTheReadEndsTheRetriesOnlyIfItReadTheRecord) {
  const auto made = make_sealed_key_pair(secret_, random_);
  ASSERT_TRUE(made);
  const struct {
    const char* name;
    bool key_during_approval;
    int loads;  // the reads, both the approval's and the retries'
  } cases[] = {
      {"the approval finds the key out of reach", false, 3},
      {"the approval reads the record", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<testing::FakeDisk>();
    disk->put(made->record.view());
    disk->key_unavailable = true;
    auto state = ExtUnlockState::build_from_record(std::make_unique<testing::FakeSealedStore>(disk),
                                                   random_);
    state->set_ext_enabled(true);
    state->set_ext_session_locked(false);
    disk->during_load = [&] {
      disk->key_unavailable = !c.key_during_approval;
      EXPECT_EQ(state->finish_ext_slot(*state->begin_ext_slot(secret_, 0)), c.key_during_approval);
      disk->key_unavailable = true;
    };
    std::int64_t now = 0;
    auto due = state->retry_unread_record(now);
    // The key comes back after the read that found it out of reach.
    disk->key_unavailable = false;
    while (due && now < 10 * kRecordRetryMs) {
      now += *due;
      due = state->retry_unread_record(now);
    }
    EXPECT_EQ(due, std::nullopt) << "still reading after ten retry periods";
    EXPECT_TRUE(state->ext_unlock_status(now).ready);
    EXPECT_EQ(disk->text(), made->record.view());
    EXPECT_EQ(disk->loads, c.loads);
  }
}

TEST_F(ExtUnlockStateTest, ForgettingOrEnrollingEndsTheRetries) {
  for (const bool enroll : {false, true}) {
    SCOPED_TRACE(enroll ? "enroll" : "forget");
    disk_->put("stored before");
    disk_->key_unavailable = true;
    auto state = ExtUnlockState::build_from_record(
        std::make_unique<testing::FakeSealedStore>(disk_), random_);
    disk_->key_unavailable = false;
    if (enroll) {
      state->enroll_ext_keypair(secret_);
    } else {
      state->forget_ext_keypair();
    }
    const std::string after = disk_->text();
    const int clears = disk_->clears;
    state->retry_unread_record(0);
    state->retry_unread_record(30'000);
    // Nothing is read again, so nothing is judged and deleted.
    EXPECT_EQ(disk_->text(), after);
    EXPECT_EQ(disk_->clears, clears);
  }
}

// The read may wait on the user's key service for as long as that takes; whoever asks the state
// meanwhile (the main thread, the session watch) must not wait with it, and what the read brings
// back must not undo a change made meanwhile.
TEST_F(ExtUnlockStateTest, TheRecordIsReadWithoutTheMutexAndAStaleReadIsDropped) {
  const auto made = make_sealed_key_pair(secret_, random_);
  ASSERT_TRUE(made);
  for (const bool enroll : {false, true}) {
    SCOPED_TRACE(enroll ? "enrolled meanwhile" : "forgotten meanwhile");
    disk_->put(made->record.view());
    auto state = ExtUnlockState::build_from_record(
        std::make_unique<testing::FakeSealedStore>(disk_), random_);
    state->set_ext_enabled(true);
    state->set_ext_session_locked(false);
    auto done = std::make_shared<std::promise<void>>();
    const std::shared_future<void> finished = done->get_future().share();
    disk_->during_load = [state, done, finished, enroll, secret = secret_] {
      // Detached: were the mutex held, it could only finish after the read.
      std::thread([state, done, enroll, secret] {
        if (enroll) {
          state->enroll_ext_keypair(secret);
        } else {
          state->forget_ext_keypair();
        }
        done->set_value();
      }).detach();
      EXPECT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready)
          << "the state's mutex is held through the read";
    };
    (void)state->retry_unread_record(0);
    finished.wait();
    if (!enroll) {
      EXPECT_FALSE(state->ext_unlock_status(0).ready) << "the forgotten key came back";
      EXPECT_FALSE(disk_->file);
      continue;
    }
    // The public key is the new pair's, not the one the read found: a value wrapped now opens
    // under the pair that an approval recovers.
    ASSERT_NE(disk_->text(), made->record.view());
    const std::string k = codec::base64url_encode(std::vector<std::uint8_t>(32, 0x6b));
    const auto w = state->wrap_extension_key(k);
    ASSERT_TRUE(w);
    state->open_ext_slot(secret_, 0);
    const auto key = state->unwrap_extension_key(*w, 0);
    ASSERT_TRUE(key);
    EXPECT_EQ(codec::base64url_encode(key->span()), k);
  }
}

}  // namespace
}  // namespace pelmoran::ext_unlock
