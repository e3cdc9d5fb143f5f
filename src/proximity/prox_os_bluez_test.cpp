#include "proximity/prox_os_bluez.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proximity/ble_client_ledger.hpp"
#include "proximity/prox_os_bluez_calls.hpp"
#include "support/bluez_bus.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::ble {
namespace {

using namespace std::chrono_literals;
using proximity::AdvertisingStatus;
using proximity::BleEvent;
using proximity::ClientGone;
using proximity::ClientId;
using proximity::ClientPduChanged;
using proximity::ClientSubscribed;
using proximity::IndicationFailed;
using proximity::RadioState;
using proximity::Received;
using testing::BluezBus;
using Events = testing::BleEventQueue;
using testing::TempFolder;

// A keyboard that never subscribes is connected before any phone and comes first in BlueZ's list.
constexpr const char* kKeyboard = "/org/bluez/hci0/dev_11_22_33_44_55_66";

class BleWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.start(PELMORAN_BLUEZ_TEMPLATE, mock_parameters())); }
  void TearDown() override {
    stop_worker();
    bus_.stop();
  }
  virtual std::string mock_parameters() { return R"({"connected": ["11:22:33:44:55:66"]})"; }

  void start_worker() {
    link_ = start_ble_worker(events_.callback(), kReadyWait, [this] {
      std::lock_guard lock(end_mutex_);
      ended_ = true;
      end_.notify_all();
    });
  }
  // Releasing the link ends the worker; waiting for its end keeps the bus alive until then.
  bool stop_worker() {
    if (!link_) return true;
    link_.reset();
    std::unique_lock lock(end_mutex_);
    return end_.wait_for(lock, 10s, [&] { return ended_; });
  }
  void advertise() {
    link_->start_advertising({});
    EXPECT_EQ(events_.expect<AdvertisingStatus>().status, "started");
  }
  // A phone that connected and subscribed first: the worker lists the subscribers' client.
  ClientId subscribe_phone(const std::string& address, std::string* path = nullptr) {
    const std::string device = bus_.add_device(address);
    if (path != nullptr) *path = device;
    EXPECT_TRUE(bus_.central_notify(device, true));
    const auto subscribed = events_.expect<ClientSubscribed>();
    EXPECT_EQ(subscribed.max_pdu, kDefaultPdu);
    return subscribed.client;
  }
  struct TwoPhones {
    std::string a_path, b_path;
    ClientId subscribers = 0;
  };
  // A started worker that advertises, with two phones subscribed.
  TwoPhones start_with_two_phones(const std::string& a_address, const std::string& b_address) {
    start_worker();
    advertise();
    TwoPhones p;
    p.subscribers = subscribe_phone(a_address, &p.a_path);
    p.b_path = bus_.add_device(b_address);
    EXPECT_TRUE(bus_.central_notify(p.b_path, true));
    EXPECT_TRUE(testing::wait_until([&] { return bus_.state().count("start_notify") == 2; }));
    return p;
  }

  TempFolder folder_;
  BluezBus bus_{folder_.path()};
  Events events_{/*apart=*/true};
  std::unique_ptr<proximity::BleLink> link_;
  std::mutex end_mutex_;
  std::condition_variable end_;
  bool ended_ = false;
};

