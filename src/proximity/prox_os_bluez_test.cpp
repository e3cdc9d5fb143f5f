#include "proximity/prox_os_bluez.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proximity/ble_client_ledger.hpp"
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
// The shortest message a phone writes: an empty one.
const std::vector<std::uint8_t> kEmptyMessage{0x01, 0x00, 0x00};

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
  // A phone that connected and subscribed: the worker lists its subscription.
  ClientId subscribe_phone(const std::string& address, std::string* path = nullptr) {
    const std::string device = bus_.add_device(address);
    if (path != nullptr) *path = device;
    EXPECT_TRUE(bus_.central_notify(device, true));
    const auto subscribed = events_.expect<ClientSubscribed>();
    EXPECT_EQ(subscribed.max_pdu, kDefaultPdu);
    return subscribed.client;
  }
  // The phone's first message names the subscription's device.
  void first_write(const std::string& device, ClientId expected) {
    ASSERT_TRUE(bus_.central_write(device, 23, kEmptyMessage));
    EXPECT_EQ(events_.expect<Received>().client, expected);
  }
  // A phone that subscribed and wrote once: its client knows its device.
  ClientId named_phone(const std::string& address, std::string& path) {
    const ClientId client = subscribe_phone(address, &path);
    first_write(path, client);
    return client;
  }
  struct TwoPhones {
    std::string a_path, b_path;
    ClientId a = 0, b = 0;
  };
  // A started worker that advertises, with two phones whose clients know their devices.
  TwoPhones start_with_two_phones(const std::string& a_address, const std::string& b_address) {
    start_worker();
    advertise();
    TwoPhones p;
    p.a = named_phone(a_address, p.a_path);
    p.b = named_phone(b_address, p.b_path);
    return p;
  }

  TempFolder folder_;
  BluezBus bus_{folder_.path()};
  Events events_;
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

TEST_F(BleWorkerTest, AReleasedAdvertisementIsReportedAbortedAndStaysCountedAsStarted) {
  start_worker();
  advertise();
  ASSERT_TRUE(bus_.release_advertisement());
  EXPECT_EQ(events_.expect<AdvertisingStatus>().status, "aborted");
  link_->start_advertising({});
  events_.none();
  EXPECT_EQ(bus_.state().count("adv_registrations"), 1u);
}

