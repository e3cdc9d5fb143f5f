// Whole Phone-nearby scenarios: the proximity core driven event by event, as the phone-nearby
// thread drives it, against the simulated phone, with fake PC hooks, a clock moved by hand and the
// real extension bridge behind the phone-unlock receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>

#include "ext_unlock/phone_unlock.hpp"
#include "fakes/fake_prox_hooks.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "phone/pairing_confirm.hpp"
#include "phone/simulated_phone.hpp"
#include "proximity/ble_dispatch.hpp"
#include "proximity/events.hpp"
#include "proximity/state.hpp"

namespace pelmoran::proximity {
namespace {

using pelmoran::testing::ByteVec;
using pelmoran::testing::FakeProxClock;
using pelmoran::testing::FakeProxHooks;
using pelmoran::testing::PhoneProbe;
using pelmoran::testing::SimulatedPhone;
using shell::SessionEventKind;

constexpr ClientId kPhone = 0x1001;
constexpr std::size_t kPdu = 185;

codec::Uuid account() { return *codec::parse_uuid("8f14e45f-ceea-467f-a0e6-3f2c1d0b9a87"); }

// A phone-nearby PC with one simulated phone in reach.
class Scenario {
 public:
  explicit Scenario(std::size_t phone_pdu = kPdu) : phone_pdu_(phone_pdu) {
    ext_ = ext_unlock::ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_),
                                             std::nullopt, random_);
    ext_->set_ext_enabled(true);
    ext_->set_ext_session_locked(false);
    unlock_->attach_ext(ext_);
    unlock_->session_locked = false;
    unlock_->vault_locked = false;  // the page reported itself unlocked
    auto clock = std::make_unique<FakeProxClock>();
    auto receiver = std::make_unique<ext_unlock::PhoneUnlockReceiver>(
        unlock_, *clock, [this] { ++vault_locks; }, [this] { ++page_notes; });
    auto hooks = f.take(std::move(receiver), std::move(clock));
    s = new_proximity_state(std::move(hooks), random_, std::nullopt, true, true, false);
    s.policies = ProxPolicies{10, true, true};
    apply_detector_config(s);
  }

  // The phone's indications, put back together into messages. With `link_mtu` set, the platform
  // cuts each one to the phone's link as BlueZ does, counting the chunks it cut, and the last
  // chunk of every message is confirmed.
  std::vector<ByteVec> to_phone(ClientId client = kPhone) {
    std::vector<ByteVec> messages;
    for (auto& [to, bytes] : f.ble->take()) {
      if (to != client) {
        others.emplace_back(to, std::move(bytes));
        continue;
      }
      EXPECT_LE(bytes.size(), std::max<std::size_t>(s.max_pdu - 3, 2));
      ByteVec cut = bytes;
      if (link_mtu != 0 && cut.size() > link_mtu - 3u) {
        cut.resize(link_mtu - 3u);
        ++cut_chunks;
      }
      if (link_mtu != 0 && bytes[0] == kChunkLast) on_indication_confirmed(s, to, bytes);
      if (auto m = phone.receive_indication(cut)) messages.push_back(std::move(*m));
    }
    return messages;
  }

  // `mtu`: what the platform tells of the writer's link with each write (0: nothing).
  void from_phone(std::span<const std::uint8_t> payload, ClientId client = kPhone,
                  std::uint64_t mtu = 0) {
    for (const auto& write : SimulatedPhone::chunk(payload, phone_pdu_)) {
      on_client_write(s, client, write, mtu);
    }
  }

  // What "proxPairStart" leaves behind: a pending attempt, advertised for with the hint 0.
  void start_pairing() {
    s.pending_pairing = PendingPairing{
        new_pairing_attempt("Desk PC", account(), now_ms(s), random_), std::nullopt, std::nullopt};
    apply_detector_config(s);
  }

  // Pairs through the link as the prox ops and the thread do it, and keeps the phone subscribed.
  void pair() {
    start_pairing();
    on_client_subscribed(s, kPhone, phone_pdu_);
    auto handoff = phone.scan_link(pairing_link_payload(s.pending_pairing->attempt).span());
    ASSERT_TRUE(handoff.has_value());
    from_phone(*handoff);
    auto reply = to_phone();
    ASSERT_EQ(reply.size(), 1u);
    auto code = phone.accept_pc_handoff(reply[0]);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, s.pending_pairing->code.value_or(""));
    from_phone(phone.sealed_payload());
    ASSERT_TRUE(s.pending_pairing->phone_payload.has_value());
    confirm();
    // The next tick sends the first session hello.
    f.clock->advance(1'000);
    on_tick(s, f.clock->idle);
  }

  // The confirm op's work, done here with the protocol's own pieces.
  void confirm() {
    auto pending = std::move(*s.pending_pairing);
    s.pending_pairing.reset();
    auto confirmed = testing::confirm_pending_pairing(pending, random_);
    ASSERT_TRUE(confirmed.has_value());
    vault_key = std::move(confirmed->vault_key);
    ASSERT_TRUE(f.store->save(confirmed->record, ++s.pairing_version));
    send_message(s, confirmed->answer);
    auto answer = to_phone();
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_TRUE(phone.accept_pc_payload(answer[0]).has_value());
    s.pairing = std::move(confirmed->record);
    set_session_state(s, Idle{}, now_ms(s));
    drop_pairing_attempt(pending.attempt);
    apply_detector_config(s);
  }

  // Answers the PC's hello and takes its confirmation and first probe.
  std::optional<PhoneProbe> answer_hello() {
    auto hello = to_phone();
    EXPECT_EQ(hello.size(), 1u);
    if (hello.size() != 1) return std::nullopt;
    auto answer = phone.answer_session_hello(hello[0]);
    EXPECT_TRUE(answer.has_value());
    from_phone(*answer);
    auto replies = to_phone();
    EXPECT_EQ(replies.size(), 2u);  // 0x12 and the first probe
    if (replies.size() != 2) return std::nullopt;
    EXPECT_TRUE(phone.accept_pc_confirmation(replies[0]).has_value());
    auto probe = phone.open_probe(replies[1]);
    EXPECT_TRUE(probe.has_value());
    return probe.has_value() ? std::optional(*probe) : std::nullopt;
  }

  void reply(const PhoneProbe& probe, std::int8_t rssi) {
    from_phone(phone.probe_reply(probe, rssi, 0));
  }

  // One second passes; the probe that the tick sends, if any, comes back.
  std::optional<PhoneProbe> tick() {
    f.clock->advance(1'000);
    on_tick(s, f.clock->idle);
    if (!is_established(s)) return std::nullopt;  // a hello stays queued for the phone
    std::optional<PhoneProbe> probe;
    for (auto& m : to_phone()) {
      auto p = phone.open_probe(m);
      if (p) probe = *p;
    }
    return probe;
  }

  // The phone falls silent until the 10 s timeout locks the PC.
  void go_away() {
    for (int i = 0; i < 10; ++i) tick();
  }

  // The phone answers again until the PC asks it to unlock; the request's frame.
  std::optional<ByteVec> come_back() {
    for (int i = 0; i < 12; ++i) {
      if (auto p = tick()) {
        reply(*p, -50);
        for (auto& next : to_phone()) return next;
      }
    }
    return std::nullopt;
  }

  // Seconds in which the phone answers every probe with `rssi`.
  void near_for(int seconds, std::int8_t rssi = -50) {
    for (int i = 0; i < seconds; ++i) {
      if (auto p = tick()) reply(*p, rssi);
    }
  }

  void session_event(SessionEventKind kind) {
    // The session watch updates the shared state before Phone nearby hears of the event.
    if (kind == SessionEventKind::kUnlock) unlock_->session_locked = false;
    if (kind == SessionEventKind::kLock) {
      unlock_->session_locked = true;
      unlock_->vault_locked = true;
      ext_unlock::clear_held_key(unlock_->held_key);
    }
    on_session_event(s, kind, std::nullopt);
  }

  std::optional<std::vector<std::uint8_t>> held_key() {
    std::lock_guard lock(unlock_->held_key.mutex);
    if (!unlock_->held_key.held) return std::nullopt;
    const auto& k = unlock_->held_key.held->key;
    return std::vector<std::uint8_t>(k.data(), k.data() + k.size());
  }
  std::vector<std::uint8_t> expected_key() const {
    return std::vector<std::uint8_t>(vault_key.data(), vault_key.data() + 32);
  }

  // The phone leaves and locks the PC, the user unlocks the desktop and the phone comes back: the
  // PC's unlock request.
  std::optional<ByteVec> away_and_back() {
    establish_near();
    go_away();
    session_event(SessionEventKind::kUnlock);
    return come_back();
  }

  // The phone answers `request` with its grant.
  void grant(const ByteVec& request) {
    auto frame = phone.grant_unlock(request);
    ASSERT_TRUE(frame.has_value());
    from_phone(*frame);
  }

  void expect_nothing_unlocked() {
    EXPECT_FALSE(held_key());
    EXPECT_FALSE(ext_->ext_unlock_status(now_ms(s)).open);
    EXPECT_EQ(page_notes, 0);
  }

  // Paired, subscribed and near: two good readings after the session came up.
  void establish_near() {
    pair();
    auto probe = answer_hello();
    ASSERT_TRUE(probe.has_value());
    reply(*probe, -50);
    near_for(5);
    ASSERT_EQ(s.detector.mode(), DetectorMode::kNear);
  }

  SystemRandom random_;
  std::shared_ptr<testing::FakeDisk> disk_ = std::make_shared<testing::FakeDisk>();
  std::shared_ptr<ext_unlock::ExtUnlockState> ext_;
  std::shared_ptr<ext_unlock::PhoneUnlockState> unlock_ =
      std::make_shared<ext_unlock::PhoneUnlockState>();
  int vault_locks = 0;
  int page_notes = 0;
  FakeProxHooks f;
  ProximityState s;
  SystemRandom phone_random_;
  SimulatedPhone phone{phone_random_, "Pixel of Ada"};
  secret::SecretBytes vault_key;
  std::vector<std::pair<ClientId, ByteVec>> others;
  std::uint16_t link_mtu = 0;
  int cut_chunks = 0;

 private:
  std::size_t phone_pdu_;
};

TEST(PhoneNearbyScenario, PairingOverTheLinkThenASession) {
  Scenario sc;
  sc.start_pairing();
  // Advertised for the phone with the hint 0, with no pairing yet.
  ASSERT_FALSE(sc.f.ble->starts.empty());
  EXPECT_EQ(sc.f.ble->starts.back(), AdvertisingHint{});
  EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kOff);

  on_client_subscribed(sc.s, kPhone, kPdu);
  EXPECT_TRUE(sc.f.ble->take().empty());  // no session hello during a pairing
  auto handoff = sc.phone.scan_link(pairing_link_payload(sc.s.pending_pairing->attempt).span());
  sc.from_phone(*handoff);
  auto reply = sc.to_phone();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(sc.phone.accept_pc_handoff(reply[0]).value_or(""), *sc.s.pending_pairing->code);
  const auto payload = sc.phone.sealed_payload();
  sc.from_phone(payload);
  sc.from_phone(ByteVec{0x01, 0x02});  // a third message is ignored
  EXPECT_EQ(*sc.s.pending_pairing->phone_payload, payload);

  sc.confirm();
  EXPECT_EQ(sc.s.pairing->phone_name, "Pixel of Ada");
  EXPECT_EQ(sc.s.pairing->pairing_id, sc.phone.pairing_id());
  // The next tick starts the session with the paired phone, advertising the rotating hint.
  sc.f.clock->advance(1'000);
  on_tick(sc.s, sc.f.clock->idle);
  EXPECT_NE(sc.f.ble->starts.back(), AdvertisingHint{});
  auto probe = sc.answer_hello();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->sequence, 1u);
  EXPECT_TRUE(is_established(sc.s));
  EXPECT_EQ(sc.s.verified_clients, std::vector<ClientId>{kPhone});
}