TEST_F(BleWorkerTest, RegistersTheServiceAndItsAdvertisementOnceAndTearsThemDown) {
  start_worker();
  EXPECT_TRUE(link_->is_available());
  events_.none();  // the radio was on from the start: no RadioState

  advertise();
  auto state = bus_.state();
  // BlueZ read the application before it answered and found what it expects; the worker kept
  // dispatching D-Bus while it waited.
  EXPECT_EQ(state.count("managed_object_reads"), 1u);
  EXPECT_EQ(state.count("app_registrations"), 1u);
  EXPECT_EQ(state.count("adv_registrations"), 1u);
  EXPECT_EQ(state.text("last_error"), "");

  // A second start with another hint changes nothing and reports nothing.
  link_->start_advertising({1, 2, 3, 4, 5, 6, 7, 8});
  events_.none();
  state = bus_.state();
  EXPECT_EQ(state.count("app_registrations"), 1u);
  EXPECT_EQ(state.count("adv_registrations"), 1u);

  link_->stop_advertising();
  ASSERT_TRUE(testing::wait_until([&] { return !bus_.state().flag("application"); }));
  state = bus_.state();
  EXPECT_FALSE(state.flag("advertisement"));
  EXPECT_EQ(state.count("app_unregistrations"), 1u);
  EXPECT_EQ(state.count("adv_unregistrations"), 1u);
  events_.none();  // no clients, nothing to report

  // A start after the teardown builds the service anew.
  advertise();
  EXPECT_EQ(bus_.state().count("app_registrations"), 2u);
}

TEST_F(BleWorkerTest, RefusedRegistrationsAreReportedAndRetriedByTheNextStart) {
  start_worker();
  // The application refused: nothing is kept, and each start tries the whole creation again.
  bus_.refuse(2, 0);
  link_->start_advertising({});
  EXPECT_EQ(events_.expect<AdvertisingStatus>().status, "failed");
  link_->start_advertising({});
  EXPECT_EQ(events_.expect<AdvertisingStatus>().status, "failed");
  EXPECT_FALSE(bus_.state().flag("application"));
  advertise();
  EXPECT_EQ(bus_.state().count("app_registrations"), 1u);

  // The advertisement refused: the service stays, only the advertising start is repeated.
  link_->stop_advertising();
  ASSERT_TRUE(testing::wait_until([&] { return !bus_.state().flag("application"); }));
  bus_.refuse(0, 1);
  link_->start_advertising({});
  EXPECT_EQ(events_.expect<AdvertisingStatus>().status, "failed");
  auto state = bus_.state();
  EXPECT_TRUE(state.flag("application"));
  EXPECT_FALSE(state.flag("advertisement"));
  advertise();
  state = bus_.state();
  EXPECT_EQ(state.count("app_registrations"), 2u);
  EXPECT_EQ(state.count("adv_registrations"), 2u);
}

