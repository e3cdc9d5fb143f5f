/*
 * Tests how PhoneUnlockReceiver hands a phone's 32-byte secret to two targets: the held app key in
 * PhoneUnlockState, and the extension slot of an ExtUnlockState that keeps its record through a
 * fake sealed store on a fake disk. Each test starts with the fake clock at 5,000 ms, an unlocked
 * session, and the bridge enabled, unlocked and attached. Counters record the lock and app-note
 * callbacks. Results are read back through the slot's status (generation, ready, open), the held
 * key's bytes, the record text and save counts on disk, and the callback counts.
 */
#include "ext_unlock/phone_unlock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "random/random.hpp"

namespace pelmoran::ext_unlock {
namespace {

// Every byte is set to `fill`, so the held key's contents show which delivery it came from, e.g.
// phone_secret(3) gives 32 bytes of 3.
secret::SecretBytes phone_secret(std::uint8_t fill) {
  secret::SecretBytes s(32);
  std::ranges::fill(s.span(), fill);
  return s;
}

class PhoneUnlockTest : public ::testing::Test {
 protected:
  // The clock reads 5,000 before any delivery, so delivery stamps are known in advance. The bridge
  // and the phone state both start unlocked, because the locked tests below show that a delivery
  // does nothing while either is locked.
  PhoneUnlockTest() {
    clock_.set_monotonic(5'000);
    ext_ = ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_), std::nullopt,
                                 random_);
    ext_->set_ext_enabled(true);
    ext_->set_ext_session_locked(false);
    unlock_->session_locked = false;
    unlock_->attach_ext(ext_);
  }

  // Copies the key while holding the held-key mutex, so the read cannot overlap a delivery that is
  // replacing it. Gives none when no key is held.
  std::optional<std::vector<std::uint8_t>> held() {
    std::lock_guard lock(unlock_->held_key.mutex);
    if (!unlock_->held_key.held) return std::nullopt;
    const auto& key = unlock_->held_key.held->key;
    return std::vector<std::uint8_t>(key.data(), key.data() + key.size());
  }

