// The simulated phone against the proximity core through the real Bluetooth LE worker and BlueZ's
// stand-in: every chunk either way crosses the system bus as BlueZ would carry it (writes with
// the device and mtu options, indications as Value changes that the central confirms). The test
// plays the phone-nearby thread: it hands the worker's events to the core and moves its clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "ext_unlock/phone_unlock.hpp"
#include "fakes/fake_prox_hooks.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "phone/pairing_confirm.hpp"
#include "phone/simulated_phone.hpp"
#include "proximity/ble_client_ledger.hpp"
#include "proximity/ble_dispatch.hpp"
#include "proximity/events.hpp"
#include "proximity/prox_os_bluez.hpp"
#include "proximity/state.hpp"
#include "support/bluez_bus.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::proximity {
namespace {

using namespace std::chrono_literals;
using pelmoran::testing::ByteVec;
using pelmoran::testing::FakeProxClock;
using pelmoran::testing::FakeProxHooks;
using pelmoran::testing::PhoneProbe;
using pelmoran::testing::SimulatedPhone;
using shell::SessionEventKind;

constexpr std::uint16_t kMtu = 185;
// An attribute value is at most 512 bytes, whatever the MTU: bluetoothd cuts or refuses longer.
constexpr unsigned kLargestValue = 512;
// Connected before the phone, first in BlueZ's list, and never subscribed: a keyboard.
constexpr const char* kKeyboardMac = "11:22:33:44:55:66";
constexpr const char* kKeyboard = "/org/bluez/hci0/dev_11_22_33_44_55_66";

// The worker's link, counting the chunks it was handed, so that the test knows when BlueZ has
// carried all of them.
class CountingLink final : public BleLink {
 public:
  explicit CountingLink(std::unique_ptr<BleLink> inner) : inner_(std::move(inner)) {}
  bool is_available() const override { return inner_->is_available(); }
  void start_advertising(AdvertisingHint hint) override { inner_->start_advertising(hint); }
  void stop_advertising() override { inner_->stop_advertising(); }
  void indicate(ClientId client, std::span<const std::uint8_t> data) override {
    ++sent;
    inner_->indicate(client, data);
  }
  std::atomic<std::size_t> sent = 0;