// A registration answered after the call's time-out (a controller slow to start advertising) is
// withdrawn, so the next start registers anew instead of meeting AlreadyExists for good.
TEST_F(BleWorkerTest, ARegistrationAnsweredTooLateIsWithdrawnAndTheNextStartSucceeds) {
  start_worker();
  ASSERT_TRUE(bus_.answer_advertisement_late(kBluezCallTimeoutMs + 1'500));
  link_->start_advertising({});
  EXPECT_EQ(
      events_.expect<AdvertisingStatus>(std::chrono::milliseconds(kBluezCallTimeoutMs) + 7s).status,
      "failed");
  EXPECT_TRUE(testing::wait_until([&] { return !bus_.state().flag("advertisement"); }));
  advertise();
  const auto state = bus_.state();
  EXPECT_EQ(state.count("adv_registrations"), 2u);
  EXPECT_EQ(state.count("adv_unregistrations"), 1u);
}

// Both registrations of one start share one time-out: an application answered late, yet in time,
// leaves the advertisement only what is left of it, not a time-out of its own (2.5 s + 3 s).
TEST_F(BleWorkerTest, AnAdvertisingStartGivesUpAtOneDeadlineForBothRegistrations) {
  start_worker();
  ASSERT_TRUE(bus_.answer_late("RegisterApplication", kBluezCallTimeoutMs - 500));
  ASSERT_TRUE(bus_.answer_advertisement_late(kBluezCallTimeoutMs + 7'000));
  const auto began = std::chrono::steady_clock::now();
  link_->start_advertising({});
  EXPECT_EQ(events_.expect<AdvertisingStatus>(15s).status, "failed");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::milliseconds(kBluezCallTimeoutMs) + 2s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // As with any registration answered too late: the application stays, the advertisement is
  // withdrawn, and the next start registers the advertisement alone.
  EXPECT_TRUE(testing::wait_until([&] { return !bus_.state().flag("advertisement"); }));
  EXPECT_TRUE(bus_.state().flag("application"));
  advertise();
  const auto state = bus_.state();
  EXPECT_EQ(state.count("app_registrations"), 1u);
  EXPECT_EQ(state.count("adv_registrations"), 2u);
  EXPECT_EQ(state.count("adv_unregistrations"), 1u);
}

TEST_F(BleWorkerTest, AReleasedAdvertisementIsReportedAbortedAndStaysCountedAsStarted) {
  start_worker();
  advertise();
  ASSERT_TRUE(bus_.release_advertisement());
  EXPECT_EQ(events_.expect<AdvertisingStatus>().status, "aborted");
  link_->start_advertising({});
  events_.none();
  EXPECT_EQ(bus_.state().count("adv_registrations"), 1u);
}

TEST_F(BleWorkerTest, OneClientStandsForEverySubscriberAndEachDeviceWritesUnderItsOwnId) {
  start_worker();
  advertise();
  events_.none();  // the keyboard is connected, yet nobody subscribed
  // A device that writes while nobody subscribed is answered, and its bytes go nowhere: no answer
  // could reach anyone.
  const std::string tablet = bus_.add_device("AA:BB:CC:DD:EE:03");
  ASSERT_TRUE(bus_.central_write(tablet, 247, {0x01, 0x00, 0x00}));
  events_.none();

  std::string phone_path;
  const ClientId subscribers = subscribe_phone("AA:BB:CC:DD:EE:01", &phone_path);
  // Indications to the subscribers' client reach the phone and never the keyboard.
  link_->indicate(subscribers, std::vector<std::uint8_t>{1, 0, 0});
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 1; }));
  EXPECT_EQ(bus_.take_indications(phone_path), (std::vector<std::vector<std::uint8_t>>{{1, 0, 0}}));
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());

  // Each device's writes, empty ones too, arrive under its own id with its link's MTU, whether
  // it subscribed or not; none is a client of its own.
  const std::vector<std::uint8_t> chunk{0x01, 0x00, 0x02, 0xab, 0xcd};
  ASSERT_TRUE(bus_.central_write(phone_path, 185, chunk));
  const auto phone = events_.expect<Received>();
  EXPECT_EQ(phone.data, chunk);
  EXPECT_EQ(phone.max_pdu, 185u);
  EXPECT_NE(phone.client, subscribers);
  ASSERT_TRUE(bus_.central_write(phone_path, 600 - 1, {}));
  EXPECT_EQ(events_.expect<Received>(), (Received{{}, phone.client, kLargestPdu}));
  ASSERT_TRUE(bus_.central_write(tablet, 247, chunk));
  const auto from_tablet = events_.expect<Received>();
  EXPECT_NE(from_tablet.client, phone.client);
  EXPECT_NE(from_tablet.client, subscribers);
  ASSERT_TRUE(bus_.central_write(kKeyboard, 23, chunk));
  const auto from_keyboard = events_.expect<Received>();
  EXPECT_NE(from_keyboard.client, phone.client);

  // A second subscription changes nothing the core sees but that a device that may be the phone is
  // in reach; BlueZ indicates to both.
  EXPECT_EQ(events_.take_in_reach(), 0);
  ASSERT_TRUE(bus_.central_notify(tablet, true));
  ASSERT_TRUE(testing::wait_until([&] { return bus_.state().count("start_notify") == 2; }));
  events_.none();
  EXPECT_EQ(events_.take_in_reach(), 1);
  link_->indicate(subscribers, std::vector<std::uint8_t>{1, 0, 1});
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 2; }));
  EXPECT_EQ(bus_.take_indications(phone_path), (std::vector<std::vector<std::uint8_t>>{{1, 0, 1}}));
  EXPECT_EQ(bus_.take_indications(tablet), (std::vector<std::vector<std::uint8_t>>{{1, 0, 1}}));

  // The phone leaves: its writes' id ends; whoever else subscribed still has the client.
  ASSERT_TRUE(bus_.set_connected(phone_path, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, phone.client);
  events_.none();
  // The last subscription ends: nobody reads an indication, every writer's id ends with it.
  ASSERT_TRUE(bus_.central_notify(tablet, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, subscribers);
  std::set<ClientId> gone;
  gone.insert(events_.expect<ClientGone>().client);
  gone.insert(events_.expect<ClientGone>().client);
  EXPECT_EQ(gone, (std::set<ClientId>{from_tablet.client, from_keyboard.client}));
  EXPECT_EQ(bus_.state().count("stop_notify"), 1u);
  ASSERT_TRUE(bus_.central_write(tablet, 247, chunk));
  events_.none();
}

// A bluetoothd that stops answering holds the worker no longer than one call's time-out, not
// D-Bus's default 25 s: the radio reads as gone a few seconds later, and back once it answers.
TEST_F(BleWorkerTest, AStalledBluetoothdHoldsTheWorkerOnlyForACallsTimeOut) {
  start_worker();
  advertise();
  ASSERT_TRUE(bus_.stall(true));
  ASSERT_TRUE(bus_.set_powered(true));  // the adapter's signal makes the worker look again
  EXPECT_FALSE(events_.expect<RadioState>(std::chrono::milliseconds(kBluezCallTimeoutMs) + 7s).on);
  ASSERT_TRUE(bus_.stall(false));
  ASSERT_TRUE(bus_.set_powered(true));
  EXPECT_TRUE(events_.expect<RadioState>(10s).on);
}

// One look at the radio chains BlueZ's calls (the objects, the roles, the power) under one
// time-out: objects answered late and a stalled adapter hold the look, and the worker's start,
// for 3 s in all rather than 2 s + 3 s + 3 s. What is not answered reads as it does for one
// stalled call: no radio, no role; a later look finds both once bluetoothd answers again.
TEST_F(BleWorkerTest, ALookAtTheRadioGivesUpAtOneDeadlineForAllItsCalls) {
  ASSERT_TRUE(bus_.answer_late("GetManagedObjects", kBluezCallTimeoutMs - 1'000));
  ASSERT_TRUE(bus_.stall(true));
  const auto began = std::chrono::steady_clock::now();
  start_worker();  // returns once the first look is done
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::milliseconds(kBluezCallTimeoutMs) + 2s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(events_.expect<RadioState>(0ms).on);
  EXPECT_FALSE(link_->is_available());

  ASSERT_TRUE(bus_.stall(false));
  EXPECT_TRUE(events_.expect<RadioState>(kIdleWait + 5s).on);
  EXPECT_TRUE(link_->is_available());
  advertise();
}

TEST_F(BleWorkerTest, TheSubscribersClientGoesWhenNobodyIsInReach) {
  start_worker();
  advertise();
  std::string phone_path;
  const ClientId subscribers = subscribe_phone("AA:BB:CC:DD:EE:02", &phone_path);
  ASSERT_TRUE(bus_.set_bonded(phone_path, true));
  // A bonded phone leaves: BlueZ keeps its subscription and calls nothing; the keyboard still in
  // reach may hold a subscription as far as BlueZ says, so the client stays.
  ASSERT_TRUE(bus_.set_connected(phone_path, false));
  events_.none();
  // Once nobody is in reach, nobody could read an indication.
  ASSERT_TRUE(bus_.set_connected(kKeyboard, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, subscribers);
  // Back in reach with the subscription its bond kept: the client is there again.
  ASSERT_TRUE(bus_.set_connected(phone_path, true));
  EXPECT_EQ(events_.expect<ClientSubscribed>(), (ClientSubscribed{subscribers, kDefaultPdu}));
  events_.none();
  // The keyboard's link coming up while the client is listed tells of a device in reach.
  EXPECT_EQ(events_.take_in_reach(), 0);
  ASSERT_TRUE(bus_.set_connected(kKeyboard, true));
  EXPECT_TRUE(testing::wait_until([&] { return events_.take_in_reach() == 1; }));
}

TEST_F(BleWorkerTest, IndicationsLeaveOneAtATimeAndWaitForTheirConfirmation) {
  start_worker();
  advertise();
  std::string path;
  const ClientId phone = subscribe_phone("AA:BB:CC:DD:EE:04", &path);
  bus_.set_auto_confirm(path, false);

  link_->indicate(phone, std::vector<std::uint8_t>{1, 1});
  link_->indicate(phone, std::vector<std::uint8_t>{1, 2});
  link_->indicate(phone ^ 1, std::vector<std::uint8_t>{9});  // not listed: dropped
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bus_.values_seen(), 1u);  // the second waits for the first's confirmation
  ASSERT_TRUE(bus_.confirm(path));
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 2; }));
  ASSERT_TRUE(bus_.confirm(path));
  EXPECT_EQ(bus_.take_indications(path), (std::vector<std::vector<std::uint8_t>>{{1, 1}, {1, 2}}));
  events_.none();
  // Each confirmed last chunk of a message is reported with its bytes.
  EXPECT_EQ(events_.take_confirmed(),
            (std::vector<proximity::IndicationConfirmed>{{phone, {1, 1}}, {phone, {1, 2}}}));

  // Unconfirmed for 5 s: each message is given up in turn, and the failure is told once, for the
  // client's latest.
  link_->indicate(phone, std::vector<std::uint8_t>{1, 3});
  link_->indicate(phone, std::vector<std::uint8_t>{1, 4});
  EXPECT_EQ(events_.expect<IndicationFailed>(12s).client, phone);
  events_.none();
  // Both values were sent; the phone, which confirms nothing, holds the second behind the first.
  EXPECT_EQ(bus_.values_seen(), 4u);
  EXPECT_EQ(bus_.take_indications(path), (std::vector<std::vector<std::uint8_t>>{{1, 3}}));
  EXPECT_TRUE(events_.take_confirmed().empty());
}