  SystemRandom random_;
  testing::FakeClock clock_;
  std::shared_ptr<testing::FakeDisk> disk_ = std::make_shared<testing::FakeDisk>();
  std::shared_ptr<ExtUnlockState> ext_;
  std::shared_ptr<PhoneUnlockState> unlock_ = std::make_shared<PhoneUnlockState>();
  int locks_ = 0;
  int app_notes_ = 0;
  // Declared after unlock_, clock_ and both counters, so those are built before the receiver takes
  // them. The two callbacks only count lock requests and app notes.
  PhoneUnlockReceiver receiver_{unlock_, clock_, [this] { ++locks_; }, [this] { ++app_notes_; }};
};

TEST_F(PhoneUnlockTest, ApprovalOpensTheSlotAndHoldsTheKey) {
  receiver_.deliver_phone_unlock(phone_secret(1), /*unlock_app=*/true, /*unlock_extension=*/true);
  // Reads as generation 1, key pair ready, slot open, all at the 5,000 ms the delivery saw.
  EXPECT_EQ(ext_->ext_unlock_status(5'000), (ExtUnlockStatus{1, true, true}));
  EXPECT_EQ(held(), std::vector<std::uint8_t>(32, 1));
  EXPECT_EQ(unlock_->held_key.held->delivered_at_ms, 5'000);
  EXPECT_EQ(app_notes_, 1);
  // The slot was stamped with the same reading of the clock.
  EXPECT_FALSE(ext_->ext_unlock_status(65'000).open);
}

// unlock_extension alone advances the slot but holds no key and sends no app note. unlock_app
// alone holds the key and notes the app, but leaves the generation at 1.
TEST_F(PhoneUnlockTest, EachFlagReachesOnlyItsTarget) {
  receiver_.deliver_phone_unlock(phone_secret(1), /*unlock_app=*/false, /*unlock_extension=*/true);
  EXPECT_FALSE(held());
  EXPECT_EQ(app_notes_, 0);
  receiver_.deliver_phone_unlock(phone_secret(2), /*unlock_app=*/true, /*unlock_extension=*/false);
  EXPECT_EQ(ext_->ext_unlock_status(5'000).generation, 1u);
  EXPECT_EQ(held(), std::vector<std::uint8_t>(32, 2));
  // A second key replaces the first.
  receiver_.deliver_phone_unlock(phone_secret(3), /*unlock_app=*/true, /*unlock_extension=*/false);
  EXPECT_EQ(held(), std::vector<std::uint8_t>(32, 3));
  EXPECT_EQ(app_notes_, 2);
}

// After session_locked is set, the second delivery leaves the slot, the held key (still 1s) and
// the note count as they were.
TEST_F(PhoneUnlockTest, NothingHappensWhileTheSessionIsLocked) {
  receiver_.deliver_phone_unlock(phone_secret(1), true, true);
  unlock_->session_locked = true;
  receiver_.deliver_phone_unlock(phone_secret(2), true, true);
  EXPECT_EQ(ext_->ext_unlock_status(5'000), (ExtUnlockStatus{1, true, true}));
  EXPECT_EQ(held(), std::vector<std::uint8_t>(32, 1));
  EXPECT_EQ(app_notes_, 1);
}

// With the bridge either locked or switched off, the generation stays 0 and no record file is ever
// written.
TEST_F(PhoneUnlockTest, ABridgeSwitchedOffOrLockedNeitherOpensNorAdvances) {
  ext_->set_ext_session_locked(true);
  receiver_.deliver_phone_unlock(phone_secret(1), false, true);
  EXPECT_EQ(ext_->ext_unlock_status(5'000), (ExtUnlockStatus{0, false, false}));
  ext_->set_ext_session_locked(false);
  ext_->set_ext_enabled(false);
  receiver_.deliver_phone_unlock(phone_secret(1), false, true);
  EXPECT_EQ(ext_->ext_unlock_status(5'000), (ExtUnlockStatus{0, false, false}));
  EXPECT_FALSE(disk_->file);
}

// Secret 2 cannot open the record made with secret 1, so a new pair is written and the generation
// reaches 2. The key wrapped under the first pair then unwraps as kBad. Delivering secret 2 a
// second time leaves the record text unchanged.
TEST_F(PhoneUnlockTest, AnotherPairingsSecretMakesANewKeyPair) {
  receiver_.deliver_phone_unlock(phone_secret(1), false, true);
  const std::string k = codec::base64url_encode(std::vector<std::uint8_t>(32, 9));
  const std::string w = *ext_->wrap_extension_key(k);
  const std::string first_record = disk_->text();
  receiver_.deliver_phone_unlock(phone_secret(2), false, true);
  EXPECT_NE(disk_->text(), first_record);
  EXPECT_EQ(ext_->ext_unlock_status(5'000), (ExtUnlockStatus{2, true, true}));
  EXPECT_EQ(ext_->unwrap_extension_key(w, 5'000).error(), ExtUnlockError::kBad);
  // The same secret again opens the record now stored.
  const std::string second_record = disk_->text();
  receiver_.deliver_phone_unlock(phone_secret(2), false, true);
  EXPECT_EQ(disk_->text(), second_record);
}

// The stored record's "pk" and "sk" are unreadable, so the first delivery writes a new record
// whose public key can be read back.
TEST_F(PhoneUnlockTest, ADamagedRecordIsReplaced) {
  disk_->put(R"({"v":1,"pk":"x","sk":"y"})");
  receiver_.deliver_phone_unlock(phone_secret(1), false, true);
  EXPECT_EQ(ext_->ext_unlock_status(5'000), (ExtUnlockStatus{1, true, true}));
  EXPECT_TRUE(ext_record_public_key(disk_->text()));
}

// With every save refused, the approval still moves the generation to 1, but the slot is neither
// ready nor open and no file exists.
TEST_F(PhoneUnlockTest, AnApprovalThatCannotSaveAdvancesWithoutASlot) {
  disk_->refuse_saves = true;
  receiver_.deliver_phone_unlock(phone_secret(1), false, true);
  EXPECT_EQ(ext_->ext_unlock_status(5'000), (ExtUnlockStatus{1, false, false}));
  EXPECT_FALSE(disk_->file);
}

TEST_F(PhoneUnlockTest, AnApprovalWhileTheKeyIsOutOfReachKeepsTheRecord) {
  receiver_.deliver_phone_unlock(phone_secret(1), false, true);
  const std::string k = codec::base64url_encode(std::vector<std::uint8_t>(32, 9));
  const std::string w = *ext_->wrap_extension_key(k);
  // Closing the slot first means that any open slot seen in the loop could only come from the
  // approvals made while the key is unavailable.
  ext_->close_ext_slot();
  const std::string record = disk_->text();
  const int saves = disk_->saves;

  disk_->key_unavailable = true;
  for (const int secret : {1, 2}) {
    SCOPED_TRACE(secret);
    receiver_.deliver_phone_unlock(phone_secret(static_cast<std::uint8_t>(secret)), false, true);
    // The approval counts, but opens nothing; no pair is made, nothing deleted.
    EXPECT_FALSE(ext_->ext_unlock_status(5'000).open);
    EXPECT_TRUE(ext_->ext_unlock_status(5'000).ready);
    EXPECT_EQ(disk_->text(), record);
    EXPECT_EQ(disk_->saves, saves);
    EXPECT_EQ(disk_->clears, 0);
  }
  // The generation started at 1 and each of the two refused approvals added one, giving 3.
  EXPECT_EQ(ext_->ext_unlock_status(5'000).generation, 3u);

  disk_->key_unavailable = false;
  // Once the key is reachable again, secret 1 opens the original record at generation 4, and the
  // key wrapped before the outage unwraps to its 32 bytes of 9.
  receiver_.deliver_phone_unlock(phone_secret(1), false, true);
  EXPECT_EQ(ext_->ext_unlock_status(5'000), (ExtUnlockStatus{4, true, true}));
  const auto key = ext_->unwrap_extension_key(w, 5'000);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::vector<std::uint8_t>(key->data(), key->data() + key->size()),
            std::vector<std::uint8_t>(32, 9));
  EXPECT_EQ(disk_->text(), record);
}

// Cancel clears the held key, closes the slot while keeping its generation and readiness, and
// calls the lock callback exactly once.
TEST_F(PhoneUnlockTest, CancelLocksEverything) {
  unlock_->vault_locked = false;
  EXPECT_FALSE(receiver_.phone_unlock_cancelled());
  receiver_.deliver_phone_unlock(phone_secret(1), true, true);
  receiver_.cancel_phone_unlock();
  EXPECT_TRUE(receiver_.phone_unlock_cancelled());
  EXPECT_FALSE(held());
  EXPECT_EQ(ext_->ext_unlock_status(5'000), (ExtUnlockStatus{1, true, false}));
  EXPECT_EQ(locks_, 1);
}

// With no bridge attached, cancel still drops the held key and asks for the lock.
TEST_F(PhoneUnlockTest, CancelWithoutABridgeStillLocksTheVault) {
  auto alone = std::make_shared<PhoneUnlockState>();
  alone->session_locked = false;
  int locks = 0;
  PhoneUnlockReceiver receiver(
      alone, clock_, [&] { ++locks; }, [] {});
  receiver.deliver_phone_unlock(phone_secret(1), true, true);
  receiver.cancel_phone_unlock();
  EXPECT_FALSE(alone->held_key.held);
  EXPECT_EQ(locks, 1);
}

TEST_F(PhoneUnlockTest, ALockRecordedDuringADeliveryLeavesNothingHeld) {
  // The session watch holds the session lock while it records a Lock; a delivery that started
  // meanwhile waits for it and then finds the session locked.
  std::unique_lock watch(unlock_->session_mutex);
  // The latch only shows that the thread has begun. The 20 ms sleep makes it likely the delivery
  // is already blocked on session_mutex when the Lock is recorded.
  std::latch started(1);
  std::thread delivery([&] {
    started.count_down();
    receiver_.deliver_phone_unlock(phone_secret(1), true, true);
  });
  started.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  unlock_->session_locked = true;
  ext_->set_ext_session_locked(true);
  clear_held_key(unlock_->held_key);
  watch.unlock();
  delivery.join();
  EXPECT_FALSE(held());
  // Generation 0 and no app note show the delivery gave up entirely once it found the session
  // locked.
  EXPECT_EQ(ext_->ext_unlock_status(5'000).generation, 0u);
  EXPECT_EQ(app_notes_, 0);
}

// attach_ext keeps the first bridge it is given. ext() is null until then, and the second attach
// leaves `first` in place.
TEST(PhoneUnlockState, AttachesTheBridgeOnce) {
  SystemRandom random;
  auto disk = std::make_shared<testing::FakeDisk>();
  auto first =
      ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk), std::nullopt, random);
  auto second =
      ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk), std::nullopt, random);
  PhoneUnlockState state;
  EXPECT_EQ(state.ext(), nullptr);
  state.attach_ext(first);
  state.attach_ext(second);
  EXPECT_EQ(state.ext(), first.get());
}

}  // namespace
}  // namespace pelmoran::ext_unlock