TEST_F(BleWorkerTest, ASubscriptionIsTheClientAndItsFirstWriteNamesItsDevice) {
  start_worker();
  advertise();
  events_.none();  // the keyboard is connected, yet nobody subscribed
  std::string phone_path;
  const ClientId phone = subscribe_phone("AA:BB:CC:DD:EE:01", &phone_path);

  // Before the phone wrote, indications to its subscription reach it and never the keyboard.
  link_->indicate(phone, std::vector<std::uint8_t>{1, 0, 0});
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 1; }));
  EXPECT_EQ(bus_.take_indications(phone_path), (std::vector<std::vector<std::uint8_t>>{{1, 0, 0}}));
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());

  // Its first write names it, and tells its MTU, by which its chunks are cut from now on.
  const std::vector<std::uint8_t> chunk{0x01, 0x00, 0x02, 0xab, 0xcd};
  ASSERT_TRUE(bus_.central_write(phone_path, 185, chunk));
  EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{phone, 185}));
  auto received = events_.expect<Received>();
  EXPECT_EQ(received.client, phone);
  EXPECT_EQ(received.data, chunk);
  // An empty write is delivered as such and still answered.
  ASSERT_TRUE(bus_.central_write(phone_path, 185, {}));
  received = events_.expect<Received>();
  EXPECT_EQ(received.client, phone);
  EXPECT_TRUE(received.data.empty());

  // A second phone: connected it is nothing; subscribed it is a client of its own, whose writes
  // never arrive as the first phone's.
  const std::string other_path = bus_.add_device("AA:BB:CC:DD:EE:02");
  events_.none();
  ASSERT_TRUE(bus_.central_notify(other_path, true));
  const auto other = events_.expect<ClientSubscribed>().client;
  EXPECT_NE(other, phone);
  ASSERT_TRUE(bus_.central_write(other_path, 23, chunk));
  EXPECT_EQ(events_.expect<Received>().client, other);
  ASSERT_TRUE(bus_.central_write(phone_path, 185, chunk));
  EXPECT_EQ(events_.expect<Received>().client, phone);
  // BlueZ indicates to both subscribers, whichever one the chunk is for; still not the keyboard.
  link_->indicate(phone, std::vector<std::uint8_t>{1, 0, 1});
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 2; }));
  EXPECT_EQ(bus_.take_indications(phone_path), (std::vector<std::vector<std::uint8_t>>{{1, 0, 1}}));
  EXPECT_EQ(bus_.take_indications(other_path), (std::vector<std::vector<std::uint8_t>>{{1, 0, 1}}));
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());

  // The first phone leaves: only it is gone, and no unnamed subscription is left behind it.
  ASSERT_TRUE(bus_.set_connected(phone_path, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, phone);
  events_.none();
  ASSERT_TRUE(bus_.central_write(other_path, 23, chunk));
  EXPECT_EQ(events_.expect<Received>().client, other);
  // A second close of the same device changes nothing.
  ASSERT_TRUE(bus_.remove_device(phone_path));
  events_.none();

  // The last subscription ends: BlueZ stops notifying and nobody is a client any more.
  ASSERT_TRUE(bus_.central_notify(other_path, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, other);
  EXPECT_EQ(bus_.state().count("stop_notify"), 1u);
}

TEST_F(BleWorkerTest, OneSubscriptionAtATimeWaitsForItsDeviceAndTheFirstWriterTakesIt) {
  start_worker();
  advertise();
  // Two phones subscribe before either writes: BlueZ says only that two subscriptions exist.
  const std::string a = bus_.add_device("AA:BB:CC:DD:EE:0B");
  const std::string b = bus_.add_device("AA:BB:CC:DD:EE:0C");
  ASSERT_TRUE(bus_.central_notify(a, true));
  const ClientId first = events_.expect<ClientSubscribed>().client;
  ASSERT_TRUE(bus_.central_notify(b, true));
  events_.none();
  EXPECT_EQ(bus_.state().count("start_notify"), 2u);

  // The phone that writes first is the waiting client; the other subscription then waits.
  ASSERT_TRUE(bus_.central_write(b, 23, {0x01, 0x00, 0x00}));
  EXPECT_EQ(events_.expect<Received>().client, first);
  const ClientId second = events_.expect<ClientSubscribed>().client;
  EXPECT_NE(second, first);
  ASSERT_TRUE(bus_.central_write(a, 23, kEmptyMessage));
  EXPECT_EQ(events_.expect<Received>().client, second);
  ASSERT_TRUE(bus_.central_write(b, 23, {}));
  EXPECT_EQ(events_.expect<Received>().client, first);
  // Every subscription has its device: the keyboard's write (or any other device's) is dropped.
  ASSERT_TRUE(bus_.central_write(kKeyboard, 23, {}));
  events_.none();
}

TEST_F(BleWorkerTest, AWriteFromADeviceThatIsNotSubscribedIsAnsweredAndDropped) {
  start_worker();
  advertise();
  // Connected, but nobody subscribed: the write is still answered (the call succeeds).
  const std::string device = bus_.add_device("AA:BB:CC:DD:EE:03");
  ASSERT_TRUE(bus_.central_write(device, 247, {0x01, 0x00, 0x00}));
  events_.none();
  // Its device gives the next subscription's id; its chunks are cut for the smallest MTU until
  // the subscription's own device writes.
  ASSERT_TRUE(bus_.central_notify(device, true));
  const auto subscribed = events_.expect<ClientSubscribed>();
  EXPECT_EQ(subscribed.max_pdu, kDefaultPdu);
  // Written to first again, a later subscription is the same client to the PC.
  ASSERT_TRUE(bus_.central_notify(device, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, subscribed.client);
  ASSERT_TRUE(bus_.central_write(device, 185, {}));
  events_.none();
  ASSERT_TRUE(bus_.central_notify(device, true));
  EXPECT_EQ(events_.expect<ClientSubscribed>(), (ClientSubscribed{subscribed.client, 23}));
  ASSERT_TRUE(bus_.central_write(device, 185, kEmptyMessage));
  EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{subscribed.client, 185}));
  EXPECT_EQ(events_.expect<Received>().client, subscribed.client);
}