TEST_F(BleWorkerTest, EverySubscribedPhoneConfirmsAndIndicationsStillLeaveInOrder) {
  const auto [a_path, b_path, subscribers] =
      start_with_two_phones("AA:BB:CC:DD:EE:10", "AA:BB:CC:DD:EE:11");
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint8_t i = 0; i < 8; ++i) {
    sent.push_back({1, i});
    link_->indicate(subscribers, sent.back());
  }
  // BlueZ calls Confirm once for each phone that confirmed each one.
  ASSERT_TRUE(testing::wait_until([&] { return bus_.state().count("confirms") == 16; }));
  EXPECT_EQ(bus_.take_indications(a_path), sent);
  EXPECT_EQ(bus_.take_indications(b_path), sent);
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());
  events_.none();
}

TEST_F(BleWorkerTest, AnotherPhonesConfirmationCompletesAnIndication) {
  const auto [a_path, b_path, subscribers] =
      start_with_two_phones("AA:BB:CC:DD:EE:43", "AA:BB:CC:DD:EE:44");
  // A stops confirming; B confirms each indication a little later.
  ASSERT_TRUE(bus_.set_auto_confirm(a_path, false));
  ASSERT_TRUE(bus_.set_confirm_delay(b_path, 50));
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint8_t i = 0; i < 4; ++i) {
    sent.push_back({1, i});
    link_->indicate(subscribers, sent.back());
  }
  // Confirm names no device: B's confirmations complete the indications, and BlueZ holds what
  // follows A's first one until A confirms it.
  ASSERT_TRUE(testing::wait_until([&] { return bus_.state().count("confirms") == 4; }));
  EXPECT_EQ(bus_.take_indications(b_path), sent);
  EXPECT_EQ(bus_.take_indications(a_path), (std::vector<std::vector<std::uint8_t>>{sent[0]}));
  events_.none();
  ASSERT_TRUE(bus_.confirm(a_path));
  EXPECT_EQ(bus_.take_indications(a_path), (std::vector<std::vector<std::uint8_t>>{sent[1]}));
}