 private:
  std::unique_ptr<BleLink> inner_;
};

class PhoneOverBluez : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.start(PELMORAN_BLUEZ_TEMPLATE,
                           std::string(R"({"connected": [")") + kKeyboardMac + R"("]})"));
    ext_ = ext_unlock::ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_),
                                             std::nullopt, random_);
    ext_->set_ext_enabled(true);
    ext_->set_ext_session_locked(false);
    unlock_->attach_ext(ext_);
    unlock_->session_locked = false;
    unlock_->vault_locked = false;
    auto clock = std::make_unique<FakeProxClock>();
    auto receiver = std::make_unique<ext_unlock::PhoneUnlockReceiver>(
        unlock_, *clock, [this] { ++vault_locks_; }, [this] { ++page_notes_; });
    auto hooks = f_.take(std::move(receiver), std::move(clock));
    auto link = std::make_unique<CountingLink>(
        ble::start_ble_worker(events_.callback(), ble::kReadyWait, [this] {
          std::lock_guard lock(end_mutex_);
          ended_ = true;
          end_.notify_all();
        }));
    link_ = link.get();
    hooks.ble_link = std::move(link);
    f_.ble = nullptr;  // the real link took the fake's place
    s_ = new_proximity_state(std::move(hooks), random_, std::nullopt, true, true, false);
    s_.policies = ProxPolicies{10, true, true};
    apply_detector_config(s_);
    phone_path_ = bus_.add_device("AA:BB:CC:DD:EE:01");
    pump();
  }
  void TearDown() override {
    s_.hooks.release();
    std::unique_lock lock(end_mutex_);
    EXPECT_TRUE(end_.wait_for(lock, 10s, [&] { return ended_; }));
  }

  // Hands the worker's events to the core until none came for `quiet`.
  void pump(std::chrono::milliseconds quiet = 100ms) {
    while (auto e = events_.next(quiet)) {
      if (const auto* a = std::get_if<AdvertisingStatus>(&*e);
          a && a->status == kAdvertisingFailed) {
        ++advertising_failures_;
      }
      if (std::holds_alternative<Received>(*e)) ++writes_seen_;
      handle_ble_event(s_, std::move(*e));
    }
  }

  // Pumps until `done` holds. What BlueZ does in reply to a signal or a registration reaches the
  // worker asynchronously, and on a loaded machine a quiet spell comes long before it does.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump(50ms);
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  // The phone subscribes, and does nothing more than the protocol asks. Which device subscribed
  // BlueZ does not say, so the chunks are cut for the smallest MTU until the phone has proved
  // itself.
  void subscribe() {
    ASSERT_TRUE(bus_.central_notify(phone_path_, true));
    // The worker answers StartNotify first and lists the client after.
    ASSERT_TRUE(pump_until([&] { return s_.current_client.has_value(); }));
    EXPECT_EQ(s_.max_pdu, ble::kDefaultPdu);
  }

  // Every chunk the core sent, as the phone received it through BlueZ, put back into messages.
  std::vector<ByteVec> to_phone() {
    std::vector<ByteVec> messages;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received_ < link_->sent && std::chrono::steady_clock::now() < deadline) {
      pump(0ms);
      for (auto& chunk : bus_.take_indications(phone_path_)) {
        ++received_;
        EXPECT_LE(chunk.size(), std::min(mtu_ - 3u, kLargestValue));
        if (auto m = phone_.receive_indication(chunk)) messages.push_back(std::move(*m));
      }
      if (received_ < link_->sent) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(received_, link_->sent.load());
    return messages;
  }

  // The phone's message, written chunk by chunk; each write reaches the core.
  void from_phone(std::span<const std::uint8_t> payload) {
    for (const auto& chunk :
         SimulatedPhone::chunk(payload, std::min(mtu_ - 3u, kLargestValue) + 3)) {
      ASSERT_TRUE(bus_.central_write(phone_path_, mtu_, chunk));
      for (;;) {
        auto e = events_.next();
        ASSERT_TRUE(e.has_value()) << "the write did not arrive";
        const bool write = std::holds_alternative<Received>(*e);
        handle_ble_event(s_, std::move(*e));
        if (write) break;
      }
    }
  }

  // A pairing attempt begins and the PC advertises for it.
  void begin_pairing() {
    s_.pending_pairing = PendingPairing{
        new_pairing_attempt("Desk PC", *codec::parse_uuid("8f14e45f-ceea-467f-a0e6-3f2c1d0b9a87"),
                            now_ms(s_), random_),
        std::nullopt, std::nullopt};
    apply_detector_config(s_);
    ASSERT_TRUE(pump_until([&] { return bus_.state().flag("advertisement"); }));
  }

  void pair() {
    begin_pairing();
    subscribe();
    hand_off();
    confirm();
  }

  // The phone's handoff, the PC's answer with the code both screens show, the phone's payload.
  void hand_off() {
    auto handoff = phone_.scan_link(pairing_link_payload(s_.pending_pairing->attempt).span());
    ASSERT_TRUE(handoff.has_value());
    from_phone(*handoff);
    EXPECT_EQ(s_.max_pdu, std::min(mtu_ - 3u, kLargestValue) + 3);
    auto reply = to_phone();
    ASSERT_EQ(reply.size(), 1u);
    auto code = phone_.accept_pc_handoff(reply[0]);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, s_.pending_pairing->code.value_or(""));
    from_phone(phone_.sealed_payload());
    ASSERT_TRUE(s_.pending_pairing->phone_payload.has_value());
  }

  // The confirm op's work, done here with the protocol's own pieces.
  void confirm() {
    auto pending = std::move(*s_.pending_pairing);
    s_.pending_pairing.reset();
    auto confirmed = testing::confirm_pending_pairing(pending, random_);
    ASSERT_TRUE(confirmed.has_value());
    vault_key_ = std::move(confirmed->vault_key);
    send_message(s_, confirmed->answer);
    auto answer = to_phone();
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_TRUE(phone_.accept_pc_payload(answer[0]).has_value());
    s_.pairing = std::move(confirmed->record);
    set_session_state(s_, Idle{}, now_ms(s_));
    drop_pairing_attempt(pending.attempt);
    apply_detector_config(s_);
    pump();
  }

  // One second passes; the probe that the tick sent, if any.
  // One second; the probe that came, if any. `answer_hellos`: a hello that came is answered, as
  // the protocol has it, and the new session's first probe is the one returned.
  std::optional<PhoneProbe> tick(bool answer_hellos = false) {
    f_.clock->advance(1'000);
    on_tick(s_, f_.clock->idle);
    std::optional<PhoneProbe> probe;
    for (auto& m : to_phone()) {
      if (answer_hellos && !m.empty() && m[0] == kPcSessionHelloType) {
        probe = answer_hello(m);
      } else if (auto p = phone_.open_probe(m)) {
        probe = *p;
      }
    }
    return probe;
  }

  // The PC's hello answered: its confirmation and first probe come back.
  std::optional<PhoneProbe> answer_hello(std::span<const std::uint8_t> hello) {
    auto answer = phone_.answer_session_hello(hello);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return std::nullopt;
    from_phone(*answer);
    auto replies = to_phone();
    EXPECT_EQ(replies.size(), 2u);
    if (replies.size() != 2) return std::nullopt;
    EXPECT_TRUE(phone_.accept_pc_confirmation(replies[0]).has_value());
    auto probe = phone_.open_probe(replies[1]);
    return probe ? std::optional(*probe) : std::nullopt;
  }

  // Ticks until the PC's hello reaches the phone: at once after a subscription the worker
  // reported, or at the latest when the PC gives up on its last hello (12 s). A hello sent while
  // nobody subscribed was in reach goes unconfirmed: the worker waits 5 s (its own clock) before
  // the next indication, and drops what queued behind it, so the phone may see only part of what
  // was sent before the hello it answers.
  std::optional<ByteVec> await_hello() {
    for (int i = 0; i < 24; ++i) {
      f_.clock->advance(1'000);
      on_tick(s_, f_.clock->idle);
      pump(400ms);
      // The latest hello that came: the PC checks an answer against its latest one only.
      std::optional<ByteVec> hello;
      for (auto& chunk : bus_.take_indications(phone_path_)) {
        EXPECT_LE(chunk.size(), std::min(mtu_ - 3u, kLargestValue));
        auto m = phone_.receive_indication(chunk);
        if (m && !m->empty() && (*m)[0] == kPcSessionHelloType) hello = std::move(m);
      }
      if (hello) {
        received_ = link_->sent;
        return hello;
      }
    }
    return std::nullopt;
  }

  // The phone, back on a link of 23-byte PDUs, is greeted again and its session resumes with the
  // device that served it before: the probe its answer brought.
  std::optional<PhoneProbe> greeted_again_at_23(const std::optional<ClientId>& served) {
    auto hello = await_hello();
    // The PC also greets at once when the phone's device leaves, in case it is still subscribed,
    // and again when that reached nobody: the phone answers each hello it reads, as the protocol
    // has it, until the PC takes one.
    for (int i = 0; hello && i < 3; ++i) {
      auto answer = phone_.answer_session_hello(*hello);
      EXPECT_TRUE(answer.has_value());
      if (!answer) return std::nullopt;
      from_phone(*answer);
      auto replies = to_phone();
      if (replies.size() == 2 && phone_.accept_pc_confirmation(replies[0]).has_value()) {
        auto probe = phone_.open_probe(replies[1]);
        EXPECT_TRUE(is_established(s_));
        EXPECT_EQ(s_.session_writer, served);
        EXPECT_EQ(s_.max_pdu, 23u);
        return probe ? std::optional(*probe) : std::nullopt;
      }
      hello.reset();
      for (auto& r : replies) {
        if (!r.empty() && r[0] == kPcSessionHelloType) hello = std::move(r);
      }
      if (!hello) hello = await_hello();
    }
    ADD_FAILURE() << "the PC took none of the phone's answers";
    return std::nullopt;
  }

  // The session comes up once the phone answered the PC's hello, and the phone answers probes
  // until it counts as near.
  void establish_near() {
    auto hello = await_hello();
    ASSERT_TRUE(hello.has_value());
    auto probe = answer_hello(*hello);
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE(is_established(s_));
    from_phone(phone_.probe_reply(*probe, -50, 0));
    for (int i = 0; i < 5; ++i) {
      if (auto p = tick()) from_phone(phone_.probe_reply(*p, -50, 0));
    }
    ASSERT_EQ(s_.detector.mode(), DetectorMode::kNear);
  }

  std::optional<std::vector<std::uint8_t>> held_key() {
    std::lock_guard lock(unlock_->held_key.mutex);
    if (!unlock_->held_key.held) return std::nullopt;
    const auto& k = unlock_->held_key.held->key;
    return std::vector<std::uint8_t>(k.data(), k.data() + k.size());
  }

  testing::TempFolder folder_;
  testing::BluezBus bus_{folder_.path()};
  testing::BleEventQueue events_;
  std::mutex end_mutex_;
  std::condition_variable end_;
  bool ended_ = false;
  CountingLink* link_ = nullptr;
  std::size_t received_ = 0;
  std::uint16_t mtu_ = kMtu;  // the phone's
  int advertising_failures_ = 0;
  std::size_t writes_seen_ = 0;  // by pump

  SystemRandom random_;
  std::shared_ptr<testing::FakeDisk> disk_ = std::make_shared<testing::FakeDisk>();
  std::shared_ptr<ext_unlock::ExtUnlockState> ext_;
  std::shared_ptr<ext_unlock::PhoneUnlockState> unlock_ =
      std::make_shared<ext_unlock::PhoneUnlockState>();
  int vault_locks_ = 0;
  int page_notes_ = 0;
  FakeProxHooks f_;
  ProximityState s_;
  std::string phone_path_;
  SystemRandom phone_random_;
  SimulatedPhone phone_{phone_random_, "Pixel of Ada"};
  secret::SecretBytes vault_key_;
};

TEST_F(PhoneOverBluez, PairingASessionGoingAwayAndAGrantThatDeliversTheVaultKey) {
  pair();
  EXPECT_EQ(s_.pairing->phone_name, "Pixel of Ada");
  establish_near();

  // The phone falls silent: after the 10 s timeout the PC locks.
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(f_.pc_lock->locks, 1);
  EXPECT_EQ(vault_locks_, 1);
  EXPECT_EQ(s_.detector.mode(), DetectorMode::kAway);

  // The desktop session locks, and the user unlocks it before the phone is seen again; the
  // session watch updates the shared state before Phone nearby hears of each event.
  unlock_->session_locked = true;
  unlock_->vault_locked = true;
  on_session_event(s_, SessionEventKind::kLock, std::nullopt);
  unlock_->session_locked = false;
  on_session_event(s_, SessionEventKind::kUnlock, std::nullopt);

  // The phone answers again; once near, the PC asks it to unlock and its grant delivers the key.
  std::optional<ByteVec> request;
  for (int i = 0; i < 24 && !request; ++i) {
    if (auto p = tick(/*answer_hellos=*/true)) {
      from_phone(phone_.probe_reply(*p, -50, 0));
      if (auto next = to_phone(); !next.empty()) request = next.front();
    }
  }
  ASSERT_TRUE(request.has_value());
  auto grant = phone_.grant_unlock(*request);
  ASSERT_TRUE(grant.has_value());
  from_phone(*grant);
  EXPECT_EQ(held_key(),
            std::vector<std::uint8_t>(vault_key_.data(), vault_key_.data() + vault_key_.size()));
  EXPECT_EQ(page_notes_, 1);
  EXPECT_EQ(f_.events->logged.back(), "vault_unlocked_by_phone");
  // Nothing of it reached the keyboard.
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());
}