TEST_F(BleWorkerTest, ALostLinkEndsTheSubscriptionUnlessTheDeviceIsBonded) {
  start_worker();
  advertise();
  int n = 0;
  for (const bool keyboard_stays : {true, false}) {
    if (!keyboard_stays) {
      ASSERT_TRUE(bus_.set_connected(kKeyboard, false));
    }
    for (const bool bonded : {false, true}) {
      SCOPED_TRACE(std::string(keyboard_stays ? "keyboard connected, " : "keyboard gone, ") +
                   (bonded ? "bonded" : "not bonded"));
      std::string path;
      const ClientId phone = subscribe_phone("AA:BB:CC:DD:EE:3" + std::to_string(n++), &path);
      ASSERT_TRUE(bus_.central_write(path, 185, kEmptyMessage));
      EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{phone, 185}));
      EXPECT_EQ(events_.expect<Received>().client, phone);
      // BlueZ indicates at most 512 bytes of a value, whatever the MTU.
      ASSERT_TRUE(bus_.central_write(path, 517, kEmptyMessage));
      EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{phone, kLargestPdu}));
      EXPECT_EQ(events_.expect<Received>().client, phone);
      ASSERT_TRUE(bus_.set_bonded(path, bonded));
      ASSERT_TRUE(bus_.set_connected(path, false));
      EXPECT_EQ(events_.expect<ClientGone>().client, phone);
      // Whatever else is connected, the subscription BlueZ keeps is the phone's and nobody
      // else's: no client waits for it while the phone is away.
      events_.none();
      // Back in reach. BlueZ kept a bonded device's subscription and calls nothing: the phone is
      // its own client again, with its id; the MTU of the new link is the smallest until its
      // first write tells it. Without a bond the phone must subscribe again.
      ASSERT_TRUE(bus_.set_connected(path, true));
      ClientId back = 0;
      if (bonded) {
        EXPECT_EQ(events_.expect<ClientSubscribed>(), (ClientSubscribed{phone, kDefaultPdu}));
        back = phone;
        ASSERT_TRUE(bus_.central_write(path, 185, kEmptyMessage));
        EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{phone, 185}));
        EXPECT_EQ(events_.expect<Received>().client, phone);
      } else {
        events_.none();
        ASSERT_TRUE(bus_.central_notify(path, true));
        back = events_.expect<ClientSubscribed>().client;
        first_write(path, back);
      }
      events_.none();
      ASSERT_TRUE(bus_.central_notify(path, false));
      EXPECT_EQ(events_.expect<ClientGone>().client, back);
      ASSERT_TRUE(bus_.remove_device(path));
    }
  }
}

TEST_F(BleWorkerTest, AWaitingClientWithAPhonesIdLeavesWithThatPhone) {
  start_worker();
  advertise();
  std::string a_path;  // its subscription keeps BlueZ notifying throughout
  const ClientId a = named_phone("AA:BB:CC:DD:EE:40", a_path);
  for (const bool bonded : {false, true}) {
    SCOPED_TRACE(bonded ? "bonded" : "not bonded");
    const std::string path = bus_.add_device(bonded ? "AA:BB:CC:DD:EE:41" : "AA:BB:CC:DD:EE:42");
    ASSERT_TRUE(bus_.set_bonded(path, bonded));
    ASSERT_TRUE(bus_.central_write(path, 185, {}));
    ASSERT_TRUE(bus_.central_notify(path, true));
    const ClientId waiting = events_.expect<ClientSubscribed>().client;
    // The phone leaves before its first message, while the keyboard stays connected: no client
    // is left waiting for the keyboard.
    ASSERT_TRUE(bus_.set_connected(path, false));
    EXPECT_EQ(events_.expect<ClientGone>().client, waiting);
    events_.none();
    // BlueZ kept a bonded phone's subscription: back in reach, it is that client again.
    ASSERT_TRUE(bus_.set_connected(path, true));
    if (bonded) {
      EXPECT_EQ(events_.expect<ClientSubscribed>(), (ClientSubscribed{waiting, kDefaultPdu}));
      ASSERT_TRUE(bus_.central_write(path, 185, kEmptyMessage));
      EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{waiting, 185}));
      EXPECT_EQ(events_.expect<Received>().client, waiting);
    }
    events_.none();
  }
  ASSERT_TRUE(bus_.central_write(a_path, 23, {}));
  EXPECT_EQ(events_.expect<Received>().client, a);
}