TEST_F(BleWorkerTest, AFullQueueCostsTheClientItsQueuedIndications) {
  start_worker();
  advertise();
  std::string path;
  const ClientId subscribers = subscribe_phone("AA:BB:CC:DD:EE:05", &path);
  bus_.set_auto_confirm(path, false);

  // One in flight (it does not count), 64 queued, and one more overflows the queue.
  link_->indicate(subscribers, std::vector<std::uint8_t>{0});
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 1; }));
  for (int i = 1; i < 65; ++i) {
    link_->indicate(subscribers, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
  link_->indicate(subscribers, std::vector<std::uint8_t>{0xee});
  EXPECT_EQ(events_.expect<IndicationFailed>().client, subscribers);
  bus_.set_auto_confirm(path, true);
  ASSERT_TRUE(bus_.confirm(path));
  // Nothing queued is left; the next one leaves at once.
  link_->indicate(subscribers, std::vector<std::uint8_t>{0x77});
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 2; }));
  EXPECT_EQ(bus_.take_indications(path), (std::vector<std::vector<std::uint8_t>>{{0}, {0x77}}));
  events_.none();
}

TEST_F(BleWorkerTest, TheRadioGoingOffTakesTheServiceDownAndComingBackWaitsForANewStart) {
  start_worker();
  advertise();
  const ClientId phone = subscribe_phone("AA:BB:CC:DD:EE:07");

  ASSERT_TRUE(bus_.set_powered(false));
  EXPECT_EQ(events_.expect<ClientGone>().client, phone);
  EXPECT_FALSE(events_.expect<RadioState>().on);
  ASSERT_TRUE(testing::wait_until([&] { return !bus_.state().flag("application"); }));
  EXPECT_TRUE(link_->is_available());  // the role is not cleared when the radio goes off

  // Back on, without the peripheral role any more: the role is read again, nothing advertises.
  ASSERT_TRUE(bus_.set_roles({"central"}));
  ASSERT_TRUE(bus_.set_powered(true));
  EXPECT_TRUE(events_.expect<RadioState>().on);
  EXPECT_FALSE(link_->is_available());
  events_.none();
  EXPECT_FALSE(bus_.state().flag("application"));
}