TEST(PhoneNearbyScenario, AHandoffThatIsNotAFrame0x20EndsThePairing) {
  Scenario sc;
  sc.start_pairing();
  on_client_subscribed(sc.s, kPhone, kPdu);
  sc.from_phone(ByteVec(49, 0x21));
  EXPECT_FALSE(sc.s.pending_pairing);
  EXPECT_EQ(sc.s.pairing_end_reason, "hello");
  EXPECT_EQ(sc.f.ble->stops, 1);  // nothing left to advertise for
}

TEST(PhoneNearbyScenario, ProbesFeedTheDetectorAndTheBaseline) {
  Scenario sc;
  sc.pair();
  auto probe = sc.answer_hello();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kArming);
  sc.reply(*probe, -52);
  EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kArming);
  EXPECT_FALSE(sc.s.keep_awake_applied);

  // The next probe comes 5 s later. A reply without an RSSI still shows the phone: without a
  // baseline it is the second good reading, so the phone is near and the PC kept awake; but it
  // stays out of the baseline samples.
  int ticks = 0;
  std::optional<PhoneProbe> second;
  while (!second && ticks < 10) {
    second = sc.tick();
    ++ticks;
  }
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(second->sequence, 2u);
  sc.reply(*second, 127);
  EXPECT_EQ(sc.s.baseline_samples, std::vector<std::int8_t>{-52});
  EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kNear);
  EXPECT_EQ(sc.f.keep_awake->calls.back(), true);
  EXPECT_TRUE(sc.s.keep_awake_applied);
  // A second reply to an answered probe counts for nothing.
  sc.reply(*probe, -50);
  EXPECT_EQ(sc.s.baseline_samples.size(), 1u);
  auto third = sc.tick();
  for (int i = 0; i < 4 && !third; ++i) third = sc.tick();
  ASSERT_TRUE(third.has_value());
  sc.reply(*third, -51);

  // Twelve samples in mode Near take the baseline by themselves: the fourth lowest.
  const std::int8_t rssi[] = {-60, -70, -65, -58, -66, -62, -64, -61, -63, -59};
  for (const std::int8_t r : rssi) {
    std::optional<PhoneProbe> p;
    for (int i = 0; i < 5 && !p; ++i) p = sc.tick();
    ASSERT_TRUE(p.has_value());
    sc.reply(*p, r);
  }
  ASSERT_EQ(sc.s.baseline_samples.size(), 12u);
  ASSERT_TRUE(sc.s.pending_settings.has_value());
  EXPECT_EQ(sc.s.pending_settings->baseline_dbm, -64);
  EXPECT_EQ(sc.s.pending_settings->pairing_id, pairing_id_hex(sc.s.pairing->pairing_id));
  // The pairing is saved once the caller released the proximity lock, under the version that
  // the baseline took, which no save can write twice.
  EXPECT_FALSE(sc.f.store->stored->baseline_dbm);
  ASSERT_TRUE(sc.s.deferred_pairing_save.has_value());
  const auto& deferred = *sc.s.deferred_pairing_save;
  EXPECT_EQ(deferred.record.baseline_dbm, -64);
  EXPECT_EQ(deferred.version, sc.s.pairing_version);
  ASSERT_TRUE(sc.f.store->save(deferred.record, deferred.version));
  EXPECT_EQ(sc.f.store->stored->baseline_dbm, -64);
  EXPECT_FALSE(sc.f.store->save(deferred.record, deferred.version));
  const auto status = status_snapshot(sc.s);
  EXPECT_TRUE(status.session_established);
  EXPECT_EQ(status.phone_name, "Pixel of Ada");
}

TEST(PhoneNearbyScenario, GoingAwayLocksThePcAndComingBackUnlocksVaultAndExtension) {
  Scenario sc;
  sc.establish_near();
  ASSERT_TRUE(sc.s.keep_awake_applied);
  sc.f.keep_awake->calls.clear();

  // The phone falls silent: after the 10 s policy timeout the PC locks.
  sc.go_away();
  EXPECT_EQ(sc.f.pc_lock->locks, 1);
  EXPECT_EQ(sc.f.keep_awake->calls, std::vector<bool>{false});
  EXPECT_EQ(sc.vault_locks, 1);
  EXPECT_TRUE(sc.unlock_->vault_locked);
  EXPECT_EQ(sc.f.events->pushed, std::vector<std::string>{"pc_locked_phone_away"});
  EXPECT_EQ(sc.f.events->logged, std::vector<std::string>{"pc_locked_phone_away"});
  EXPECT_TRUE(sc.s.locked_by_away);
  EXPECT_TRUE(sc.s.extension_unlock_wanted);
  EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kAway);

  // The PC's session locks; the user comes back and unlocks it before the phone is seen again.
  sc.session_event(SessionEventKind::kLock);
  sc.session_event(SessionEventKind::kUnlock);
  ASSERT_TRUE(sc.s.unlock_wish.has_value());
  EXPECT_FALSE(sc.held_key());

  // The phone answers again: near after two readings, and the PC asks it to unlock.
  const auto request = sc.come_back();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(sc.s.pending_unlock.has_value());
  auto grant = sc.phone.grant_unlock(*request);
  ASSERT_TRUE(grant.has_value());
  sc.from_phone(*grant);

  EXPECT_EQ(sc.held_key(), sc.expected_key());
  EXPECT_EQ(sc.page_notes, 1);
  EXPECT_TRUE(sc.ext_->ext_unlock_status(now_ms(sc.s)).open);
  EXPECT_EQ(sc.f.events->logged.back(), "vault_unlocked_by_phone");
  EXPECT_FALSE(sc.s.locked_by_away);
  EXPECT_FALSE(sc.s.extension_unlock_wanted);
  EXPECT_FALSE(sc.s.pending_unlock);
}

// Only a slot that opened is an unlock of the extension: with the user's key out of reach (a
// locked keyring) or the bridge switched off, the grant opens nothing, writes no journal entry
// and leaves the extension's wish as a refused grant does.
TEST(PhoneNearbyScenario, OnlyTheExtensionWhenTheUserKeepsTheVaultForItself) {
  struct Case {
    const char* name;
    bool key_unavailable;
    bool bridge_off;
    bool opens;
  };
  for (const Case c :
       {Case{"key there", false, false, true}, Case{"key unavailable", true, false, false},
        Case{"bridge off", false, true, false}}) {
    SCOPED_TRACE(c.name);
    Scenario sc;
    sc.s.unlock_app = false;
    sc.establish_near();
    sc.go_away();
    ASSERT_EQ(sc.f.pc_lock->locks, 1);
    sc.session_event(SessionEventKind::kUnlock);
    ASSERT_TRUE(sc.s.unlock_wish.has_value());
    const auto request = sc.come_back();
    ASSERT_TRUE(request.has_value());
    auto grant = sc.phone.grant_unlock(*request);
    ASSERT_TRUE(grant.has_value());
    sc.disk_->key_unavailable = c.key_unavailable;
    if (c.bridge_off) sc.ext_->set_ext_enabled(false);
    const auto logged_before = sc.f.events->logged;
    sc.from_phone(*grant);
    EXPECT_FALSE(sc.held_key());
    EXPECT_EQ(sc.page_notes, 0);
    EXPECT_EQ(sc.ext_->ext_unlock_status(now_ms(sc.s)).open, c.opens);
    auto expected_log = logged_before;
    if (c.opens) expected_log.emplace_back("extension_unlocked_by_phone");
    EXPECT_EQ(sc.f.events->logged, expected_log);
    // The request is answered either way; the wish is spent only by the slot that opened.
    EXPECT_FALSE(sc.s.pending_unlock);
    EXPECT_EQ(sc.s.extension_unlock_wanted, !c.opens);
  }
}

TEST(PhoneNearbyScenario, AGrantWithAWrongShareUnlocksNothing) {
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked);
    Scenario sc;
    sc.establish_near();
    // A record from before the check existed carries none, and its grants stay unchecked.
    if (!checked) sc.s.pairing->vault_check.reset();
    sc.go_away();
    sc.session_event(SessionEventKind::kUnlock);
    const auto request = sc.come_back();
    ASSERT_TRUE(request.has_value());
    sc.phone.corrupt_share();
    auto grant = sc.phone.grant_unlock(*request);
    ASSERT_TRUE(grant.has_value());
    sc.from_phone(*grant);
    if (checked) {
      EXPECT_FALSE(sc.held_key());
      EXPECT_FALSE(sc.ext_->ext_unlock_status(now_ms(sc.s)).open);
      EXPECT_EQ(sc.disk_->saves, 0);  // the extension's key record was not rewritten
      EXPECT_EQ(sc.page_notes, 0);
      EXPECT_EQ(sc.f.events->logged, std::vector<std::string>{"pc_locked_phone_away"});
    } else {
      ASSERT_TRUE(sc.held_key());
      EXPECT_NE(*sc.held_key(), sc.expected_key());
    }
  }
}

TEST(PhoneNearbyScenario, NothingIsDeliveredWhileTheDesktopSessionIsLocked) {
  Scenario sc;
  const auto request = sc.away_and_back();
  ASSERT_TRUE(request.has_value());
  // The desktop session locks while the grant is on its way: the grant is not awaited any more.
  sc.session_event(SessionEventKind::kLock);
  EXPECT_FALSE(sc.s.pending_unlock);
  EXPECT_FALSE(sc.s.extension_unlock_wanted);
  sc.grant(*request);
  sc.expect_nothing_unlocked();
}

// The session watch has already counted the desktop session as locked, its Lock event still on
// its way to Phone nearby, when the grant comes: the receiver refuses it, so nothing was unlocked,
// and the away lock still waits for the phone at the next Unlock.
TEST(PhoneNearbyScenario, AGrantRefusedByALockNotYetHeardOfIsNoUnlock) {
  Scenario sc;
  const auto request = sc.away_and_back();
  ASSERT_TRUE(request.has_value());
  sc.unlock_->session_locked = true;
  sc.unlock_->vault_locked = true;
  sc.grant(*request);
  sc.expect_nothing_unlocked();
  EXPECT_EQ(sc.f.events->logged, std::vector<std::string>{"pc_locked_phone_away"});
  EXPECT_TRUE(sc.s.locked_by_away);

  // The Lock arrives. The vault still counts as locked by the phone's absence, so when the phone
  // leaves and comes back after the user unlocked the desktop, it is asked again.
  on_session_event(sc.s, SessionEventKind::kLock, std::nullopt);
  sc.go_away();
  sc.session_event(SessionEventKind::kUnlock);
  const auto again = sc.come_back();
  ASSERT_TRUE(again.has_value());
  sc.grant(*again);
  EXPECT_EQ(sc.held_key(), sc.expected_key());
  EXPECT_EQ(sc.f.events->logged.back(), "vault_unlocked_by_phone");
  EXPECT_FALSE(sc.s.locked_by_away);
}

// A desktop that never confirms the lock: the vault page is locked all the same, but neither the
// journal nor the page hear that the PC was.
TEST(PhoneNearbyScenario, ALockThatIsNeverConfirmedIsNotReportedAsDone) {
  Scenario sc;
  sc.f.pc_lock->confirms = false;
  sc.establish_near();
  sc.go_away();
  EXPECT_EQ(sc.f.pc_lock->locks, 1);
  EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kAway);
  EXPECT_EQ(sc.vault_locks, 1);
  EXPECT_TRUE(sc.unlock_->vault_locked);
  EXPECT_TRUE(sc.s.locked_by_away);
  EXPECT_TRUE(sc.f.events->pushed.empty());
  EXPECT_TRUE(sc.f.events->logged.empty());
}

// The phone ends the session with its close message: the PC goes back to a new handshake at once,
// without locking anything while the last reading is fresh, and forgets the probe and the unlock
// request that the old session carried.
TEST(PhoneNearbyScenario, ThePhonesCloseStartsANewHandshake) {
  Scenario sc;
  const auto request = sc.away_and_back();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(sc.s.pending_unlock);
  const int locks = sc.f.pc_lock->locks;
  sc.from_phone(sc.phone.close(1));
  EXPECT_TRUE(is_handshaking(sc.s));
  EXPECT_FALSE(sc.s.pending_unlock);
  EXPECT_FALSE(sc.s.pending_probe);
  EXPECT_EQ(sc.f.pc_lock->locks, locks);
  // The hello went out at once, and the new session comes up with the same phone.
  ASSERT_TRUE(sc.answer_hello().has_value());
  EXPECT_EQ(sc.s.current_client, kPhone);
  EXPECT_FALSE(sc.held_key());
}