TEST_F(PhoneOverBluez, APhoneThatOnlySubscribesPairsAndHoldsASessionInItsOwnChunks) {
  pair();
  establish_near();
  EXPECT_EQ(s_.max_pdu, kMtu);
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());
}

// A device is the phone by what its frames prove: a second phone's writes of its own change
// nothing, one that hands in the first phone's answer before it does (a relay) holds the session
// only until the first phone's next answer.
TEST_F(PhoneOverBluez, ASecondPhoneHoldsTheSessionOnlyWithTheFirstOnesFramesUntilItsNext) {
  pair();
  establish_near();
  const auto served = s_.session_writer;
  // Another phone comes into reach, writes and subscribes while the first one's session runs.
  const std::string other = bus_.add_device("AA:BB:CC:DD:EE:02");
  ASSERT_TRUE(bus_.central_write(other, kMtu, {}));
  ASSERT_TRUE(bus_.central_notify(other, true));
  ASSERT_TRUE(pump_until([&] { return bus_.state().count("start_notify") == 2; }));
  pump();
  EXPECT_EQ(s_.session_writer, served);
  ASSERT_TRUE(is_established(s_));

  // The next probe reaches both phones; the other one sends the first phone's answer before it
  // does. That frame opens under the session's keys: it is the phone's, and is taken.
  std::optional<PhoneProbe> probe;
  for (int i = 0; i < 6 && !probe; ++i) probe = tick();
  ASSERT_TRUE(probe.has_value());
  EXPECT_FALSE(bus_.take_indications(other).empty());
  const auto reply = phone_.probe_reply(*probe, -50, 0);
  const auto chunks = SimulatedPhone::chunk(reply, kMtu);
  const std::size_t writes = writes_seen_;
  for (const auto& chunk : chunks) ASSERT_TRUE(bus_.central_write(other, kMtu, chunk));
  ASSERT_TRUE(pump_until([&] { return writes_seen_ >= writes + chunks.size(); }));
  EXPECT_NE(s_.session_writer, served);
  EXPECT_TRUE(is_established(s_));
  EXPECT_FALSE(s_.pending_probe.has_value());
  // The first phone's own copy comes second: a frame of the past, it changes nothing.
  from_phone(reply);
  EXPECT_TRUE(is_established(s_));
  EXPECT_NE(s_.session_writer, served);
  // Its answer to the next probe takes the session back.
  probe.reset();
  for (int i = 0; i < 6 && !probe; ++i) probe = tick();
  ASSERT_TRUE(probe.has_value());
  from_phone(phone_.probe_reply(*probe, -50, 0));
  EXPECT_FALSE(s_.pending_probe.has_value());
  EXPECT_EQ(s_.detector.mode(), DetectorMode::kNear);
  EXPECT_EQ(s_.session_writer, served);
}