TEST_F(BleWorkerTest, IndicationsStopWhenTheServiceIsTornDown) {
  start_worker();
  advertise();
  std::string path;
  const ClientId phone = subscribe_phone("AA:BB:CC:DD:EE:08", &path);
  bus_.set_auto_confirm(path, false);
  link_->indicate(phone, std::vector<std::uint8_t>{1});
  link_->indicate(phone, std::vector<std::uint8_t>{2});
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 1; }));
  link_->stop_advertising();
  // The client is reported gone, the queued indication never leaves, no failure is reported.
  EXPECT_EQ(events_.expect<ClientGone>().client, phone);
  events_.none(6s);
  EXPECT_EQ(bus_.take_indications(path), (std::vector<std::vector<std::uint8_t>>{{1}}));
}

TEST_F(BleWorkerTest, ABluetoothDaemonThatRestartsCountsAsTheRadioGoingOffAndOn) {
  start_worker();
  advertise();
  const ClientId phone = subscribe_phone("AA:BB:CC:DD:EE:09");
  bus_.stop_bluez();
  EXPECT_EQ(events_.expect<ClientGone>().client, phone);
  EXPECT_FALSE(events_.expect<RadioState>().on);
  ASSERT_TRUE(bus_.start_bluez(PELMORAN_BLUEZ_TEMPLATE));
  EXPECT_TRUE(events_.expect<RadioState>().on);
  // The new daemon knows nothing of us: the next start registers everything again.
  advertise();
  EXPECT_EQ(bus_.state().count("app_registrations"), 1u);
}