// While a bonded phone away holds BlueZ's only subscription, a device that writes messages is a
// client of its own: BlueZ gives no way to tell it from a phone whose subscription another
// device's write took. It never takes the phone's place: back in reach, the phone is its client.
TEST_F(BleWorkerTest, ADeviceThatOnlyWritesNeverTakesTheSubscriptionOfABondedPhoneAway) {
  start_worker();
  advertise();
  std::string phone_path;
  const ClientId phone = named_phone("AA:BB:CC:DD:EE:50", phone_path);
  ASSERT_TRUE(bus_.set_bonded(phone_path, true));
  const std::string early = bus_.add_device("AA:BB:CC:DD:EE:51");
  ASSERT_TRUE(bus_.central_write(early, 247, {0x42}));
  const ClientId own = events_.expect<ClientSubscribed>().client;
  EXPECT_EQ(events_.expect<Received>().client, own);
  ASSERT_TRUE(bus_.set_connected(phone_path, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, phone);
  events_.none();
  const std::string late = bus_.add_device("AA:BB:CC:DD:EE:52");
  ASSERT_TRUE(bus_.central_write(late, 247, {0x43}));
  const ClientId late_own = events_.expect<ClientSubscribed>().client;
  EXPECT_NE(late_own, phone);
  EXPECT_EQ(events_.expect<Received>().client, late_own);
  ASSERT_TRUE(bus_.central_write(early, 247, {0x44}));
  EXPECT_EQ(events_.expect<Received>().client, own);
  // Back in reach, the phone is its client again; the others keep theirs, and leave with their
  // devices.
  ASSERT_TRUE(bus_.set_connected(phone_path, true));
  EXPECT_EQ(events_.expect<ClientSubscribed>(), (ClientSubscribed{phone, kDefaultPdu}));
  ASSERT_TRUE(bus_.set_connected(early, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, own);
  events_.none();
}

// A subscription that no write named can be held by any device that was connected when it came.
// When one of them leaves, BlueZ may have dropped it (or keeps it for a bonded device away): the
// waiting client goes rather than greet nobody. A device that does hold it is served once it
// writes.
TEST_F(BleWorkerTest, AWaitingSubscriptionGoesWithTheFirstDeviceThatCouldHaveHeldIt) {
  start_worker();
  advertise();
  std::string a_path, b_path;
  const ClientId a = named_phone("AA:BB:CC:DD:EE:0F", a_path);
  const ClientId b = subscribe_phone("AA:BB:CC:DD:EE:12", &b_path);
  ASSERT_TRUE(bus_.set_connected(b_path, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, b);
  events_.none();
  ASSERT_TRUE(bus_.central_write(a_path, 23, {}));
  EXPECT_EQ(events_.expect<Received>().client, a);
  // BlueZ forgot B's subscription with its link: the keyboard coming and going brings no client.
  ASSERT_TRUE(bus_.set_connected(kKeyboard, false));
  ASSERT_TRUE(bus_.set_connected(kKeyboard, true));
  events_.none();
  // A subscription BlueZ does report still makes one; the keyboard leaving takes it along, and
  // the phone that held it is served as soon as it writes.
  const std::string c_path = bus_.add_device("AA:BB:CC:DD:EE:13");
  ASSERT_TRUE(bus_.central_notify(c_path, true));
  const ClientId c = events_.expect<ClientSubscribed>().client;
  ASSERT_TRUE(bus_.set_connected(kKeyboard, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, c);
  ASSERT_TRUE(bus_.central_write(c_path, 23, kEmptyMessage));
  const ClientId c_own = events_.expect<ClientSubscribed>().client;
  EXPECT_EQ(events_.expect<Received>().client, c_own);
}

TEST_F(BleWorkerTest, AWriteOfAnotherDeviceNeverTakesThePhonesWaitingClient) {
  start_worker();
  advertise();
  // The phone writes empty, as it does before it subscribes, then subscribes: its client waits
  // for the phone's first message.
  const std::string phone_path = bus_.add_device("AA:BB:CC:DD:EE:20");
  ASSERT_TRUE(bus_.central_write(phone_path, 185, {}));
  ASSERT_TRUE(bus_.central_notify(phone_path, true));
  const ClientId phone = events_.expect<ClientSubscribed>().client;
  // A device that never subscribed writes one byte: it gets a client of its own, with its own id
  // and MTU, and the phone's client keeps waiting.
  const std::string stranger = bus_.add_device("AA:BB:CC:DD:EE:21");
  ASSERT_TRUE(bus_.central_write(stranger, 247, {0x42}));
  const auto own = events_.expect<ClientSubscribed>();
  EXPECT_NE(own.client, phone);
  EXPECT_EQ(own.max_pdu, 247u);
  EXPECT_EQ(events_.expect<Received>(), (Received{{0x42}, own.client}));
  // Each one's writes reach its own client, whoever writes first.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(bus_.central_write(phone_path, 185, kEmptyMessage));
    if (i == 0) {
      EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{phone, 185}));
    }
    EXPECT_EQ(events_.expect<Received>().client, phone);
    ASSERT_TRUE(bus_.central_write(stranger, 247, {0x43}));
    EXPECT_EQ(events_.expect<Received>().client, own.client);
  }
  // The stranger leaves: only its own client goes.
  ASSERT_TRUE(bus_.set_connected(stranger, false));
  EXPECT_EQ(events_.expect<ClientGone>().client, own.client);
  events_.none();
  ASSERT_TRUE(bus_.central_write(phone_path, 185, kEmptyMessage));
  EXPECT_EQ(events_.expect<Received>().client, phone);
}

TEST_F(BleWorkerTest, APhoneWhoseWaitingClientAnotherDeviceTookStillReachesAClientOfItsOwn) {
  start_worker();
  advertise();
  for (const bool bonded : {false, true}) {
    SCOPED_TRACE(bonded ? "bonded phone" : "phone not bonded");
    // The phone only subscribes; a device that never subscribed writes first and takes the
    // client.
    const std::string phone_path =
        bus_.add_device(bonded ? "AA:BB:CC:DD:EE:24" : "AA:BB:CC:DD:EE:26");
    ASSERT_TRUE(bus_.set_bonded(phone_path, bonded));
    ASSERT_TRUE(bus_.central_notify(phone_path, true));
    const ClientId waiting = events_.expect<ClientSubscribed>().client;
    const std::string stranger =
        bus_.add_device(bonded ? "AA:BB:CC:DD:EE:25" : "AA:BB:CC:DD:EE:27");
    ASSERT_TRUE(bus_.central_write(stranger, 23, {0x42}));
    EXPECT_EQ(events_.expect<Received>().client, waiting);
    events_.none();
    // The phone's answer is not dropped: it reaches a client of the phone's own.
    ASSERT_TRUE(bus_.central_write(phone_path, 185, kEmptyMessage));
    const auto own = events_.expect<ClientSubscribed>();
    EXPECT_NE(own.client, waiting);
    EXPECT_EQ(own.max_pdu, 185u);
    EXPECT_EQ(events_.expect<Received>().client, own.client);
    // The stranger leaves: BlueZ still notifies, so the phone is the one left that can hold the
    // subscription. It keeps its client, and its writes still arrive.
    ASSERT_TRUE(bus_.set_connected(stranger, false));
    EXPECT_EQ(events_.expect<ClientGone>().client, waiting);
    events_.none();
    ASSERT_TRUE(bus_.central_write(phone_path, 185, kEmptyMessage));
    EXPECT_EQ(events_.expect<Received>().client, own.client);
    // Away and back: a bonded phone is its client again; another one subscribes anew.
    ASSERT_TRUE(bus_.set_connected(phone_path, false));
    EXPECT_EQ(events_.expect<ClientGone>().client, own.client);
    ASSERT_TRUE(bus_.set_connected(phone_path, true));
    if (bonded) {
      EXPECT_EQ(events_.expect<ClientSubscribed>(), (ClientSubscribed{own.client, kDefaultPdu}));
      ASSERT_TRUE(bus_.central_notify(phone_path, false));
      EXPECT_EQ(events_.expect<ClientGone>().client, own.client);
    }
    events_.none();
    EXPECT_EQ(bus_.state().count("subscribed"), 0u);
  }
}

TEST_F(BleWorkerTest, AClientsChunkSizeComesFromItsOwnDevicesWritesOnly) {
  start_worker();
  advertise();
  // A device wrote at MTU 247 and stays connected without subscribing; a phone at MTU 23
  // subscribes without writing.
  const std::string other = bus_.add_device("AA:BB:CC:DD:EE:22");
  ASSERT_TRUE(bus_.central_write(other, 247, {}));
  const std::string phone_path = bus_.add_device("AA:BB:CC:DD:EE:23");
  ASSERT_TRUE(bus_.central_notify(phone_path, true));
  const auto waiting = events_.expect<ClientSubscribed>();
  EXPECT_EQ(waiting.max_pdu, kDefaultPdu);
  // BlueZ cuts each indication to the receiving device's MTU: a chunk of the announced size
  // reaches the phone whole.
  const std::vector<std::uint8_t> chunk(waiting.max_pdu - 3, 0x5a);
  link_->indicate(waiting.client, chunk);
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 1; }));
  EXPECT_EQ(bus_.take_indications(phone_path), (std::vector<std::vector<std::uint8_t>>{chunk}));
  // The phone answers: the client waits for the device that wrote before, so the phone's own
  // client takes its message, with the MTU that its write tells. A larger MTU later follows.
  ASSERT_TRUE(bus_.central_write(phone_path, 23, kEmptyMessage));
  const auto own = events_.expect<ClientSubscribed>();
  EXPECT_NE(own.client, waiting.client);
  EXPECT_EQ(own.max_pdu, kDefaultPdu);
  EXPECT_EQ(events_.expect<Received>().client, own.client);
  ASSERT_TRUE(bus_.central_write(phone_path, 100, kEmptyMessage));
  EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{own.client, 100}));
  EXPECT_EQ(events_.expect<Received>().client, own.client);
  events_.none();
}