TEST_F(PhoneOverBluez, TheRadioOffAndOnAgainBringsTheSessionBack) {
  pair();
  establish_near();
  const auto registrations = bus_.state().count("app_registrations");

  ASSERT_TRUE(bus_.set_powered(false));
  pump_until(
      [&] { return !s_.bluetooth_on && !s_.current_client && !bus_.state().flag("application"); });
  EXPECT_FALSE(s_.bluetooth_on);
  EXPECT_FALSE(s_.current_client.has_value());
  EXPECT_EQ(status_snapshot(s_).reason, "pc_bluetooth_off");
  EXPECT_FALSE(bus_.state().flag("application"));

  // Back on: the core asks to advertise again, the service is registered anew, and the phone,
  // subscribing again, gets a new session.
  ASSERT_TRUE(bus_.set_powered(true));
  pump_until(
      [&] { return s_.bluetooth_on && bus_.state().count("app_registrations") > registrations; });
  EXPECT_TRUE(s_.bluetooth_on);
  EXPECT_EQ(bus_.state().count("app_registrations"), registrations + 1);
  subscribe();
  establish_near();
}

TEST_F(PhoneOverBluez, ARefusedRegistrationIsRetriedWithTheNextHint) {
  pair();
  ASSERT_TRUE(bus_.set_powered(false));
  ASSERT_TRUE(pump_until([&] { return !s_.bluetooth_on && !bus_.state().flag("application"); }));
  // BlueZ refuses the application once when the radio comes back.
  ASSERT_TRUE(bus_.refuse(1, 0));
  const int failures = advertising_failures_;
  ASSERT_TRUE(bus_.set_powered(true));
  ASSERT_TRUE(pump_until([&] { return advertising_failures_ > failures; }));
  EXPECT_TRUE(s_.bluetooth_on);
  EXPECT_FALSE(bus_.state().flag("application"));
  // Ticks within the same hint period ask nothing more of the worker.
  tick();
  pump();
  EXPECT_FALSE(bus_.state().flag("application"));
  // The next period's hint is a new start, and this time BlueZ takes it.
  f_.clock->unix += kHintPeriodMs;
  tick();
  EXPECT_TRUE(pump_until([&] { return bus_.state().flag("advertisement"); }));
  EXPECT_TRUE(bus_.state().flag("application"));
  EXPECT_EQ(advertising_failures_, failures + 1);
  subscribe();
  establish_near();
}