TEST_F(BleWorkerTest, ASystemBusThatWentAwayIsFoundAgainByTheRadioCheck) {
  start_worker();
  advertise();
  const ClientId phone = subscribe_phone("AA:BB:CC:DD:EE:0A");
  bus_.stop();
  // Nothing signals a lost bus: the idle radio check finds it.
  EXPECT_EQ(events_.expect<ClientGone>(8s).client, phone);
  EXPECT_FALSE(events_.expect<RadioState>().on);
  ASSERT_TRUE(bus_.start(PELMORAN_BLUEZ_TEMPLATE));
  EXPECT_TRUE(events_.expect<RadioState>(8s).on);
  advertise();
}

TEST_F(BleWorkerTest, AWriteWithAnOffsetOrWithoutADeviceIsRefusedAndReachesNoClient) {
  start_worker();
  advertise();
  std::string phone_path;
  subscribe_phone("AA:BB:CC:DD:EE:0B", &phone_path);
  const std::vector<std::uint8_t> message{0x01, 0x00, 0x00};
  const std::string stranger = bus_.add_device("AA:BB:CC:DD:EE:0C");
  // bluetoothd answers the device with the ATT error each D-Bus error maps to: Invalid Offset,
  // Write Not Permitted.
  struct Row {
    const char* what;
    std::string device;
    std::uint16_t offset;
    std::string refusal;
  };
  const Row rows[] = {
      {"the phone's write from offset 1", phone_path, 1, "org.bluez.Error.InvalidOffset"},
      {"the phone's write of a message's body alone", phone_path, 3,
       "org.bluez.Error.InvalidOffset"},
      {"another device's write with an offset", stranger, 20, "org.bluez.Error.InvalidOffset"},
      {"a write that names no device", "", 0, "org.bluez.Error.NotPermitted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(bus_.refused_write(row.device, row.offset, message), row.refusal);
  }
  events_.none();  // no bytes passed on

  // A write from offset 0 is a whole one, which bluetoothd sends without an offset.
  EXPECT_EQ(bus_.refused_write(phone_path, 0, message), "");
  EXPECT_EQ(events_.expect<Received>().data, message);
}

class BleWorkerRadioOffTest : public BleWorkerTest {
 protected:
  std::string mock_parameters() override { return R"({"powered": false})"; }
};

TEST_F(BleWorkerRadioOffTest, ARadioOffAtStartIsReportedBeforeReadyAndKeepsTheRole) {
  start_worker();
  // Posted before the ready signal, so it is there already.
  EXPECT_FALSE(events_.expect<RadioState>(0ms).on);
  EXPECT_TRUE(link_->is_available());
  ASSERT_TRUE(bus_.set_powered(true));
  EXPECT_TRUE(events_.expect<RadioState>().on);
}

TEST(BleWorkerWithoutBluez, NoAdapterMeansRadioOffAndNoRoleAndTheLinkStillWorks) {
  TempFolder folder;
  BluezBus bus(folder.path());
  ASSERT_TRUE(bus.start_daemon());  // a system bus, but nobody owns org.bluez
  Events events;
  bool ended = false;
  std::mutex m;
  std::condition_variable cv;
  auto link = start_ble_worker(events.callback(), kReadyWait, [&] {
    std::lock_guard lock(m);
    ended = true;
    cv.notify_all();
  });
  EXPECT_FALSE(events.expect<RadioState>(0ms).on);
  EXPECT_FALSE(link->is_available());
  link->start_advertising({});
  EXPECT_EQ(events.expect<AdvertisingStatus>().status, "failed");
  link.reset();
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ended; }));
}

}  // namespace
}  // namespace pelmoran::ble