TEST_F(BleWorkerTest, AnEmptyWriteOfAnotherDeviceNeverTakesAWaitingSubscription) {
  start_worker();
  advertise();
  for (const bool b_subscribes : {false, true}) {
    SCOPED_TRACE(b_subscribes ? "B subscribes" : "B leaves");
    // Phone A wrote empty, then subscribed: its client waits for A's first message.
    const std::string a_path =
        bus_.add_device(b_subscribes ? "AA:BB:CC:DD:EE:14" : "AA:BB:CC:DD:EE:15");
    ASSERT_TRUE(bus_.central_write(a_path, 185, {}));
    ASSERT_TRUE(bus_.central_notify(a_path, true));
    const auto a = events_.expect<ClientSubscribed>();
    EXPECT_EQ(a.max_pdu, kDefaultPdu);
    // Device B connects and writes empty, as a phone does before it subscribes.
    const std::string b_path =
        bus_.add_device(b_subscribes ? "AA:BB:CC:DD:EE:16" : "AA:BB:CC:DD:EE:17");
    ASSERT_TRUE(bus_.central_write(b_path, 247, {}));
    events_.none();
    if (b_subscribes) {
      ASSERT_TRUE(bus_.central_notify(b_path, true));
    } else {
      ASSERT_TRUE(bus_.set_connected(b_path, false));
    }
    events_.none();
    // A is still the waiting client, under the id it had.
    ASSERT_TRUE(bus_.central_write(a_path, 185, kEmptyMessage));
    EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{a.client, 185}));
    EXPECT_EQ(events_.expect<Received>().client, a.client);
    if (b_subscribes) {
      // B's subscription now waits on its own, with B's id.
      const auto b = events_.expect<ClientSubscribed>();
      EXPECT_NE(b.client, a.client);
      EXPECT_EQ(b.max_pdu, kDefaultPdu);
      first_write(b_path, b.client);
    }
    events_.none();
  }
}