TEST_F(PhoneOverBluez, AnIndicationThatIsNeverConfirmedEndsTheSessionAndStartsANewOne) {
  pair();
  establish_near();
  // The phone stops confirming; the next probe stays unconfirmed.
  ASSERT_TRUE(bus_.set_auto_confirm(phone_path_, false));
  const std::size_t before = link_->sent;
  for (int i = 0; i < 5 && link_->sent == before; ++i) {
    f_.clock->advance(1'000);
    on_tick(s_, f_.clock->idle);
  }
  ASSERT_GT(link_->sent, before);
  // After 5 s the worker gives up on it; the core drops the session and says hello again. What
  // the worker said before it (on a loaded machine, the confirmation of what went before the phone
  // stopped) reaches the core first, as the thread's pump hands it on.
  const auto give_up_by = std::chrono::steady_clock::now() + 8s;
  auto failed = events_.next(8s);
  while (failed && !std::holds_alternative<IndicationFailed>(*failed)) {
    handle_ble_event(s_, std::move(*failed));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up_by - std::chrono::steady_clock::now());
    failed = left.count() > 0 ? events_.next(left) : std::nullopt;
  }
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(std::holds_alternative<IndicationFailed>(*failed));
  // What the phone never confirmed is lost to it, and the chunks queued behind were dropped. Its
  // confirmation comes late (without one BlueZ would send it nothing more, and drop its link).
  bus_.take_indications(phone_path_);
  received_ = link_->sent;
  ASSERT_TRUE(bus_.set_auto_confirm(phone_path_, true));
  ASSERT_TRUE(bus_.confirm(phone_path_));
  handle_ble_event(s_, std::move(*failed));
  EXPECT_FALSE(is_established(s_));
  std::optional<ByteVec> hello;
  for (auto& m : to_phone()) {
    if (!m.empty() && m[0] == kPcSessionHelloType) hello = m;
  }
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(answer_hello(*hello).has_value());
  EXPECT_TRUE(is_established(s_));
}