// A session frame that does not open (a flipped tag byte, a replayed counter) ends the session:
// the away rule runs with what the PC knows, and a new handshake starts.
TEST(PhoneNearbyScenario, ARefusedSessionFrameEndsTheSession) {
  struct Case {
    const char* name;
    bool silent_first;  // the phone was silent past the away time-out before the frame
  };
  for (const Case c : {Case{"fresh", false}, Case{"stale", true}}) {
    SCOPED_TRACE(c.name);
    Scenario sc;
    sc.establish_near();
    std::optional<PhoneProbe> probe;
    for (int i = 0; i < 6 && !probe; ++i) probe = sc.tick();
    ASSERT_TRUE(probe.has_value());
    auto frame = sc.phone.probe_reply(*probe, -50, 0);
    frame.back() ^= 0x01;
    if (c.silent_first) {
      // The detector's check is due only at a reading or the tick; the frame brings it first.
      sc.f.clock->advance(11'000);
    }
    sc.from_phone(frame);
    EXPECT_TRUE(is_handshaking(sc.s));
    EXPECT_FALSE(sc.s.pending_probe);
    EXPECT_EQ(sc.f.pc_lock->locks, c.silent_first ? 1 : 0);
    EXPECT_EQ(sc.s.detector.mode(), c.silent_first ? DetectorMode::kAway : DetectorMode::kNear);
    EXPECT_TRUE(sc.s.baseline_samples.size() < kBaselineSamples);
    EXPECT_TRUE(sc.s.failure_limiters.empty());  // a session frame is no handshake failure
    ASSERT_TRUE(sc.answer_hello().has_value());
  }
}

// Waking from suspend with the phone near: it may have left meanwhile, so the vault and the
// extension lock and the detector counts it away, but the PC itself is not locked by this; the
// session is closed and started again.
TEST(PhoneNearbyScenario, ResumeWhileNearLocksTheVaultButNotThePc) {
  Scenario sc;
  sc.establish_near();
  ASSERT_TRUE(sc.s.keep_awake_applied);
  sc.f.keep_awake->calls.clear();
  sc.f.ble->take();
  on_session_event(sc.s, SessionEventKind::kResume, std::nullopt);
  EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kAway);
  EXPECT_EQ(sc.f.keep_awake->calls, std::vector<bool>{false});
  EXPECT_EQ(sc.vault_locks, 1);
  EXPECT_TRUE(sc.unlock_->vault_locked);
  EXPECT_EQ(sc.f.pc_lock->locks, 0);
  EXPECT_TRUE(sc.f.events->pushed.empty());
  EXPECT_TRUE(sc.f.events->logged.empty());
  EXPECT_FALSE(sc.s.extension_unlock_wanted);
  auto messages = sc.to_phone();
  ASSERT_EQ(messages.size(), 2u);  // the PC's close, then a new hello
  EXPECT_EQ(sc.phone.open_close(messages[0]), 1);
  auto answer = sc.phone.answer_session_hello(messages[1]);
  ASSERT_TRUE(answer.has_value());
  sc.from_phone(*answer);
  EXPECT_TRUE(is_established(sc.s));
}