TEST_F(BleWorkerTest, AWaitingClientWithAnotherDevicesIdWaitsForThatDevice) {
  start_worker();
  advertise();
  // Two devices wrote empty: the last one, as a phone writes just before it subscribes, is
  // expected to take the client, which has its id.
  const std::string a_path = bus_.add_device("AA:BB:CC:DD:EE:18");
  const std::string b_path = bus_.add_device("AA:BB:CC:DD:EE:19");
  ASSERT_TRUE(bus_.central_write(a_path, 185, {}));
  ASSERT_TRUE(bus_.central_write(b_path, 247, {}));
  ASSERT_TRUE(bus_.central_notify(b_path, true));
  const auto b = events_.expect<ClientSubscribed>();
  ASSERT_TRUE(bus_.central_write(b_path, 247, kEmptyMessage));
  EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{b.client, 247}));
  EXPECT_EQ(events_.expect<Received>().client, b.client);
  events_.none();

  // Only D wrote, but C subscribes: the client has D's id and waits for D. C's message reaches a
  // client of C's own, with C's MTU, and the waiting one stays.
  const std::string d_path = bus_.add_device("AA:BB:CC:DD:EE:1B");
  ASSERT_TRUE(bus_.central_write(d_path, 247, {}));
  const std::string c_path = bus_.add_device("AA:BB:CC:DD:EE:1A");
  ASSERT_TRUE(bus_.central_notify(c_path, true));
  const auto guessed = events_.expect<ClientSubscribed>();
  EXPECT_EQ(guessed.max_pdu, kDefaultPdu);
  ASSERT_TRUE(bus_.central_write(c_path, 100, kEmptyMessage));
  const auto c = events_.expect<ClientSubscribed>();
  EXPECT_EQ(c.max_pdu, 100u);
  EXPECT_NE(c.client, guessed.client);
  EXPECT_EQ(events_.expect<Received>().client, c.client);
  events_.none();
  // D subscribes at last and its message takes the client that has its id. C's subscription is
  // one that no write named (C's message went to a client of its own, which counts none), so a
  // client waits for it, as BlueZ cannot tell; A, which wrote before B, is nobody's client.
  ASSERT_TRUE(bus_.central_notify(d_path, true));
  ASSERT_TRUE(bus_.central_write(d_path, 247, kEmptyMessage));
  EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{guessed.client, 247}));
  EXPECT_EQ(events_.expect<Received>().client, guessed.client);
  const auto unnamed = events_.expect<ClientSubscribed>().client;
  EXPECT_NE(unnamed, c.client);
  ASSERT_TRUE(bus_.central_write(a_path, 185, {}));
  events_.none();
}