TEST_F(PhoneOverBluez, AStrangersWriteNeverTakesThePlaceOfThePhoneThatWaitsForItsHello) {
  pair();
  establish_near();
  const auto served = s_.session_writer;
  // The phone leaves and comes back; it subscribes and waits for the PC's hello.
  ASSERT_TRUE(bus_.set_connected(phone_path_, false));
  ASSERT_TRUE(pump_until([&] { return !s_.current_client; }));
  // The PC greeted whoever else might be subscribed as the phone left; nobody was.
  received_ = link_->sent;
  ASSERT_TRUE(bus_.set_connected(phone_path_, true));
  subscribe();
  auto hello = to_phone();
  ASSERT_EQ(hello.size(), 1u);
  // A device that never subscribed writes a byte, then a hello of its own: neither proves it.
  const std::string stranger = bus_.add_device("AA:BB:CC:DD:EE:03");
  ASSERT_TRUE(bus_.central_write(stranger, kMtu, {0x42}));
  ByteVec forged(kPhoneSessionHelloSize, 0x44);
  forged[0] = kPhoneSessionHelloType;
  const std::size_t writes = writes_seen_;
  const auto chunks = SimulatedPhone::chunk(forged, kMtu);
  for (const auto& chunk : chunks) ASSERT_TRUE(bus_.central_write(stranger, kMtu, chunk));
  ASSERT_TRUE(pump_until([&] { return writes_seen_ >= writes + chunks.size() + 1; }));
  EXPECT_TRUE(is_handshaking(s_));
  EXPECT_EQ(s_.session_writer, s_.current_client);
  EXPECT_TRUE(s_.failure_limiters.empty());
  // The phone answers the one hello it received, and its session comes up.
  ASSERT_TRUE(answer_hello(hello[0]).has_value());
  EXPECT_TRUE(is_established(s_));
  EXPECT_EQ(s_.session_writer, served);
}

TEST_F(PhoneOverBluez, ABondedPhoneAwayIsServedAsItselfWhenItIsBack) {
  pair();
  establish_near();
  const auto served = s_.session_writer;
  ASSERT_TRUE(bus_.set_bonded(phone_path_, true));
  ASSERT_TRUE(bus_.set_connected(phone_path_, false));
  ASSERT_TRUE(pump_until([&] { return s_.session_writer != served; }));
  // BlueZ keeps the phone's subscription and the keyboard stays connected: the PC greets whoever
  // may be subscribed, and nothing reaches the keyboard, which never subscribed.
  for (int i = 0; i < 14; ++i) {
    f_.clock->advance(1'000);
    on_tick(s_, f_.clock->idle);
    pump(20ms);
  }
  // A device that only writes meanwhile is not taken for the phone.
  const std::string stranger = bus_.add_device("AA:BB:CC:DD:EE:03");
  ASSERT_TRUE(bus_.central_write(stranger, kMtu, {0x42}));
  pump();
  EXPECT_NE(s_.session_writer, served);
  EXPECT_TRUE(bus_.take_indications(phone_path_).empty());
  received_ = link_->sent;
  // Back in reach, without subscribing again: the next hello reaches it whole at the new link's
  // smallest MTU; its later writes tell the one it exchanges.
  mtu_ = 23;
  ASSERT_TRUE(bus_.set_connected(phone_path_, true));
  pump();
  auto probe = greeted_again_at_23(served);
  ASSERT_TRUE(probe.has_value());
  mtu_ = kMtu;
  ASSERT_TRUE(bus_.set_mtu(phone_path_, mtu_));
  from_phone(phone_.probe_reply(*probe, -50, 0));
  EXPECT_EQ(s_.max_pdu, kMtu);
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());
  EXPECT_TRUE(bus_.take_indications(stranger).empty());
}

// A bonded phone whose LE link is replaced while a classic link keeps it connected: BlueZ tells
// nothing and the phone waits for a hello on the new link. The next probe reaches it and goes
// unanswered, and the PC greets it again, cut for the new link's 23-byte PDUs.
TEST_F(PhoneOverBluez, APhoneWhoseLeLinkIsReplacedUnderAClassicOneIsGreetedAgain) {
  pair();
  establish_near();
  const auto served = s_.session_writer;
  ASSERT_TRUE(bus_.set_bonded(phone_path_, true));
  ASSERT_TRUE(bus_.replace_le_link(phone_path_));
  mtu_ = 23;
  static_cast<void>(phone_.receive_indication({}));
  auto probe = greeted_again_at_23(served);
  ASSERT_TRUE(probe.has_value());
  from_phone(phone_.probe_reply(*probe, -50, 0));
  EXPECT_FALSE(s_.pending_probe.has_value());
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());
}