TEST(PhoneNearbyScenario, SeveralClients) {
  Scenario sc;
  sc.pair();
  ASSERT_TRUE(sc.answer_hello().has_value());
  on_client_gone(sc.s, kPhone);
  EXPECT_FALSE(sc.s.current_client);

  // An unknown device subscribes first and gets the hello; the verified phone, arriving later,
  // is preferred at once.
  constexpr ClientId kStranger = 0x2002;
  on_client_subscribed(sc.s, kStranger, kPdu);
  EXPECT_EQ(sc.s.current_client, kStranger);
  EXPECT_TRUE(is_handshaking(sc.s));
  on_client_subscribed(sc.s, kPhone, kPdu);
  EXPECT_EQ(sc.s.current_client, kPhone);
  ASSERT_TRUE(sc.answer_hello().has_value());
  EXPECT_EQ(sc.s.clients.back().id, kStranger);

  // The phone leaves; the stranger answers with three bad hellos and is blocked for 60 s.
  on_client_gone(sc.s, kPhone);
  ASSERT_EQ(sc.s.current_client, kStranger);
  ByteVec bad(kPhoneSessionHelloSize, 0x00);
  bad[0] = kPhoneSessionHelloType;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sc.s.current_client, kStranger);
    EXPECT_FALSE(status_snapshot(sc.s).blocked);
    sc.from_phone(bad, kStranger);
  }
  EXPECT_TRUE(status_snapshot(sc.s).blocked);
  EXPECT_FALSE(sc.s.current_client);  // nobody else to serve
  const std::int64_t blocked_at = now_ms(sc.s);

  // The blocked stranger is passed over, also by the tick; the phone coming back is served, once
  // the hellos the stranger drew leave room for one: within a minute.
  sc.tick();
  EXPECT_FALSE(sc.s.current_client);
  on_client_subscribed(sc.s, kPhone, kPdu);
  EXPECT_EQ(sc.s.current_client, kPhone);
  for (int i = 0; i < 60 && !is_handshaking(sc.s); ++i) sc.tick();
  ASSERT_TRUE(sc.answer_hello().has_value());
  on_client_gone(sc.s, kPhone);
  EXPECT_EQ(sc.s.current_client.has_value(), now_ms(sc.s) >= blocked_at + 60'000);
  EXPECT_FALSE(is_eligible(sc.s, kStranger, blocked_at + 59'999));
  EXPECT_TRUE(is_eligible(sc.s, kStranger, blocked_at + 60'000));
  while (now_ms(sc.s) < blocked_at + 60'000) sc.tick();
  EXPECT_EQ(sc.s.current_client, kStranger);
  EXPECT_FALSE(status_snapshot(sc.s).blocked);
}

TEST(PhoneNearbyScenario, AStrangerThatHoldsUpTheHandshakeIsBackedOff) {
  constexpr ClientId kStranger = 0x2002;
  // Earlier back-offs of the stranger, expired by now: 60 s doubling up to 960 s.
  for (const auto& [earlier, wait] :
       {std::pair<std::optional<std::uint32_t>, std::int64_t>{std::nullopt, 60'000},
        {1, 120'000},
        {3, 480'000},
        {4, 960'000},
        {9, 960'000}}) {
    SCOPED_TRACE(earlier.value_or(0));
    Scenario sc;
    sc.pair();
    on_client_gone(sc.s, kPhone);
    sc.f.ble->take();
    if (earlier) sc.s.backoffs.push_back(ClientBackoff{kStranger, *earlier, 0});
    on_client_subscribed(sc.s, kStranger, kPdu);
    on_client_subscribed(sc.s, kPhone, kPdu);
    EXPECT_EQ(sc.s.current_client, kStranger);  // the phone is not verified yet on this PC
    for (int i = 0; i < 4; ++i) sc.tick();
    EXPECT_EQ(sc.s.current_client, kStranger);
    sc.tick();  // 5 s of handshake while the phone waits
    EXPECT_EQ(sc.s.current_client, kPhone);
    ASSERT_EQ(sc.s.backoffs.size(), 1u);
    EXPECT_EQ(sc.s.backoffs[0].count, earlier.value_or(0) + 1);
    EXPECT_EQ(sc.s.backoffs[0].until_ms, now_ms(sc.s) + wait);
    // The phone's handshake clears only its own entry.
    ASSERT_TRUE(sc.answer_hello().has_value());
    EXPECT_EQ(sc.s.backoffs.size(), 1u);
  }
}

TEST(PhoneNearbyScenario, HourlyRenewalWithAStaleFrameInFlight) {
  Scenario sc;
  sc.establish_near();
  const std::int64_t established = std::get<Established>(sc.s.session).at_ms;
  // An hour of probes, each answered.
  std::optional<PhoneProbe> last;
  while (now_ms(sc.s) < established + kSessionLifetimeMs - 1'000) {
    if (auto p = sc.tick()) {
      sc.reply(*p, -50);
      last = p;
    }
  }
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(sc.s.detector.mode(), DetectorMode::kNear);
  EXPECT_EQ(sc.f.pc_lock->locks, 0);

  // The hour is up: the PC closes the session and sends a new hello, while the phone's reply to
  // the last probe of the old session is still on its way.
  sc.f.clock->advance(1'000);
  on_tick(sc.s, sc.f.clock->idle);
  ASSERT_TRUE(is_handshaking(sc.s));
  sc.from_phone(sc.phone.probe_reply(*last, -50, 0));
  EXPECT_TRUE(is_handshaking(sc.s));
  auto messages = sc.to_phone();
  ASSERT_EQ(messages.size(), 2u);  // the close, then the one hello
  EXPECT_EQ(sc.phone.open_close(messages[0]), 1);
  auto answer = sc.phone.answer_session_hello(messages[1]);
  ASSERT_TRUE(answer.has_value());
  sc.from_phone(*answer);
  auto replies = sc.to_phone();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(sc.phone.accept_pc_confirmation(replies[0]).has_value());
  auto probe = sc.phone.open_probe(replies[1]);
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(is_established(sc.s));
  EXPECT_EQ(std::get<Established>(sc.s.session).at_ms, now_ms(sc.s));
  EXPECT_TRUE(sc.s.failure_limiters.empty());
  sc.reply(*probe, -50);
  EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kNear);
  EXPECT_FALSE(sc.s.pending_probe);
}

// A device that hands the PC the phone's own hello before the phone does (a relay, or one that
// kept the phone's write from arriving) holds the session only until the phone's next frame, which
// opens under the session's keys: at the first handshake and at a re-key alike.
TEST(PhoneNearbyScenario, AStrangerWithThePhonesHelloLosesTheSessionToThePhonesNextFrame) {
  constexpr ClientId kStranger = 0x2002, kOther = 0x3003;
  for (const bool rekey : {false, true}) {
    SCOPED_TRACE(rekey ? "re-key" : "first handshake");
    Scenario sc;
    // The phone's first frame of the session before the re-key: it stands at the counter the new
    // session expects first, under keys that are no longer the session's.
    ByteVec old_session_first;
    if (rekey) {
      sc.pair();
      auto first_probe = sc.answer_hello();
      ASSERT_TRUE(first_probe.has_value());
      old_session_first = sc.phone.probe_reply(*first_probe, -50, 0);
      sc.from_phone(old_session_first);
      sc.near_for(5);
      ASSERT_EQ(sc.s.detector.mode(), DetectorMode::kNear);
      restart_session(sc.s, now_ms(sc.s));  // what the hourly re-key does
    } else {
      sc.pair();
    }
    auto hello = sc.to_phone();
    ASSERT_FALSE(hello.empty());
    auto answer = sc.phone.answer_session_hello(hello.back());
    ASSERT_TRUE(answer.has_value());
    sc.from_phone(*answer, kStranger);
    ASSERT_TRUE(is_established(sc.s));
    EXPECT_EQ(sc.s.session_writer, kStranger);
    sc.from_phone(*answer);  // the phone's own copy comes second and proves nothing more
    EXPECT_EQ(sc.s.session_writer, kStranger);
    auto replies = sc.to_phone();
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(sc.phone.accept_pc_confirmation(replies[0]).has_value());
    auto probe = sc.phone.open_probe(replies[1]);
    ASSERT_TRUE(probe.has_value());

    // Frames that do not open, from a third device, change nothing and count against nobody.
    const auto counter_before = std::get<Established>(sc.s.session).keys.recv_counter();
    const ByteVec reply = sc.phone.probe_reply(*probe, -50, 0);
    ByteVec forged = reply;
    forged.back() ^= 0x01;
    sc.from_phone(forged, kOther);
    sc.from_phone(ByteVec(30, 0x00), kOther);
    if (rekey) {
      std::uint64_t at = 0;
      for (int i = 0; i < 8; ++i) at = (at << 8) | old_session_first[static_cast<std::size_t>(i)];
      ASSERT_EQ(at, counter_before);
      sc.from_phone(old_session_first, kOther);
    }
    ASSERT_TRUE(is_established(sc.s));
    EXPECT_EQ(sc.s.session_writer, kStranger);
    EXPECT_EQ(std::get<Established>(sc.s.session).keys.recv_counter(), counter_before);
    EXPECT_FALSE(std::get<Established>(sc.s.session).keys.closed());
    EXPECT_TRUE(sc.s.failure_limiters.empty());

    // The phone answers its probe: it is the writer again, and its readings reach the detector.
    sc.from_phone(reply);
    EXPECT_EQ(sc.s.session_writer, kPhone);
    EXPECT_FALSE(sc.s.pending_probe);
    sc.near_for(40);
    EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kNear);
    EXPECT_EQ(sc.f.pc_lock->locks, 0);
    // The stranger repeating what the phone sent before is a frame of the past.
    sc.from_phone(reply, kStranger);
    EXPECT_EQ(sc.s.session_writer, kPhone);
    EXPECT_TRUE(is_established(sc.s));
  }
}

// BlueZ's way: one client stands for every subscriber, each device writes under an id of its own
// and tells its link's MTU. A phone whose LE link is replaced while its classic link keeps it
// connected is told nothing and waits for a hello on the new link: the PC's next probe reaches it
// (it is confirmed) and goes unanswered, and the PC greets it again at once, cut for 23-byte PDUs,
// then for the new link's MTU. It is served again before the shortest away time runs out, on a
// link with the same MTU or a smaller one, and no chunk after the new hello is cut by the link.
TEST(PhoneNearbyScenario, APhoneOnALinkNobodyReportedIsGreetedAgainBeforeItCountsAway) {
  constexpr ClientId kSubscribers = 0x5000, kDevice = 0x5001;
  for (const std::uint16_t new_mtu : {std::uint16_t{185}, std::uint16_t{23}}) {
    SCOPED_TRACE(new_mtu);
    Scenario sc;
    sc.pair();
    on_client_gone(sc.s, kPhone);
    sc.f.ble->take();
    sc.link_mtu = 185;
    on_client_subscribed(sc.s, kSubscribers, 23);
    std::uint16_t write_mtu = 185;
    bool in_session = false, replaced = false;
    std::optional<std::int64_t> greeted_again_at;
    // One second at a time: the phone answers each hello, and each probe while it holds the
    // session; on its new link it holds none until it answers a hello there.
    const auto second = [&] {
      sc.f.clock->advance(1'000);
      on_tick(sc.s, sc.f.clock->idle);
      for (auto& m : sc.to_phone(kSubscribers)) {
        if (m[0] == kPcSessionHelloType) {
          if (replaced && !greeted_again_at) {
            greeted_again_at = now_ms(sc.s);
            EXPECT_EQ(sc.s.max_pdu, kMinPdu);
            sc.cut_chunks = 0;  // the probes before it were cut for the old link
          }
          auto answer = sc.phone.answer_session_hello(m);
          ASSERT_TRUE(answer.has_value());
          in_session = false;
          sc.from_phone(*answer, kDevice, write_mtu);
          for (auto& r : sc.to_phone(kSubscribers)) {
            if (r[0] == kPcConfirmationType) {
              in_session = sc.phone.accept_pc_confirmation(r).has_value();
            } else if (auto p = sc.phone.open_probe(r); p && in_session) {
              sc.from_phone(sc.phone.probe_reply(*p, -50, 0), kDevice, write_mtu);
            }
          }
        } else if (auto p = sc.phone.open_probe(m); p && in_session) {
          sc.from_phone(sc.phone.probe_reply(*p, -50, 0), kDevice, write_mtu);
        }
      }
    };
    for (int i = 0; i < 8; ++i) second();
    ASSERT_EQ(sc.s.detector.mode(), DetectorMode::kNear);
    ASSERT_EQ(sc.s.session_writer, kDevice);
    ASSERT_EQ(sc.s.max_pdu, 185u);
    // Right after a probe was answered, the LE link is replaced.
    while (sc.s.pending_probe || !sc.s.last_probe_ms || *sc.s.last_probe_ms != now_ms(sc.s)) {
      second();
    }
    const std::int64_t last_answer = now_ms(sc.s);
    replaced = true;
    in_session = false;
    write_mtu = new_mtu;
    sc.link_mtu = new_mtu;
    sc.phone.receive_indication({});
    for (int i = 0; i < 30; ++i) second();
    ASSERT_TRUE(greeted_again_at.has_value());
    EXPECT_LT(*greeted_again_at - last_answer, 10'000);
    EXPECT_TRUE(in_session);
    EXPECT_EQ(sc.cut_chunks, 0);
    EXPECT_EQ(sc.s.max_pdu, new_mtu);
    EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kNear);
    EXPECT_EQ(sc.f.pc_lock->locks, 0);
  }
}

// BlueZ's way again (one client for every subscriber, the phone writing under its own id), on a
// link of 23-byte PDUs where every indication is confirmed `per_chunk` ms after it went, one at a
// time, and every write of the phone takes as long: a phone saving power with a long connection
// interval. The phone reads each chunk as it goes and answers each message once it has it whole.
class SlowLink {
 public:
  static constexpr ClientId kSubscribers = 0x5000, kDevice = 0x5001;

  SlowLink(Scenario& sc, std::int64_t per_chunk) : sc_(sc), per_chunk_(per_chunk) {}

  bool answers_probes = true;
  bool answers_hellos = true;
  int hellos = 0;
  int sessions = 0;
  // When each probe of the phone's current session reached it, per session.
  std::vector<std::vector<std::int64_t>> probes;

  // The paired phone's own link gone, it subscribes again on this one and answers for 8 s: whether
  // the PC then reads it near.
  bool comes_near() {
    on_client_gone(sc_.s, kPhone);
    sc_.f.ble->take();
    on_client_subscribed(sc_.s, kSubscribers, 23);
    carry();
    for (int i = 0; i < 8; ++i) second();
    return sc_.s.detector.mode() == DetectorMode::kNear;
  }

  // Carries everything the PC queued, and the phone's answers, advancing the clock as it goes.
  void carry() {
    std::deque<ByteVec> queue;
    for (;;) {
      for (auto& [to, bytes] : sc_.f.ble->take()) {
        EXPECT_EQ(to, kSubscribers);
        queue.push_back(std::move(bytes));
      }
      if (queue.empty()) return;
      ByteVec chunk = std::move(queue.front());
      queue.pop_front();
      auto message = sc_.phone.receive_indication(chunk);
      sc_.f.clock->advance(per_chunk_);
      if (chunk[0] == kChunkLast) on_indication_confirmed(sc_.s, kSubscribers, chunk);
      if (message) answer(*message);
    }
  }

  void second() {
    sc_.f.clock->advance(1'000);
    on_tick(sc_.s, sc_.f.clock->idle);
    carry();
  }

 private:
  void write(std::span<const std::uint8_t> payload) {
    for (const auto& w : SimulatedPhone::chunk(payload, kMinPdu)) {
      sc_.f.clock->advance(per_chunk_);
      on_client_write(sc_.s, kDevice, w, kMinPdu);
    }
  }

  void answer(const ByteVec& m) {
    if (m[0] == kPcSessionHelloType) {
      ++hellos;
      in_session_ = false;
      if (!answers_hellos) return;
      auto hello = sc_.phone.answer_session_hello(m);
      ASSERT_TRUE(hello.has_value());
      write(*hello);
    } else if (m[0] == kPcConfirmationType) {
      in_session_ = sc_.phone.accept_pc_confirmation(m).has_value();
      if (in_session_) {
        ++sessions;
        probes.emplace_back();
      }
    } else if (auto p = sc_.phone.open_probe(m); p && in_session_) {
      probes.back().push_back(now_ms(sc_.s));
      if (answers_probes) write(sc_.phone.probe_reply(*p, -50, 0));
    }
  }

  Scenario& sc_;
  std::int64_t per_chunk_;
  bool in_session_ = false;
};

// A slow phone that answers every probe is read near and keeps its one session: the session's first
// probe waits behind the PC's 0x12, and each probe takes 3 confirmations to arrive, longer than
// the answer's window counted from the queue.
TEST(PhoneNearbyScenario, APhoneOnASlowLinkIsReadNearAndKeepsItsSession) {
  for (const std::int64_t per_chunk : {300, 450, 600}) {
    SCOPED_TRACE(per_chunk);
    Scenario sc;
    sc.pair();
    on_client_gone(sc.s, kPhone);
    sc.f.ble->take();
    SlowLink link(sc, per_chunk);
    on_client_subscribed(sc.s, SlowLink::kSubscribers, 23);
    link.carry();
    for (int i = 0; i < 60; ++i) link.second();
    EXPECT_EQ(link.hellos, 1);
    EXPECT_EQ(link.sessions, 1);
    EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kNear);
    EXPECT_EQ(sc.f.pc_lock->locks, 0);
  }
}

// The answer to a probe may reach the PC before the confirmation of the probe's last chunk does
// (the platform reports them apart): it counts, as a fresh reading, and the late confirmation
// starts nothing over; an unanswered probe is started over only 2,000 ms after its confirmation.
TEST(PhoneNearbyScenario, AnAnswerBeforeItsProbesConfirmationCountsAndTheWindowRunsFromIt) {
  Scenario sc;
  // Long enough that the waits below lock nothing: the readings are judged as near, not arming.
  sc.s.policies = ProxPolicies{30, true, true};
  apply_detector_config(sc.s);
  sc.establish_near();
  const auto probe_and_last_chunk = [&] {
    sc.f.clock->advance(kProbeIntervalMs);
    on_tick(sc.s, sc.f.clock->idle);
    auto sent = sc.f.ble->take();
    EXPECT_FALSE(sent.empty());
    ByteVec last = sent.empty() ? ByteVec{} : sent.back().second;
    std::optional<PhoneProbe> probe;
    for (auto& [to, bytes] : sent) {
      if (auto m = sc.phone.receive_indication(bytes)) {
        if (auto p = sc.phone.open_probe(*m)) probe = *p;
      }
    }
    EXPECT_TRUE(probe.has_value());
    return std::pair{probe, last};
  };
  auto [first, first_last] = probe_and_last_chunk();
  ASSERT_TRUE(first.has_value());
  sc.f.clock->advance(1'500);
  sc.reply(*first, -50);
  const auto reading = sc.s.detector.last_reading_ms();
  sc.f.clock->advance(1'500);
  on_indication_confirmed(sc.s, kPhone, first_last);
  sc.f.clock->advance(3'000);
  on_tick(sc.s, sc.f.clock->idle);
  EXPECT_EQ(reading, now_ms(sc.s) - 4'500);
  EXPECT_TRUE(is_established(sc.s));

  // Confirmed 1,800 ms after it went, answered 2,000 ms after that: no start-over, a fresh reading.
  auto [second, second_last] = probe_and_last_chunk();
  ASSERT_TRUE(second.has_value());
  sc.f.clock->advance(1'800);
  on_indication_confirmed(sc.s, kPhone, second_last);
  sc.f.clock->advance(1'000);
  on_tick(sc.s, sc.f.clock->idle);
  sc.f.clock->advance(1'000);
  on_tick(sc.s, sc.f.clock->idle);
  EXPECT_TRUE(is_established(sc.s));
  sc.reply(*second, -50);
  EXPECT_EQ(sc.s.detector.last_reading_ms(), now_ms(sc.s));

  // Unanswered: started over at the first tick more than 2,000 ms after the confirmation.
  auto [third, third_last] = probe_and_last_chunk();
  sc.f.clock->advance(1'800);
  on_indication_confirmed(sc.s, kPhone, third_last);
  sc.f.clock->advance(2'000);
  on_tick(sc.s, sc.f.clock->idle);
  EXPECT_TRUE(is_established(sc.s));
  sc.f.clock->advance(1'000);
  on_tick(sc.s, sc.f.clock->idle);
  EXPECT_TRUE(is_handshaking(sc.s));
}

// A reading's age at its edge, counted from the confirmation when one came before the answer and
// from the send otherwise: 2,000 ms fresh, 2,001 ms stale (the away rule only).
TEST(PhoneNearbyScenario, AReadingsAgeAtItsEdgeFromTheConfirmationOrTheSend) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> confirmed_after;
    std::int64_t answered_after;
    bool fresh;
  };
  for (const Row& row : {Row{"confirmed, 2,000 after", 1'500, 3'500, true},
                         Row{"confirmed, 2,001 after", 1'500, 3'501, false},
                         Row{"not confirmed, 2,000 after the send", std::nullopt, 2'000, true},
                         Row{"not confirmed, 2,001 after the send", std::nullopt, 2'001, false}}) {
    SCOPED_TRACE(row.name);
    Scenario sc;
    sc.establish_near();
    sc.f.clock->advance(kProbeIntervalMs);
    on_tick(sc.s, sc.f.clock->idle);
    auto sent = sc.f.ble->take();
    ASSERT_FALSE(sent.empty());
    std::optional<PhoneProbe> probe;
    for (auto& [to, bytes] : sent) {
      if (auto m = sc.phone.receive_indication(bytes)) {
        if (auto p = sc.phone.open_probe(*m)) probe = *p;
      }
    }
    ASSERT_TRUE(probe.has_value());
    const auto before = sc.s.detector.last_reading_ms();
    if (row.confirmed_after) {
      sc.f.clock->advance(*row.confirmed_after);
      on_indication_confirmed(sc.s, kPhone, sent.back().second);
    }
    sc.f.clock->advance(row.answered_after - row.confirmed_after.value_or(0));
    sc.reply(*probe, -50);
    EXPECT_EQ(sc.s.detector.last_reading_ms(), row.fresh ? std::optional{now_ms(sc.s)} : before);
  }
}

// A phone that keeps its link and answers hellos but not probes (its app stalled): the PC starts
// over at once twice, for the LE link that may have been replaced (and replaced again), then only
// 15 s, 30 s, 60 s... after the start-over before, probing every 5 s in each session, and the away
// time locks the PC.
TEST(PhoneNearbyScenario, SilenceWithTheLinkKeptStartsOverBackedOffAndLocksAtTheAwayTime) {
  Scenario sc;
  sc.pair();
  SlowLink link(sc, 20);
  ASSERT_TRUE(link.comes_near());
  ASSERT_EQ(link.hellos, 1);
  const auto last_reading = sc.s.detector.last_reading_ms();
  ASSERT_TRUE(last_reading.has_value());
  link.answers_probes = false;
  std::optional<std::int64_t> locked_at;
  for (int i = 0; i < 120; ++i) {
    link.second();
    if (!locked_at && sc.f.pc_lock->locks > 0) locked_at = now_ms(sc.s);
  }
  // Start-overs at about 3 s, 6 s, 21 s, 51 s and 111 s into the silence.
  EXPECT_EQ(link.hellos, 6);
  EXPECT_EQ(link.sessions, 6);
  ASSERT_EQ(link.probes.size(), 6u);
  for (std::size_t k = 2; k < link.probes.size(); ++k) {
    ASSERT_FALSE(link.probes[k].empty());
    ASSERT_FALSE(link.probes[k - 1].empty());
    const std::int64_t apart = link.probes[k].front() - link.probes[k - 1].front();
    const std::int64_t wait = k == 2 ? 0 : kSilenceRestartAgainMs << (k - 3);
    EXPECT_GE(apart, wait) << k;
    EXPECT_LE(apart, wait + 4'000) << k;
  }
  // The tick comes once a second and the chunks take their time: "every 5 s" to within both.
  for (std::size_t k = 1; k < link.probes.size(); ++k) {
    for (std::size_t i = 2; i < link.probes[k].size(); ++i) {
      const std::int64_t gap = link.probes[k][i] - link.probes[k][i - 1];
      EXPECT_GE(gap, kProbeIntervalMs - 100) << k << ' ' << i;
      EXPECT_LE(gap, kProbeIntervalMs + 1'100) << k << ' ' << i;
    }
  }
  ASSERT_TRUE(locked_at.has_value());
  EXPECT_GE(*locked_at - *last_reading, 10'000);
  EXPECT_LE(*locked_at - *last_reading, 11'100);
  EXPECT_EQ(sc.f.pc_lock->locks, 1);
}

// A phone whose LE link is replaced, greeted again, and whose link is replaced once more right
// after it answered that hello, before it answered a probe there: the second silence is started
// over too, 15 s after the first start-over, and the phone is read near again before the away time
// (30 s) runs out. With one start-over per silence it heard nothing more until the re-key, an hour
// on, and the PC locked with it on the desk.
TEST(PhoneNearbyScenario, ASecondLinkReplacementInOneSilenceStillReachesThePhone) {
  Scenario sc;
  sc.pair();
  sc.s.policies = ProxPolicies{30, true, true};
  apply_detector_config(sc.s);
  SlowLink link(sc, 20);
  ASSERT_TRUE(link.comes_near());
  const auto last_reading = sc.s.detector.last_reading_ms();
  ASSERT_TRUE(last_reading.has_value());
  // Off its session from here: the hello on its second link is answered, then that link goes too.
  link.answers_probes = false;
  for (int i = 0; i < 40 && link.hellos < 3; ++i) link.second();
  ASSERT_EQ(link.hellos, 3);
  link.answers_probes = true;
  for (int i = 0; i < 60; ++i) link.second();
  EXPECT_EQ(sc.s.detector.mode(), DetectorMode::kNear);
  EXPECT_GT(sc.s.detector.last_reading_ms(), last_reading);
  EXPECT_EQ(sc.f.pc_lock->locks, 0);
}

// A relay hands in the phone's answer to the hello first and is taken as the session's device;
// then it leaves while the phone stays subscribed, waiting for a probe. One hello goes at once, cut
// for 23-byte PDUs, the phone answers it and is served; the PC never locks.
TEST(PhoneNearbyScenario, TheTakenDeviceLeavingWithThePhoneSubscribedGreetsAtOnce) {
  constexpr ClientId kRelay = 0x5002;
  Scenario sc;
  sc.pair();
  on_client_gone(sc.s, kPhone);
  sc.f.ble->take();
  sc.link_mtu = 185;
  on_client_subscribed(sc.s, SlowLink::kSubscribers, 23);
  auto hello = sc.to_phone(SlowLink::kSubscribers);
  ASSERT_EQ(hello.size(), 1u);
  auto answer = sc.phone.answer_session_hello(hello[0]);
  ASSERT_TRUE(answer.has_value());
  sc.from_phone(*answer, kRelay, 185);
  ASSERT_EQ(sc.s.session_writer, kRelay);
  ASSERT_EQ(sc.s.max_pdu, 185u);
  for (auto& m : sc.to_phone(SlowLink::kSubscribers)) {
    if (m[0] == kPcConfirmationType) {
      ASSERT_TRUE(sc.phone.accept_pc_confirmation(m).has_value());
    }
  }
  on_client_gone(sc.s, kRelay);
  EXPECT_TRUE(is_handshaking(sc.s));
  EXPECT_EQ(sc.s.max_pdu, kMinPdu);
  EXPECT_FALSE(sc.s.quiet_until_ms.has_value());
  bool in_session = false, near = false;
  for (int i = 0; i < 60; ++i) {
    near = near || sc.s.detector.mode() == DetectorMode::kNear;
    for (auto& m : sc.to_phone(SlowLink::kSubscribers)) {
      if (m[0] == kPcSessionHelloType) {
        auto a = sc.phone.answer_session_hello(m);
        ASSERT_TRUE(a.has_value());
        sc.from_phone(*a, SlowLink::kDevice, 185);
        for (auto& r : sc.to_phone(SlowLink::kSubscribers)) {
          if (r[0] == kPcConfirmationType) {
            in_session = sc.phone.accept_pc_confirmation(r).has_value();
          } else if (auto p = sc.phone.open_probe(r); p && in_session) {
            sc.from_phone(sc.phone.probe_reply(*p, -50, 0), SlowLink::kDevice, 185);
          }
        }
      } else if (auto p = sc.phone.open_probe(m); p && in_session) {
        sc.from_phone(sc.phone.probe_reply(*p, -50, 0), SlowLink::kDevice, 185);
      }
    }
    sc.f.clock->advance(1'000);
    on_tick(sc.s, sc.f.clock->idle);
  }
  EXPECT_TRUE(in_session);
  EXPECT_EQ(sc.s.session_writer, SlowLink::kDevice);
  EXPECT_TRUE(near);  // (the baseline taken after 12 readings arms the detector anew)
  EXPECT_EQ(sc.f.pc_lock->locks, 0);
}

// The Bluetooth worker's pump as it runs: the PC's chunks go one at a time, each confirmed
// `per_chunk` ms (± `jitter` of it, drawn from a seeded generator) after it went; the phone's
// writes take as long, one after another; and the core ticks once a second at its own offset,
// whatever the traffic. The phone reads each chunk as it arrives and answers each whole message
// on its link's PDUs (23 bytes unless set), unless its app is stalled (its stack still confirms) or
// its link was replaced unreported (it then knows no session and waits for a hello).
class Pump {
 public:
  static constexpr ClientId kSubscribers = 0x5000, kDevice = 0x5001, kStranger = 0x5003;

  Pump(Scenario& sc, std::int64_t per_chunk, double jitter, std::uint32_t seed,
       std::int64_t tick_offset)
      : sc_(sc), per_chunk_(per_chunk), jitter_(jitter), rng_(seed) {
    next_tick_ = now_ms(sc_.s) + tick_offset;
  }

  // Hellos that reached the phone, and when.
  std::vector<std::int64_t> hellos;
  // Hellos the PC sent, and when.
  std::vector<std::int64_t> sent_hellos;
  int sessions = 0;
  // Hellos the PC sent while part of the phone's answer had reached it.
  int cut_answers = 0;
  std::vector<std::int64_t> locks;
  bool answers_probes = true;
  // The phone's answers to this many hellos are lost on the way.
  int lose_hello_answers = 0;
  // The link is replaced again right after the phone takes its next session's confirmation.
  bool replace_after_next_session = false;
  std::optional<std::int64_t> replaced_at;
  // The phone's link's PDU, both ways; set before start().
  std::size_t pdu = kMinPdu;
  // A stranger in reach writes one chunk that never ends a message this often (0: none).
  std::int64_t stranger_every = 0;
  // A device writes one byte of a message, then empty parts this often, so that something is
  // always arriving; after about 9 s it ends the message unusable and at once begins another
  // (0: none). It writes as `dribbler`: a stranger, or the session's own device (a relay).
  std::int64_t dribble_every = 0;
  ClientId dribbler = kStranger;

  // The phone's own link gone, it subscribes on this one.
  void start() {
    on_client_gone(sc_.s, kPhone);
    sc_.f.ble->take();
    on_client_subscribed(sc_.s, kSubscribers, pdu);
    pull();
  }

  void run_for(std::int64_t ms) { run_until(now_ms(sc_.s) + ms); }

  void run_until(std::int64_t end) {
    for (;;) {
      std::int64_t next = next_tick_;
      if (in_flight_) next = std::min(next, in_flight_->second);
      if (!writes_.empty()) next = std::min(next, writes_.front().second);
      if (stranger_every > 0) {
        if (!next_stranger_) next_stranger_ = now_ms(sc_.s) + stranger_every;
        next = std::min(next, *next_stranger_);
      }
      if (dribble_every > 0) {
        if (!next_dribble_) next_dribble_ = now_ms(sc_.s) + dribble_every;
        next = std::min(next, *next_dribble_);
      }
      if (next > end) {
        sc_.f.clock->advance(end - now_ms(sc_.s));
        return;
      }
      sc_.f.clock->advance(next - now_ms(sc_.s));
      if (stranger_every > 0 && *next_stranger_ == next) {
        next_stranger_ = next + stranger_every;
        // Each chunk would begin a message of 4,096 bytes: the parts add up until they overflow.
        ByteVec part(pdu - 3, 0x00);
        part[1] = 0x10;
        on_client_write(sc_.s, kStranger, part, pdu);
      } else if (dribble_every > 0 && *next_dribble_ == next) {
        next_dribble_ = next + dribble_every;
        dribble();
      } else if (in_flight_ && in_flight_->second == next) {
        deliver();
      } else if (!writes_.empty() && writes_.front().second == next) {
        auto [chunk, at] = std::move(writes_.front());
        writes_.pop_front();
        answering_ = chunk[0] != kChunkLast;
        on_client_write(sc_.s, kDevice, chunk, pdu);
      } else {
        on_tick(sc_.s, sc_.f.clock->idle);
        next_tick_ += 1'000;
      }
      pull();
      if (sc_.f.pc_lock->locks > static_cast<int>(locks.size())) locks.push_back(now_ms(sc_.s));
    }
  }

  // Runs until the phone's answer to a probe was read, then replaces its link.
  void replace_link_after_a_reading() {
    const auto before = sc_.s.detector.last_reading_ms();
    while (sc_.s.detector.last_reading_ms() == before) run_for(100);
    replace_link();
  }

  // An unreported new link: the phone knows no session, and nothing of the old link's traffic.
  void replace_link() {
    in_session_ = false;
    writes_.clear();
    answering_ = false;
    sc_.phone.receive_indication({});
    replaced_at = now_ms(sc_.s);
  }

  // The app stalls, its stack confirming everything; it restarts and waits for a hello.
  void stall() {
    stalled_ = true;
    writes_.clear();
    answering_ = false;
  }
  void recover() {
    stalled_ = false;
    in_session_ = false;
    sc_.phone.receive_indication({});
  }
  // The link stops confirming the PC's indications, and the phone's app, answering no probe,
  // writes a long message part by part, one write after another.
  void mumble() {
    confirms_ = false;
    answers_probes = false;
    write(ByteVec(kMaxMessagePayload, 0x5a));
  }

  bool near() const { return sc_.s.detector.mode() == DetectorMode::kNear; }

 private:
  std::int64_t draw() {
    if (jitter_ == 0) return per_chunk_;
    std::uniform_real_distribution<double> d(1 - jitter_, 1 + jitter_);
    return static_cast<std::int64_t>(static_cast<double>(per_chunk_) * d(rng_));
  }

  void pull() {
    for (auto& [to, bytes] : sc_.f.ble->take()) {
      EXPECT_EQ(to, kSubscribers);
      if (starts_message_ && bytes.size() > 3 && bytes[3] == kPcSessionHelloType) {
        sent_hellos.push_back(now_ms(sc_.s));
        if (answering_) ++cut_answers;
      }
      starts_message_ = bytes[0] == kChunkLast;
      queue_.push_back(std::move(bytes));
    }
    if (!in_flight_ && !queue_.empty()) {
      in_flight_.emplace(std::move(queue_.front()), now_ms(sc_.s) + draw());
      queue_.pop_front();
    }
  }

  void dribble() {
    const std::int64_t now = now_ms(sc_.s);
    if (dribble_began_ && now - *dribble_began_ >= 9'000) {
      // Declares an empty message and carries two bytes: discarded, and nothing is buffered.
      on_client_write(sc_.s, dribbler, ByteVec{kChunkLast, 0x00, 0x00}, pdu);
      dribble_began_.reset();
    }
    if (!dribble_began_) {
      on_client_write(sc_.s, dribbler, ByteVec{kChunkMore, 0x00}, pdu);
      dribble_began_ = now;
    } else {
      on_client_write(sc_.s, dribbler, ByteVec{kChunkMore}, pdu);
    }
  }

  void deliver() {
    ByteVec chunk = std::move(in_flight_->first);
    in_flight_.reset();
    std::optional<ByteVec> message;
    if (!stalled_) message = sc_.phone.receive_indication(chunk);
    if (chunk[0] == kChunkLast && confirms_) on_indication_confirmed(sc_.s, kSubscribers, chunk);
    if (message) answer(*message);
  }

  void write(std::span<const std::uint8_t> payload) {
    std::int64_t at = writes_.empty() ? now_ms(sc_.s) : writes_.back().second;
    for (auto& w : SimulatedPhone::chunk(payload, pdu)) {
      at += draw();
      writes_.emplace_back(std::move(w), at);
    }
  }

  void answer(const ByteVec& m) {
    if (m[0] == kPcSessionHelloType) {
      hellos.push_back(now_ms(sc_.s));
      in_session_ = false;
      auto hello = sc_.phone.answer_session_hello(m);
      ASSERT_TRUE(hello.has_value());
      if (lose_hello_answers > 0) {
        --lose_hello_answers;
        return;
      }
      write(*hello);
    } else if (m[0] == kPcConfirmationType) {
      in_session_ = sc_.phone.accept_pc_confirmation(m).has_value();
      if (in_session_) ++sessions;
      if (in_session_ && replace_after_next_session) {
        replace_after_next_session = false;
        replace_link();
      }
    } else if (auto p = sc_.phone.open_probe(m); p && in_session_ && answers_probes) {
      write(sc_.phone.probe_reply(*p, -50, 0));
    }
  }

  Scenario& sc_;
  std::int64_t per_chunk_;
  double jitter_;
  std::mt19937 rng_;
  std::int64_t next_tick_;
  std::optional<std::int64_t> next_stranger_;
  std::optional<std::int64_t> next_dribble_;
  std::optional<std::int64_t> dribble_began_;
  std::deque<ByteVec> queue_;
  std::optional<std::pair<ByteVec, std::int64_t>> in_flight_;
  std::deque<std::pair<ByteVec, std::int64_t>> writes_;
  bool starts_message_ = true;
  bool answering_ = false;
  bool in_session_ = false;
  bool stalled_ = false;
  bool confirms_ = true;
};

constexpr std::uint32_t kPumpSeed = 0x9a3e0000;

// A paired phone on the pump at `away_s` seconds of away time, read near for a while: past its
// twelfth reading, whose baseline arms the detector anew.
void pump_comes_near(Scenario& sc, Pump& pump, std::uint32_t away_s) {
  sc.s.policies = ProxPolicies{away_s, true, true};
  apply_detector_config(sc.s);
  pump.start();
  pump.run_for(75'000);
  // On a slower link the twelfth reading comes later, and the detector is armed anew after it.
  for (int i = 0; i < 30 && !pump.near(); ++i) pump.run_for(1'000);
}

// The PC's own hourly re-key over a slow link at the shortest away time: the close, the new
// handshake and the first probe take many round trips before the next reading, and none of it is
// the phone's silence, nor is a hello sent again because the phone's answer to the first was lost.
// Two re-keys at each of eight tick offsets; the phone stays near throughout.
TEST(PhoneNearbyPump, ThePcsOwnReKeyNeverLocksAPhoneThatAnswers) {
  struct Row {
    std::int64_t per_chunk;
    std::size_t pdu;
    int lost_answers;  // the phone's answers lost, to the first re-key's hello and on
  };
  // At 53 bytes a reply is one write: the re-key's first probe, sent behind the session's
  // confirmation, is answered three writes after the session began and before the next probe.
  const Row rows[] = {
      {450, kMinPdu, 0}, {600, kMinPdu, 0}, {1'000, 53, 0}, {450, kMinPdu, 1}, {600, kMinPdu, 1}};
  for (const Row& row : rows) {
    const std::int64_t per_chunk = row.per_chunk;
    for (std::uint32_t offset = 0; offset < 8; ++offset) {
      const std::uint32_t seed = kPumpSeed + offset;
      SCOPED_TRACE(::testing::Message() << per_chunk << " ms a chunk at " << row.pdu << " bytes, "
                                        << row.lost_answers << " answers lost, seed " << seed);
      Scenario sc;
      sc.pair();
      Pump pump(sc, per_chunk, 0, seed, offset * 125);
      pump.pdu = row.pdu;
      pump_comes_near(sc, pump, 10);
      ASSERT_TRUE(pump.near());
      pump.lose_hello_answers = row.lost_answers;
      std::int64_t longest_gap = 0;
      auto last = sc.s.detector.last_reading_ms();
      for (int minute = 0; minute < 122; ++minute) {
        for (int i = 0; i < 60; ++i) {
          pump.run_for(1'000);
          const auto reading = sc.s.detector.last_reading_ms();
          if (reading && last && reading != last) {
            longest_gap = std::max(longest_gap, *reading - *last);
          }
          if (reading) last = reading;
        }
      }
      if (offset == 0) {
        std::printf(
            "[ figures ] re-key at %lld ms a chunk at %zu bytes, %d answers lost: longest wait "
            "between readings %lld ms\n",
            static_cast<long long>(per_chunk), row.pdu, row.lost_answers,
            static_cast<long long>(longest_gap));
      }
      EXPECT_EQ(pump.sessions, 3);
      EXPECT_EQ(pump.hellos.size(), 3u + static_cast<std::size_t>(row.lost_answers));
      EXPECT_TRUE(pump.locks.empty());
      EXPECT_TRUE(pump.near());
    }
  }
}

// The re-key's wait is bounded whatever the phone does: one whose app stalls just before it (its
// stack confirming the close and every hello), or one whose link stops confirming once the new
// session is set up while its app, answering no probe, keeps writing parts of a message, still
// locks the PC, at most the re-key's bound after the last probe before it, or that bound after
// the phone answered the re-key's hello.
TEST(PhoneNearbyPump, AReKeyThatNobodyAnswersStillLocks) {
  enum class What { stalls, mumbles };
  struct Row {
    const char* name;
    What what;
    std::int64_t away_s;
  };
  const Row rows[] = {
      {"a stalled app, 10 s", What::stalls, 10},
      {"a stalled app, 30 s", What::stalls, 30},
      {"writing parts, the first probe unconfirmed, 10 s", What::mumbles, 10},
      {"writing parts, the first probe unconfirmed, 30 s", What::mumbles, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario sc;
    sc.pair();
    Pump pump(sc, 450, 0, kPumpSeed + 0x400, 0);
    pump_comes_near(sc, pump, static_cast<std::uint32_t>(row.away_s));
    ASSERT_TRUE(pump.near());
    const std::int64_t rekey_at = std::get<Established>(sc.s.session).at_ms + kSessionLifetimeMs;
    pump.run_until(rekey_at - 500);
    const auto last_reading = *sc.s.detector.last_reading_ms();
    // The bound: the re-key's, from the close, and once more from the phone's answer to the
    // re-key's hello.
    std::int64_t bound = std::max(row.away_s * 1'000, kProbeIntervalMs + kRekeyGraceMaxMs);
    if (row.what == What::stalls) {
      pump.stall();
    } else {
      while (!is_established(sc.s) || std::get<Established>(sc.s.session).at_ms < rekey_at) {
        ASSERT_TRUE(pump.locks.empty());
        pump.run_for(100);
      }
      const std::int64_t established = std::get<Established>(sc.s.session).at_ms;
      bound = std::max(bound, established - last_reading + kRekeyGraceMaxMs);
      pump.mumble();
    }
    pump.run_for(60'000);
    ASSERT_EQ(pump.locks.size(), 1u);
    EXPECT_EQ(*sc.s.detector.last_reading_ms(), last_reading);
    const std::int64_t after = pump.locks[0] - last_reading;
    std::printf("[ figures ] re-key unanswered, %s: locked %lld ms after the reading\n", row.name,
                static_cast<long long>(after));
    EXPECT_GE(after, row.away_s * 1'000);
    EXPECT_LE(after, bound + 1'000);
  }
}

// A slow link, its chunks' times drawn ±20 %: a reply (three writes) may still be arriving when
// its probe's window ends. Nothing starts over under it; the reading is as old as the reply's
// first write, so at 0.6 and 0.8 s a chunk the phone is read near, keeps its one session and never
// locks the PC.
TEST(PhoneNearbyPump, NoStartOverWhileTheAnswerIsArriving) {
  struct Row {
    std::int64_t per_chunk;
    bool read_near;
  };
  for (const Row row : {Row{600, true}, Row{800, true}}) {
    for (std::uint32_t run = 0; run < 8; ++run) {
      const std::uint32_t seed = kPumpSeed + 0x100 + run;
      SCOPED_TRACE(::testing::Message() << row.per_chunk << " ms a chunk, seed " << seed);
      Scenario sc;
      sc.pair();
      Pump pump(sc, row.per_chunk, 0.2, seed, run * 125);
      pump_comes_near(sc, pump, 10);
      pump.run_for(60'000);
      EXPECT_EQ(pump.cut_answers, 0);
      EXPECT_EQ(pump.sessions, 1);
      EXPECT_EQ(pump.hellos.size(), 1u);
      EXPECT_EQ(pump.near(), row.read_near);
      EXPECT_TRUE(pump.locks.empty());
    }
  }
}

// The phone's app stalls while its stack confirms every indication, then restarts and waits for a
// hello: greeted within about a minute whatever the stall, at no more hellos than the budget's.
TEST(PhoneNearbyPump, ARecoveringAppIsGreetedWithinAMinuteWhateverItsStall) {
  for (const std::int64_t stall : {60'000, 90'000, 300'000, 330'000, 1'200'000, 1'230'000}) {
    const std::int64_t minutes = stall / 60'000;
    const std::uint32_t seed = kPumpSeed + 0x200 + static_cast<std::uint32_t>(stall / 1'000);
    SCOPED_TRACE(::testing::Message() << stall << " ms, seed " << seed);
    Scenario sc;
    sc.pair();
    Pump pump(sc, 300, 0, seed, 500);
    pump_comes_near(sc, pump, 30);
    ASSERT_TRUE(pump.near());
    const std::size_t before = pump.hellos.size();
    const std::size_t sent_before = pump.sent_hellos.size();
    pump.stall();
    pump.run_for(stall);
    pump.recover();
    const std::int64_t recovered = now_ms(sc.s);
    const std::size_t during = pump.sent_hellos.size() - sent_before;
    pump.run_for(120'000);
    ASSERT_GT(pump.hellos.size(), before);
    const std::int64_t waited = pump.hellos[before] - recovered;
    std::printf("[ figures ] stall of %lld s: %zu hellos in it, greeted %lld ms after\n",
                static_cast<long long>(stall / 1'000), during, static_cast<long long>(waited));
    EXPECT_LE(waited, kHelloIntervalMs + 3'000);
    EXPECT_LE(static_cast<std::int64_t>(during), kHelloBurst + minutes + 1);
    EXPECT_TRUE(pump.near());
  }
}

// The phone's link replaced unreported a second time before it answered a probe, or its answers
// to two hellos lost: each time it is greeted again before the shortest away time runs out, and
// where its silence stays shorter than the away time the PC does not lock.
TEST(PhoneNearbyPump, AfterASecondReplacementOrLostAnswersThePhoneIsGreetedWithinTheAwayTime) {
  enum class What { second_replacement, lost_answers };
  struct Row {
    const char* name;
    What what;
    std::uint32_t away_s;
    bool may_lock;  // the phone's silence itself reaches the away time
  };
  const Row rows[] = {
      {"a second replacement, 10 s", What::second_replacement, 10, true},
      {"a second replacement, 15 s", What::second_replacement, 15, false},
      {"a second replacement, 20 s", What::second_replacement, 20, false},
      {"two lost hello answers, 10 s", What::lost_answers, 10, true},
      {"two lost hello answers, 20 s", What::lost_answers, 20, false},
  };
  for (const Row& row : rows) {
    for (std::uint32_t offset = 0; offset < 8; ++offset) {
      const std::uint32_t seed = kPumpSeed + 0x300 + offset;
      SCOPED_TRACE(::testing::Message() << row.name << ", seed " << seed);
      Scenario sc;
      sc.pair();
      Pump pump(sc, 100, 0, seed, offset * 125);
      pump_comes_near(sc, pump, row.away_s);
      ASSERT_TRUE(pump.near());
      if (row.what == What::second_replacement) {
        pump.replace_after_next_session = true;
      } else {
        pump.lose_hello_answers = 2;
      }
      const std::size_t before = pump.hellos.size();
      pump.replace_link_after_a_reading();
      const auto last_reading = *sc.s.detector.last_reading_ms();
      pump.run_for(60'000);
      ASSERT_GE(pump.hellos.size(), before + (row.what == What::second_replacement ? 2 : 3));
      // After the second replacement, or each lost answer, the next hello comes within the
      // shortest away time.
      if (row.what == What::second_replacement) {
        ASSERT_TRUE(pump.replaced_at.has_value());
        const auto next = std::ranges::find_if(
            pump.hellos, [&](std::int64_t at) { return at > *pump.replaced_at; });
        ASSERT_NE(next, pump.hellos.end());
        EXPECT_LT(*next - *pump.replaced_at, kAwayTimeoutMinMs);
      } else {
        for (std::size_t k = before + 1; k < before + 3; ++k) {
          EXPECT_LT(pump.hellos[k] - pump.hellos[k - 1], kAwayTimeoutMinMs) << k;
        }
      }
      if (offset == 0) {
        std::printf("[ figures ] %s: hellos at", row.name);
        for (std::size_t k = before; k < pump.hellos.size() && k < before + 4; ++k) {
          std::printf(" +%lld", static_cast<long long>(pump.hellos[k] - last_reading));
        }
        std::printf(" ms after the last reading; %zu locks\n", pump.locks.size());
      }
      if (!row.may_lock) {
        EXPECT_TRUE(pump.locks.empty());
      }
      EXPECT_TRUE(pump.near());
    }
  }
}

// Hours of model time on the pump; PELMORAN_PUMP_HOURS asks for longer runs (the figures of
// docs/phone-protocol.md were taken with 8), which take about a second of processor time each.
std::int64_t pump_hours(std::int64_t suite) {
  if (const char* asked = std::getenv("PELMORAN_PUMP_HOURS")) {
    const long long hours = std::atoll(asked);
    if (hours > 0) return hours;
  }
  return suite;
}

// What a phone that answers every probe came to over a run on the pump, its link's pace drawn
// ±20 % a chunk.
struct PacedRun {
  int locks = 0;
  int went_near = 0;  // times the detector went near
  std::int64_t first_near_ms = -1;
  // The longest wait between two readings once near: across the hourly re-key, at these paces.
  std::int64_t longest_gap_ms = 0;
};

PacedRun run_paced(std::int64_t per_chunk, std::size_t pdu, std::uint32_t away_s,
                   std::uint32_t seed, std::int64_t run_ms) {
  Scenario sc;
  sc.pair();
  Pump pump(sc, per_chunk, 0.2, seed, (seed % 8) * 125);
  pump.pdu = pdu;
  sc.s.policies = ProxPolicies{away_s, true, true};
  apply_detector_config(sc.s);
  const std::int64_t began = now_ms(sc.s);
  pump.start();
  PacedRun run;
  bool was_near = false;
  auto last = sc.s.detector.last_reading_ms();
  for (std::int64_t t = 0; t < run_ms; t += 1'000) {
    pump.run_for(1'000);
    if (pump.near() && !was_near) {
      ++run.went_near;
      if (run.first_near_ms < 0) run.first_near_ms = now_ms(sc.s) - began;
    }
    was_near = pump.near();
    const auto reading = sc.s.detector.last_reading_ms();
    if (was_near && reading && last && reading != last) {
      run.longest_gap_ms = std::max(run.longest_gap_ms, *reading - *last);
    }
    last = reading;
  }
  run.locks = static_cast<int>(pump.locks.size());
  return run;
}

// Every pace from 0.3 s a write to past the slowest read near, at the smallest PDU (a probe and a
// reply three chunks each) and at 53 bytes (one each), at every away time the policy allows from
// its minimum: a phone on the desk answering every probe never locks the PC. Below the edge it is
// read near within two minutes and stays near; past it it stays searching, never flipping between
// near and away.
TEST(PhoneNearbyPump, APhoneThatAnswersEveryProbeNeverLocksWhateverItsPace) {
  struct Pace {
    std::size_t pdu;
    std::int64_t per_chunk;
  };
  const Pace paces[] = {{kMinPdu, 300},   {kMinPdu, 450},   {kMinPdu, 600},   {kMinPdu, 650},
                        {kMinPdu, 700},   {kMinPdu, 800},   {kMinPdu, 900},   {kMinPdu, 1'000},
                        {kMinPdu, 1'100}, {kMinPdu, 1'200}, {kMinPdu, 1'400}, {kMinPdu, 1'600},
                        {kMinPdu, 2'000}, {kMinPdu, 2'500}, {53, 300},        {53, 1'000},
                        {53, 1'300},      {53, 1'400},      {53, 1'600},      {53, 1'800},
                        {53, 2'000},      {53, 2'500}};
  const std::int64_t hours = pump_hours(1);
  for (const std::uint32_t away_s : {10u, 15u, 20u, 30u}) {
    for (const Pace& pace : paces) {
      const std::uint32_t seed =
          kPumpSeed + 0x500 + static_cast<std::uint32_t>(pace.per_chunk / 50) + away_s * 0x100;
      SCOPED_TRACE(::testing::Message() << pace.per_chunk << " ms a chunk +-20 % at " << pace.pdu
                                        << " bytes, away time " << away_s << " s, seed " << seed);
      const PacedRun run = run_paced(pace.per_chunk, pace.pdu, away_s, seed, hours * 3'600'000);
      std::printf(
          "[ figures ] %lld ms a write +-20 %%, %zu bytes, away %u s, %lld h: %d locks, near %d "
          "times, first after %lld ms, longest wait between readings %lld ms\n",
          static_cast<long long>(pace.per_chunk), pace.pdu, away_s, static_cast<long long>(hours),
          run.locks, run.went_near, static_cast<long long>(run.first_near_ms),
          static_cast<long long>(run.longest_gap_ms));
      EXPECT_EQ(run.locks, 0);
      // Near at most twice: once, and once more after the baseline taken at the twelfth reading
      // arms the detector anew.
      EXPECT_LE(run.went_near, 2);
      if (pace.per_chunk <= 600) {
        EXPECT_GE(run.first_near_ms, 0);
        EXPECT_LE(run.first_near_ms, 120'000);
      }
      if (pace.per_chunk >= 2'500) {
        EXPECT_EQ(run.went_near, 0);
      }
    }
  }
}

// The roads that cost the phone a hello answer or its link, on slow links at away times of 15 and
// 20 s (the re-key's also at 10 s), each pace drawn ±20 %: its answers to two hellos lost, its link
// replaced a second time before it answered a probe, and the hourly re-key with its answer to the
// first hello lost while a stranger in reach writes parts of a message that never ends. The phone
// is read again, and near; the PC locks only where the phone's silence itself (from its last
// reading to its next) reached the away time, never sooner. The figures are
// docs/phone-protocol.md's.
TEST(PhoneNearbyPump, LostAnswersReplacementsAndAStrangerDuringTheReKey) {
  enum class What { lost_answers, second_replacement, rekey_with_stranger };
  struct Row {
    const char* name;
    What what;
  };
  const Row rows[] = {
      {"two lost hello answers", What::lost_answers},
      {"a second replacement", What::second_replacement},
      {"the re-key, one lost answer, a stranger writing parts", What::rekey_with_stranger},
  };
  for (const Row& row : rows) {
    for (const std::int64_t per_chunk : {100, 300, 450, 600}) {
      for (const std::uint32_t away_s : {10u, 15u, 20u}) {
        // At the shortest away time only the re-key is bound not to lock: the others' silence
        // reaches it on any link.
        if (away_s == 10 && row.what != What::rekey_with_stranger) continue;
        const std::int64_t away_ms = away_s * 1'000;
        int locks = 0;
        std::int64_t longest_silence = 0;
        for (std::uint32_t run = 0; run < 4; ++run) {
          const std::uint32_t seed =
              kPumpSeed + 0x600 + static_cast<std::uint32_t>(per_chunk) + away_s * 0x10 + run;
          SCOPED_TRACE(::testing::Message()
                       << row.name << ", " << per_chunk << " ms a chunk +-20 %, away time "
                       << away_s << " s, seed " << seed);
          Scenario sc;
          sc.pair();
          Pump pump(sc, per_chunk, 0.2, seed, run * 250);
          pump_comes_near(sc, pump, away_s);
          ASSERT_TRUE(pump.near());
          if (row.what == What::rekey_with_stranger) {
            const std::int64_t rekey_at =
                std::get<Established>(sc.s.session).at_ms + kSessionLifetimeMs;
            pump.run_until(rekey_at - 3'000);
            pump.stranger_every = 1'500;
            pump.lose_hello_answers = 1;
            // The silence is the re-key's: from the last reading before it.
            pump.run_until(rekey_at + 1'000);
          } else {
            if (row.what == What::lost_answers) {
              pump.lose_hello_answers = 2;
            } else {
              pump.replace_after_next_session = true;
            }
            pump.replace_link_after_a_reading();
          }
          const std::int64_t last_reading = *sc.s.detector.last_reading_ms();
          while (sc.s.detector.last_reading_ms() == last_reading &&
                 now_ms(sc.s) - last_reading < 120'000) {
            pump.run_for(100);
          }
          const std::int64_t silence = *sc.s.detector.last_reading_ms() - last_reading;
          longest_silence = std::max(longest_silence, silence);
          pump.run_for(60'000);
          locks += static_cast<int>(pump.locks.size());
          EXPECT_LT(silence, 60'000);
          if (silence < away_ms) {
            EXPECT_TRUE(pump.locks.empty());
          }
          for (const std::int64_t at : pump.locks) EXPECT_GE(at - last_reading, away_ms);
          EXPECT_LE(pump.locks.size(), 1u);
          EXPECT_TRUE(pump.near());
        }
        std::printf(
            "[ figures ] %s, %lld ms a write +-20 %%, away %u s: longest silence %lld ms, "
            "%d locks in 4 runs\n",
            row.name, static_cast<long long>(per_chunk), away_s,
            static_cast<long long>(longest_silence), locks);
        if (row.what == What::rekey_with_stranger) {
          EXPECT_EQ(locks, 0);
        }
      }
    }
  }
}

// The phone's app gone mid-session (its stack still confirming every indication) while a stranger
// in reach writes parts of a message that never ends: the hellos go on as for a confirmed hello,
// the away lock comes at its time, and the hour after it brings no more hellos than the budget's.
TEST(PhoneNearbyPump, AStrangerWritingPartsHoldsNeitherTheAwayLockNorTheHelloBound) {
  for (const std::uint32_t away_s : {10u, 30u}) {
    const std::uint32_t seed = kPumpSeed + 0x700 + away_s;
    SCOPED_TRACE(::testing::Message() << "away time " << away_s << " s, seed " << seed);
    Scenario sc;
    sc.pair();
    Pump pump(sc, 450, 0.2, seed, 375);
    pump_comes_near(sc, pump, away_s);
    ASSERT_TRUE(pump.near());
    pump.stranger_every = 1'500;
    pump.stall();
    const std::int64_t last_reading = *sc.s.detector.last_reading_ms();
    const std::size_t sent_before = pump.sent_hellos.size();
    pump.run_for(120'000);
    ASSERT_EQ(pump.locks.size(), 1u);
    // Each confirmed hello is greeted again once its window passed and the stranger's part grew
    // older than a hello answer could take: never taken for one nobody received, which would
    // hold the greetings back for a quiet spell.
    ASSERT_GE(pump.sent_hellos.size(), sent_before + kHelloBurst);
    for (std::size_t k = sent_before + 1; k < sent_before + kHelloBurst; ++k) {
      EXPECT_LE(pump.sent_hellos[k] - pump.sent_hellos[k - 1],
                kHelloAnswerWindowMs + kHelloAnswerArrivingMaxMs + 4'000)
          << k;
    }
    EXPECT_FALSE(sc.s.quiet_until_ms.has_value());
    const std::int64_t after = pump.locks[0] - last_reading;
    EXPECT_GE(after, away_s * 1'000);
    EXPECT_LE(after, away_s * 1'000 + 1'000);
    const std::size_t before = pump.sent_hellos.size();
    pump.run_for(3'600'000);
    const std::size_t hellos = pump.sent_hellos.size() - before;
    std::printf(
        "[ figures ] a stalled app and a stranger writing parts, away %u s: locked %lld ms "
        "after the last reading, %zu hellos in the hour after\n",
        away_s, static_cast<long long>(after), hellos);
    EXPECT_LE(static_cast<std::int64_t>(hellos), kHelloBurst + 3'600'000 / kHelloIntervalMs);
  }
}

// A device that ends every part it wrote and at once begins another always has something young
// arriving: the wait for a confirmed hello's answer, and the re-key's for its hello, are still
// counted from the hello. A stranger doing it while the phone's answer to the re-key's hello is
// lost: the phone is greeted again within the hello's bound and never locked. The session's own
// device doing it, the phone's app stalled: the away lock comes at the re-key's bound.
TEST(PhoneNearbyPump, ADeviceThatKeepsBeginningMessagesHoldsNoHelloAndNoReKey) {
  enum class Who { stranger, relay };
  struct Row {
    const char* name;
    Who who;
    std::int64_t per_chunk;
    std::uint32_t away_s;
  };
  const Row rows[] = {
      {"a stranger, one lost answer, 0.1 s a chunk, 30 s", Who::stranger, 100, 30},
      {"a stranger, one lost answer, 0.45 s a chunk, 60 s", Who::stranger, 450, 60},
      {"the session's device, the app stalled, 10 s", Who::relay, 450, 10},
      {"the session's device, the app stalled, 30 s", Who::relay, 450, 30},
  };
  for (const Row& row : rows) {
    const std::uint32_t seed = kPumpSeed + 0x800 + row.away_s;
    SCOPED_TRACE(::testing::Message() << row.name << ", seed " << seed);
    Scenario sc;
    sc.pair();
    Pump pump(sc, row.per_chunk, 0.2, seed, 625);
    pump_comes_near(sc, pump, row.away_s);
    ASSERT_TRUE(pump.near());
    const std::int64_t rekey_at = std::get<Established>(sc.s.session).at_ms + kSessionLifetimeMs;
    pump.run_until(rekey_at - 500);
    const std::int64_t last_reading = *sc.s.detector.last_reading_ms();
    const std::size_t reached_before = pump.hellos.size();
    pump.dribble_every = 1'800;
    if (row.who == Who::stranger) {
      pump.lose_hello_answers = 1;
      pump.run_for(90'000);
      ASSERT_GT(pump.hellos.size(), reached_before);
      const std::int64_t lost_reached = pump.hellos[reached_before];
      const auto next_sent = std::ranges::upper_bound(pump.sent_hellos, lost_reached);
      EXPECT_NE(next_sent, pump.sent_hellos.end()) << "never greeted again";
      if (next_sent != pump.sent_hellos.end()) {
        std::printf("[ figures ] %s: greeted again %lld ms after the lost answer's hello arrived\n",
                    row.name, static_cast<long long>(*next_sent - lost_reached));
        EXPECT_LE(*next_sent - lost_reached,
                  kHelloAnswerWindowMs + kHelloAnswerArrivingMaxMs + 1'000);
      }
      EXPECT_NE(*sc.s.detector.last_reading_ms(), last_reading);
      EXPECT_TRUE(pump.locks.empty());
      EXPECT_TRUE(pump.near());
    } else {
      pump.dribbler = Pump::kDevice;
      pump.stall();
      pump.run_for(90'000);
      EXPECT_EQ(pump.locks.size(), 1u) << "never locked";
      if (pump.locks.empty()) continue;
      const std::int64_t after = pump.locks[0] - last_reading;
      std::printf("[ figures ] %s: locked %lld ms after the last reading\n", row.name,
                  static_cast<long long>(after));
      EXPECT_GE(after, row.away_s * 1'000);
      EXPECT_LE(after,
                std::max<std::int64_t>(row.away_s * 1'000, kProbeIntervalMs + kRekeyGraceMaxMs +
                                                               kHelloAnswerArrivingMaxMs) +
                    1'000);
    }
  }
}

// The phone away, other devices around it for an hour, each the way the field saw: the hellos
// stay within the stated bound whatever they do.
TEST(PhoneNearbyScenario, StrangersKeepTheHellosWithinTheirBoundWhileThePhoneIsAway) {
  constexpr ClientId kSubscribers = 0x5000, kStranger = 0x5003;
  constexpr std::int64_t kBound = kHelloBurst + 3'600'000 / kHelloIntervalMs;
  enum class Who { writes_a_byte, writes_junk, arrives, confirms, all };
  struct Case {
    const char* name;
    Who who;
    int every_s;
    int at_most;  // hellos in the hour
  };
  const Case cases[] = {
      {"a stranger writing one byte every 5 s", Who::writes_a_byte, 5, kBound},
      {"a stranger writing a whole message that opens nowhere every 5 s, on 23-byte PDUs",
       Who::writes_junk, 5, kBound},
      {"a device coming in reach every 20 s", Who::arrives, 20, kBound},
      // It may be the phone with its app stalled: greeted at the budget's pace, to be served soon
      // after it recovers.
      {"a subscribed device that confirms every indication and never answers", Who::confirms, 1,
       kBound},
      {"all of them at once, every second", Who::all, 1, kBound},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Scenario sc;
    sc.pair();
    on_client_gone(sc.s, kPhone);
    sc.f.ble->take();
    on_client_subscribed(sc.s, kSubscribers, 23);
    int hellos = 0;
    bool first = true;  // the next chunk begins a message
    // What the PC queued reaches the confirming stranger, or nobody.
    const auto carry = [&](bool confirmed) {
      for (auto& [to, bytes] : sc.f.ble->take()) {
        if (first && bytes.size() > 3 && bytes[3] == kPcSessionHelloType) ++hellos;
        first = bytes[0] == kChunkLast;
        if (bytes[0] != kChunkLast) continue;
        if (confirmed) {
          on_indication_confirmed(sc.s, to, bytes);
        } else {
          handle_ble_event(sc.s, IndicationFailed{to});
        }
      }
    };
    const bool confirms = k.who == Who::confirms || k.who == Who::all;
    carry(confirms);
    for (int t = 1; t <= 3'600; ++t) {
      sc.f.clock->advance(1'000);
      on_tick(sc.s, sc.f.clock->idle);
      carry(confirms);
      if (t % k.every_s != 0) continue;
      if (k.who == Who::writes_a_byte || k.who == Who::all) {
        on_client_write(sc.s, kStranger, std::vector<std::uint8_t>{0x00}, 23);
      }
      if (k.who == Who::writes_junk || k.who == Who::all) {
        const ByteVec junk(kMinSessionFrameSize + 23, 0x5a);
        for (const auto& w : SimulatedPhone::chunk(junk, kMinPdu)) {
          on_client_write(sc.s, kStranger, w, kMinPdu);
        }
      }
      if (k.who == Who::arrives || k.who == Who::all) {
        handle_ble_event(sc.s, DeviceInReach{kSubscribers});
      }
      carry(confirms);
    }
    std::printf("[ figures ] hellos in an hour, %s: %d\n", k.name, hellos);
    EXPECT_LE(hellos, k.at_most);
    EXPECT_EQ(sc.f.pc_lock->locks, 0);  // it was never near since the phone left
  }
}

class MtuScenario : public ::testing::TestWithParam<std::pair<std::uint64_t, std::size_t>> {};

TEST_P(MtuScenario, TheLinkWorksAtTheSmallestAndLargestPdu) {
  const auto [reported, used] = GetParam();
  Scenario sc(used);
  sc.pair();
  on_client_gone(sc.s, kPhone);
  sc.f.ble->take();
  on_client_subscribed(sc.s, kPhone, reported);
  EXPECT_EQ(sc.s.max_pdu, used);
  const auto indications = sc.f.ble->indications;
  ASSERT_FALSE(indications.empty());
  // The 66-byte hello: 68 wire bytes in pieces of max_pdu - 4.
  const std::size_t piece = used - 4;
  EXPECT_EQ(indications.size(), (68 + piece - 1) / piece);
  for (std::size_t i = 0; i < indications.size(); ++i) {
    EXPECT_EQ(indications[i].second[0], i + 1 == indications.size() ? 1 : 0);
    EXPECT_LE(indications[i].second.size(), used - 3);
  }
  auto probe = sc.answer_hello();
  ASSERT_TRUE(probe.has_value());
  sc.reply(*probe, -50);
  EXPECT_EQ(sc.s.baseline_samples.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pdus, MtuScenario,
                         ::testing::Values(std::pair<std::uint64_t, std::size_t>{0, 23},
                                           std::pair<std::uint64_t, std::size_t>{23, 23},
                                           std::pair<std::uint64_t, std::size_t>{517, 517},
                                           std::pair<std::uint64_t, std::size_t>{600, 517}));

}  // namespace
}  // namespace pelmoran::proximity