// The client waits for a device that wrote before and never subscribes; the phone that did
// subscribe answered through a client of its own. Whichever of the two leaves first, the phone
// stays a client while in reach and, bonded, is its client again back in reach (BlueZ answers its
// client configuration, kept by the bond, without a call).
TEST_F(BleWorkerTest, APhoneServedBesideAClientWaitingForAnotherDeviceKeepsItsClient) {
  start_worker();
  advertise();
  int n = 0;
  for (const bool phone_first : {false, true}) {
    for (const bool bonded : {false, true}) {
      SCOPED_TRACE(std::string(phone_first ? "phone leaves first, " : "other leaves first, ") +
                   (bonded ? "other bonded" : "other not bonded"));
      const std::string other = bus_.add_device("AA:BB:CC:DD:EE:7" + std::to_string(n++));
      ASSERT_TRUE(bus_.set_bonded(other, bonded));
      ASSERT_TRUE(bus_.central_write(other, 247, {}));
      const std::string phone_path = bus_.add_device("AA:BB:CC:DD:EE:7" + std::to_string(n++));
      ASSERT_TRUE(bus_.set_bonded(phone_path, true));
      ASSERT_TRUE(bus_.central_notify(phone_path, true));
      const ClientId guessed = events_.expect<ClientSubscribed>().client;
      ASSERT_TRUE(bus_.central_write(phone_path, 185, kEmptyMessage));
      const ClientId phone = events_.expect<ClientSubscribed>().client;
      EXPECT_EQ(events_.expect<Received>().client, phone);
      if (phone_first) {
        ASSERT_TRUE(bus_.set_connected(phone_path, false));
        EXPECT_EQ(events_.expect<ClientGone>().client, phone);
        EXPECT_EQ(events_.expect<ClientGone>().client, guessed);
        ASSERT_TRUE(bus_.set_connected(other, false));
        events_.none();
        ASSERT_TRUE(bus_.set_connected(phone_path, true));
        ASSERT_TRUE(bus_.central_write(phone_path, 185, {}));
        ASSERT_TRUE(bus_.central_notify(phone_path, true));
        EXPECT_EQ(events_.expect<ClientSubscribed>(), (ClientSubscribed{phone, kDefaultPdu}));
        EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{phone, 185}));
        EXPECT_TRUE(events_.expect<Received>().data.empty());
      } else {
        ASSERT_TRUE(bus_.set_connected(other, false));
        EXPECT_EQ(events_.expect<ClientGone>().client, guessed);
        events_.none();
        ASSERT_TRUE(bus_.set_connected(phone_path, false));
        EXPECT_EQ(events_.expect<ClientGone>().client, phone);
        ASSERT_TRUE(bus_.set_connected(phone_path, true));
        EXPECT_EQ(events_.expect<ClientSubscribed>(), (ClientSubscribed{phone, kDefaultPdu}));
      }
      events_.none();
      ASSERT_TRUE(bus_.central_write(phone_path, 185, kEmptyMessage));
      if (phone_first) {
        EXPECT_EQ(events_.expect<Received>().client, phone);
      } else {
        EXPECT_EQ(events_.expect<ClientPduChanged>(), (ClientPduChanged{phone, 185}));
        EXPECT_EQ(events_.expect<Received>().client, phone);
      }
      ASSERT_TRUE(bus_.central_notify(phone_path, false));
      EXPECT_EQ(events_.expect<ClientGone>().client, phone);
      ASSERT_TRUE(bus_.remove_device(phone_path));
      ASSERT_TRUE(bus_.remove_device(other));
      events_.none();
    }
  }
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

  // Unconfirmed for 5 s: failed, and the client's queue is emptied.
  link_->indicate(phone, std::vector<std::uint8_t>{1, 3});
  link_->indicate(phone, std::vector<std::uint8_t>{1, 4});
  EXPECT_EQ(events_.expect<IndicationFailed>(7s).client, phone);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bus_.take_indications(path), (std::vector<std::vector<std::uint8_t>>{{1, 3}}));
}