// A phone that subscribed before it bonded moves to its identity address with the bond; on its
// next link BlueZ no longer counts it as subscribed. Subscribing anew, it is served; otherwise
// BlueZ indicates nothing to it, and drops the old subscription at the next value.
TEST_F(PhoneOverBluez, ABondedPhoneBackUnderItsIdentityAddressIsServedOnceItSubscribesAnew) {
  pair();
  establish_near();
  const auto served = s_.session_writer;
  ASSERT_TRUE(bus_.bond_at_address(phone_path_, "AA:BB:CC:DD:EE:F1"));
  ASSERT_TRUE(bus_.set_connected(phone_path_, false));
  ASSERT_TRUE(pump_until([&] { return s_.session_writer != served; }));
  received_ = link_->sent;
  ASSERT_TRUE(bus_.set_connected(phone_path_, true));
  pump();
  // Whatever the PC sends now reaches nobody, and BlueZ lets the old subscription go.
  for (int i = 0; i < 14 && bus_.state().count("subscribed") > 0; ++i) {
    f_.clock->advance(1'000);
    on_tick(s_, f_.clock->idle);
    pump(50ms);
  }
  EXPECT_EQ(bus_.state().count("subscribed"), 0u);
  EXPECT_EQ(bus_.state().count("stop_notify"), 1u);
  EXPECT_TRUE(bus_.take_indications(phone_path_).empty());
  received_ = link_->sent;
  ASSERT_TRUE(pump_until([&] { return !s_.current_client; }));
  // It subscribes anew and answers the hello.
  subscribe();
  auto hello = to_phone();
  ASSERT_EQ(hello.size(), 1u);
  ASSERT_TRUE(answer_hello(hello[0]).has_value());
  EXPECT_TRUE(is_established(s_));
  EXPECT_EQ(s_.session_writer, served);
}

// A phone that follows the protocol alone pairs beside a tablet that writes to the service.
class PhoneBesideATablet : public PhoneOverBluez,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(PhoneBesideATablet, PairsOnItsFirstHandoff) {
  const std::string order = GetParam();
  const std::string tablet = bus_.add_device("AA:BB:CC:DD:EE:07");
  pump();
  begin_pairing();
  if (order == "wrote before") {
    // It wrote before anyone subscribed, and stays connected without subscribing.
    ASSERT_TRUE(bus_.central_write(tablet, 247, {0x01, 0x00, 0x00}));
  } else if (order == "subscribes too") {
    ASSERT_TRUE(bus_.central_notify(tablet, true));
  }
  subscribe();
  if (order == "writes one byte after") {
    ASSERT_TRUE(bus_.central_write(tablet, 247, {0x01}));
  }
  pump();
  hand_off();
  confirm();
  establish_near();
  EXPECT_EQ(s_.max_pdu, kMtu);
}

INSTANTIATE_TEST_SUITE_P(Orders, PhoneBesideATablet,
                         ::testing::Values("wrote before", "writes one byte after",
                                           "subscribes too"));

// Another device writes to the service around the phone and never subscribes: before the phone
// subscribes, between its handoff and its sealed payload, during the session. The phone still
// pairs and holds its session, whether that device leaves before the phone or after it, and a
// bonded phone back in reach is served as itself.
TEST_F(PhoneOverBluez, ADeviceWritingAroundThePhoneNeitherStopsItsPairingNorItsSession) {
  std::string stranger = bus_.add_device("AA:BB:CC:DD:EE:03");
  const auto stranger_writes = [&] {
    ASSERT_TRUE(bus_.central_write(stranger, kMtu, {0x42}));
    pump();
  };
  begin_pairing();
  stranger_writes();
  subscribe();
  const auto pairing_client = s_.current_client;
  stranger_writes();
  auto handoff = phone_.scan_link(pairing_link_payload(s_.pending_pairing->attempt).span());
  ASSERT_TRUE(handoff.has_value());
  from_phone(*handoff);
  stranger_writes();
  auto reply = to_phone();
  ASSERT_EQ(reply.size(), 1u);
  ASSERT_TRUE(phone_.accept_pc_handoff(reply[0]).has_value());
  stranger_writes();
  from_phone(phone_.sealed_payload());
  ASSERT_TRUE(s_.pending_pairing.has_value());
  ASSERT_TRUE(s_.pending_pairing->phone_payload.has_value());
  EXPECT_EQ(s_.current_client, pairing_client);
  confirm();
  ASSERT_TRUE(s_.pairing.has_value());

  // The session, with the device writing around it; it leaves first.
  establish_near();
  const auto served = s_.session_writer;
  stranger_writes();
  EXPECT_EQ(s_.session_writer, served);
  ASSERT_TRUE(bus_.set_connected(stranger, false));
  pump();
  EXPECT_EQ(s_.session_writer, served);
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    if (auto probe = tick()) {
      from_phone(phone_.probe_reply(*probe, -50, 0));
      ++answered;
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(is_established(s_));
  EXPECT_EQ(s_.detector.mode(), DetectorMode::kNear);

  // Another device writes; now the bonded phone leaves first, then that device; the phone back in
  // reach is its client again, and a new session comes up.
  stranger = bus_.add_device("AA:BB:CC:DD:EE:04");
  stranger_writes();
  ASSERT_TRUE(bus_.set_bonded(phone_path_, true));
  ASSERT_TRUE(bus_.set_connected(phone_path_, false));
  ASSERT_TRUE(pump_until([&] { return s_.session_writer != served; }));
  ASSERT_TRUE(bus_.set_connected(stranger, false));
  pump();
  received_ = link_->sent;
  mtu_ = 23;
  ASSERT_TRUE(bus_.set_connected(phone_path_, true));
  pump();
  // The PC may greet again as the devices' links come and go: the phone answers each hello it
  // reads until the PC takes one.
  ASSERT_TRUE(greeted_again_at_23(served).has_value());
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());
}

// A phone saving power with a long connection interval, at 23-byte PDUs: BlueZ's stand-in has it
// confirm each indication 450 ms after it went, and each of its writes takes as long. The core's
// clock moves by those 450 ms with each chunk either way. Its first probe waits behind the 0x12 and
// each takes three confirmations to arrive, yet the phone answers every one: it is read near,
// keeps its one session and the PC does not lock for a minute.
TEST_F(PhoneOverBluez, APhoneOnASlowLinkIsReadNearAndKeepsItsSession) {
  constexpr std::int64_t kPerChunk = 450;
  mtu_ = 23;
  pair();
  ASSERT_TRUE(bus_.set_confirm_delay(phone_path_, kPerChunk));
  int hellos = 0, sessions = 0;
  bool in_session = false;
  std::deque<ByteVec> writes;
  const auto answer = [&](const ByteVec& m) {
    std::optional<ByteVec> out;
    if (m[0] == kPcSessionHelloType) {
      ++hellos;
      in_session = false;
      if (auto a = phone_.answer_session_hello(m)) out = std::move(*a);
    } else if (m[0] == kPcConfirmationType) {
      in_session = phone_.accept_pc_confirmation(m).has_value();
      sessions += in_session ? 1 : 0;
    } else if (auto p = phone_.open_probe(m); p && in_session) {
      out = phone_.probe_reply(*p, -50, 0);
    }
    if (out) {
      for (auto& w : SimulatedPhone::chunk(*out, mtu_)) writes.push_back(std::move(w));
    }
  };
  // Everything either way until nothing more comes: the worker sends the next chunk only once
  // the stand-in confirmed the one before.
  const auto carry = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& chunk : bus_.take_indications(phone_path_)) {
        ++received_;
        f_.clock->advance(kPerChunk);
        if (auto m = phone_.receive_indication(chunk)) answer(*m);
      }
      if (!writes.empty()) {
        f_.clock->advance(kPerChunk);
        ASSERT_TRUE(bus_.central_write(phone_path_, mtu_, writes.front()));
        writes.pop_front();
      }
      auto e = events_.next(writes.empty() ? 700ms : 0ms);
      if (!e) {
        if (writes.empty() && received_ >= link_->sent) return;
        continue;
      }
      handle_ble_event(s_, std::move(*e));
    }
    ADD_FAILURE() << "the chunks did not all arrive";
  };
  std::optional<int> near_at;
  for (int i = 0; i < 70; ++i) {
    f_.clock->advance(1'000);
    on_tick(s_, f_.clock->idle);
    carry();
    if (!near_at && s_.detector.mode() == DetectorMode::kNear) near_at = i;
  }
  ASSERT_TRUE(near_at.has_value());
  EXPECT_LT(*near_at, 15);
  EXPECT_EQ(hellos, 1);
  EXPECT_EQ(sessions, 1);
  EXPECT_NE(s_.detector.mode(), DetectorMode::kAway);
  EXPECT_EQ(f_.pc_lock->locks, 0);
}

TEST_F(PhoneOverBluez, APhoneAtTheLargestMtuReceivesEveryChunkWhole) {
  mtu_ = 517;
  ASSERT_TRUE(bus_.set_mtu(phone_path_, mtu_));
  pair();
  establish_near();
  const std::vector<std::uint8_t> large(1'500, 0x5a);
  send_message(s_, large);
  EXPECT_EQ(to_phone(), std::vector<ByteVec>{large});
}

TEST_F(PhoneOverBluez, APhoneAtTheSmallestMtuIsNeverSentChunksForAnotherDevicesMtu) {
  mtu_ = 23;
  ASSERT_TRUE(bus_.set_mtu(phone_path_, mtu_));
  pair();
  // The phone leaves; another device writes at a larger MTU and stays connected without
  // subscribing. The phone comes back and only subscribes: the PC speaks first, in chunks that
  // reach it whole.
  ASSERT_TRUE(bus_.set_connected(phone_path_, false));
  ASSERT_TRUE(pump_until([&] { return !s_.current_client; }));
  received_ = link_->sent;
  const std::string other = bus_.add_device("AA:BB:CC:DD:EE:02");
  ASSERT_TRUE(bus_.central_write(other, 247, {}));
  ASSERT_TRUE(bus_.set_connected(phone_path_, true));
  subscribe();
  for (int i = 0; i < 12 && !is_established(s_); ++i) {
    for (const auto& m : to_phone()) {
      if (m.empty() || m[0] != kPcSessionHelloType) continue;
      const auto answer = phone_.answer_session_hello(m);
      ASSERT_TRUE(answer.has_value());
      from_phone(*answer);
    }
    f_.clock->advance(1'000);
    on_tick(s_, f_.clock->idle);
  }
  EXPECT_TRUE(is_established(s_));
  EXPECT_EQ(s_.max_pdu, 23u);
}

}  // namespace
}  // namespace pelmoran::proximity