TEST_F(BleWorkerTest, EverySubscribedPhoneConfirmsAndIndicationsStillLeaveInOrder) {
  const auto [a_path, b_path, a, b] =
      start_with_two_phones("AA:BB:CC:DD:EE:10", "AA:BB:CC:DD:EE:11");
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint8_t i = 0; i < 8; ++i) {
    sent.push_back({1, i});
    link_->indicate(i % 2 == 0 ? a : b, sent.back());
  }
  // BlueZ calls Confirm once for each phone that confirmed each one.
  ASSERT_TRUE(testing::wait_until([&] { return bus_.state().count("confirms") == 16; }));
  EXPECT_EQ(bus_.take_indications(a_path), sent);
  EXPECT_EQ(bus_.take_indications(b_path), sent);
  EXPECT_TRUE(bus_.take_indications(kKeyboard).empty());
  events_.none();
}

TEST_F(BleWorkerTest, AnotherPhonesConfirmationCompletesAnIndication) {
  const auto [a_path, b_path, a, b] =
      start_with_two_phones("AA:BB:CC:DD:EE:43", "AA:BB:CC:DD:EE:44");
  // A stops confirming; B confirms each indication a little later.
  ASSERT_TRUE(bus_.set_auto_confirm(a_path, false));
  ASSERT_TRUE(bus_.set_confirm_delay(b_path, 50));
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint8_t i = 0; i < 4; ++i) {
    sent.push_back({1, i});
    link_->indicate(a, sent.back());
  }
  // Confirm names no device: B's confirmations complete A's indications, and BlueZ holds what
  // follows A's first one until A confirms it.
  ASSERT_TRUE(testing::wait_until([&] { return bus_.state().count("confirms") == 4; }));
  EXPECT_EQ(bus_.take_indications(b_path), sent);
  EXPECT_EQ(bus_.take_indications(a_path), (std::vector<std::vector<std::uint8_t>>{sent[0]}));
  events_.none();
  ASSERT_TRUE(bus_.confirm(a_path));
  EXPECT_EQ(bus_.take_indications(a_path), (std::vector<std::vector<std::uint8_t>>{sent[1]}));
}

TEST_F(BleWorkerTest, AFullQueueCostsTheClientItsQueuedIndications) {
  const auto [a_path, b_path, a, b] =
      start_with_two_phones("AA:BB:CC:DD:EE:05", "AA:BB:CC:DD:EE:06");
  bus_.set_auto_confirm(a_path, false);
  bus_.set_auto_confirm(b_path, false);

  // One in flight (it does not count), 64 queued, and one more of A overflows the queue.
  link_->indicate(a, std::vector<std::uint8_t>{0});
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == 1; }));
  for (int i = 1; i < 65; ++i) {
    link_->indicate(i % 2 == 0 ? a : b, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
  link_->indicate(a, std::vector<std::uint8_t>{0xee});
  EXPECT_EQ(events_.expect<IndicationFailed>().client, a);
  bus_.set_auto_confirm(b_path, true);
  ASSERT_TRUE(bus_.confirm(b_path));
  // What is left is B's, in order, behind the one that was in flight.
  std::vector<std::vector<std::uint8_t>> expected{{0}};
  for (int i = 1; i < 65; i += 2) expected.push_back({static_cast<std::uint8_t>(i)});
  ASSERT_TRUE(testing::wait_until([&] { return bus_.values_seen() == expected.size(); }));
  EXPECT_EQ(bus_.take_indications(b_path), expected);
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
  const ClientId phone = named_phone("AA:BB:CC:DD:EE:0B", phone_path);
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
    EXPECT_EQ(bus_.refused_write(row.device, row.offset, kEmptyMessage), row.refusal);
  }
  events_.none();  // no bytes passed on, no client made

  // A write from offset 0 is a whole one, which bluetoothd sends without an offset.
  EXPECT_EQ(bus_.refused_write(phone_path, 0, kEmptyMessage), "");
  EXPECT_EQ(events_.expect<Received>().client, phone);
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
