#include "proximity/prox_os_bluez.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proximity/prox_os_bluez_objects.hpp"
#include "random/random.hpp"
#include "thread/thread.hpp"

namespace pelmoran::ble {
namespace {

using proximity::ClientId;
using Clock = std::chrono::steady_clock;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kGattManagerIface = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManagerIface = "org.bluez.LEAdvertisingManager1";
constexpr const char* kCharacteristicIface = "org.bluez.GattCharacteristic1";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";

// --- commands ---

struct StartAdvertising {
  proximity::AdvertisingHint hint{};
};
struct StopAdvertising {};
struct Indicate {
  ClientId client = 0;
  std::vector<std::uint8_t> data;
};
struct WriteRequested {
  std::string device;
  std::optional<std::uint16_t> mtu;
  std::vector<std::uint8_t> data;
};
struct NotifyStarted {};
struct NotifyStopped {};
struct DevicesChanged {};
struct DeviceLeft {
  std::string device;
};
struct RadioChanged {};
struct AdvertisementStatusChanged {
  std::int32_t status = 0;
};
struct Shutdown {};

using BleCommand = std::variant<StartAdvertising, StopAdvertising, Indicate, WriteRequested,
                                NotifyStarted, NotifyStopped, DevicesChanged, DeviceLeft,
                                RadioChanged, AdvertisementStatusChanged, Shutdown>;

// The worker's inbox: many senders, the worker its only reader. A send wakes the worker's main
// context, so that the worker waits for commands and D-Bus traffic at once.
class Inbox {
 public:
  Inbox() : context_(g_main_context_new()) {}
  ~Inbox() { g_main_context_unref(context_); }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  bool send(BleCommand command) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(command));
    }
    g_main_context_wakeup(context_);
    return true;
  }
  std::optional<BleCommand> try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    BleCommand command = std::move(queue_.front());
    queue_.pop_front();
    return command;
  }
  // Commands still waiting, and every later send, are discarded.
  void close() {
    std::deque<BleCommand> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  std::mutex mutex_;
  std::deque<BleCommand> queue_;
  bool closed_ = false;
};

// --- the link the core holds ---

class BluezLink final : public proximity::BleLink {
 public:
  BluezLink(std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<bool>> available)
      : inbox_(std::move(inbox)), available_(std::move(available)) {}
  ~BluezLink() override { inbox_->send(Shutdown{}); }

  bool is_available() const override { return available_->load(); }
  void start_advertising(proximity::AdvertisingHint hint) override {
    inbox_->send(StartAdvertising{hint});
  }
  void stop_advertising() override { inbox_->send(StopAdvertising{}); }
  void indicate(ClientId client, std::span<const std::uint8_t> data) override {
    inbox_->send(Indicate{client, {data.begin(), data.end()}});
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<std::atomic<bool>> available_;
};

// --- the worker ---

// A client: one subscription to the indicate characteristic, whose device is learnt from the
// first message that it takes (until then it is the one unbound client), or a device that wrote
// a message while no waiting client could be its own.
struct BleClient {
  std::string device;  // the device's object path; empty while unbound
  ClientId client = 0;
  // The device whose earlier write gave the unbound client its id; only it can take the client.
  std::string guessed_from;
  std::uint64_t max_pdu = kDefaultPdu;  // as the core was last told
  // Whether the client stands for one of BlueZ's subscriptions: a device's write alone proves
  // none.
  bool subscription = true;
};

// A device of our adapter as BlueZ lists it.
struct AdapterDevice {
  std::string path;
  bool connected = false;
  bool bonded = false;
};

struct QueuedIndication {
  ClientId client = 0;
  std::vector<std::uint8_t> data;
};

struct IndicationInFlight {
  ClientId client = 0;
  Clock::time_point started;
  bool confirmed = false;
};

// The exported objects and BlueZ's registration of them. All or nothing.
struct GattServer {
  std::vector<guint> registrations;
  std::string adapter;  // the adapter the application was registered with
};

class Worker {
 public:
  Worker(std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<bool>> available,
         BleEventCallback post)
      : inbox_(std::move(inbox)),
        available_(std::move(available)),
        post_(std::move(post)),
        node_(gatt_node_info()) {
    std::array<std::uint8_t, 16> raw{};
    SystemRandom().fill(raw);
    for (int k = 0; k < 2; ++k) {
      std::uint64_t key = 0;
      for (int i = 0; i < 8; ++i) key |= std::uint64_t{raw[k * 8 + i]} << (8 * i);
      keys_[k] = key;
    }
  }
  ~Worker() { g_dbus_node_info_unref(node_); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run(std::promise<void>& ready) {
    g_main_context_push_thread_default(inbox_->context());
    poll_radio();
    ready.set_value();
    loop();
    inbox_->close();
    drop_gatt_server();
    disconnect();
    // Let the last unregistrations leave before the context goes.
    while (g_main_context_iteration(inbox_->context(), FALSE)) {
    }
    g_main_context_pop_thread_default(inbox_->context());
  }

 private:
  // --- the loop ---

  void loop() {
    for (;;) {
      const bool idle = !in_flight_ && queue_.empty();
      const auto wait = in_flight_ ? kInFlightPoll
                        : idle     ? kIdleWait
                                   : std::chrono::milliseconds(0);
      if (auto command = wait_command(wait)) {
        if (std::holds_alternative<Shutdown>(*command)) return;
        handle(std::move(*command));
      } else if (idle) {
        poll_radio();
      }
      while (auto command = inbox_->try_pop()) {
        if (std::holds_alternative<Shutdown>(*command)) return;
        handle(std::move(*command));
      }
      if (in_flight_) {
        if (in_flight_->confirmed) {
          in_flight_.reset();
        } else if (Clock::now() - in_flight_->started >= kIndicationTimeout) {
          const ClientId client = in_flight_->client;
          in_flight_.reset();
          purge_client_indications(client);
          post_(proximity::IndicationFailed{client});
        } else {
          continue;
        }
      }
      start_next_indication();
    }
  }

  // Waits for one command for at most `wait`, dispatching D-Bus meanwhile.
  std::optional<BleCommand> wait_command(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (auto command = inbox_->try_pop()) return command;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        // Let D-Bus traffic that is already here run before the pass goes on.
        while (g_main_context_iteration(inbox_->context(), FALSE)) {
        }
        return inbox_->try_pop();
      }
      GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
      g_source_set_callback(
          timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, inbox_->context());
      g_main_context_iteration(inbox_->context(), TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
  }

  void handle(BleCommand command) {
    std::visit(
        [this](auto&& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, StartAdvertising>) {
            if (!server_ && !create_gatt_server()) return;
            if (!advertising_) start_advertising();
          } else if constexpr (std::is_same_v<T, StopAdvertising>) {
            drop_gatt_server();
          } else if constexpr (std::is_same_v<T, Indicate>) {
            enqueue_indication(c.client, std::move(c.data));
          } else if constexpr (std::is_same_v<T, WriteRequested>) {
            forward_write(c.device, c.mtu, std::move(c.data));
          } else if constexpr (std::is_same_v<T, NotifyStarted>) {
            if (!server_) return;
            set_notifying(true);
            ++notify_count_;
            refresh_clients();
          } else if constexpr (std::is_same_v<T, NotifyStopped>) {
            if (!server_) return;
            set_notifying(false);
            notify_count_ = 0;
            away_.clear();
            for (const auto& gone : std::exchange(clients_, {})) remove_ble_client(gone.client);
          } else if constexpr (std::is_same_v<T, DevicesChanged>) {
            refresh_clients();
          } else if constexpr (std::is_same_v<T, DeviceLeft>) {
            device_left(c.device);
          } else if constexpr (std::is_same_v<T, RadioChanged>) {
            poll_radio();
          } else if constexpr (std::is_same_v<T, AdvertisementStatusChanged>) {
            post_(proximity::AdvertisingStatus{proximity::advertisement_status_name(c.status)});
          }
        },
        command);
  }

  // --- indications ---

  bool listed(ClientId client) const {
    return std::ranges::any_of(clients_, [&](const BleClient& c) { return c.client == client; });
  }

  void purge_client_indications(ClientId client) {
    std::erase_if(queue_, [&](const QueuedIndication& q) { return q.client == client; });
  }

  void enqueue_indication(ClientId client, std::vector<std::uint8_t> data) {
    if (!listed(client)) return;
    if (queue_.size() >= kMaxQueuedIndications) {
      purge_client_indications(client);
      post_(proximity::IndicationFailed{client});
      return;
    }
    queue_.push_back({client, std::move(data)});
  }

  void start_next_indication() {
    if (in_flight_ || queue_.empty()) return;
    QueuedIndication next = std::move(queue_.front());
    queue_.pop_front();
    if (!server_ || !listed(next.client)) return;
    if (!notifying_ || !emit_value(next.data)) {
      purge_client_indications(next.client);
      post_(proximity::IndicationFailed{next.client});
      return;
    }
    in_flight_ = IndicationInFlight{next.client, Clock::now(), false};
  }

  // BlueZ indicates a change of Value to every device that subscribed.
  bool emit_value(const std::vector<std::uint8_t>& data) {
    value_ = data;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Value", byte_array(value_));
    return g_dbus_connection_emit_signal(
               connection_, nullptr, std::string(kIndicatePath).c_str(), kPropertiesIface,
               "PropertiesChanged",
               g_variant_new("(sa{sv}as)", kCharacteristicIface, &changed, nullptr),
               nullptr) != FALSE;
  }

  // --- clients ---

  BleClient* client_of(std::string_view device) {
    const auto it =
        std::ranges::find_if(clients_, [&](const BleClient& c) { return c.device == device; });
    return it == clients_.end() ? nullptr : &*it;
  }

  void forward_write(const std::string& device, std::optional<std::uint16_t> mtu,
                     std::vector<std::uint8_t> data) {
    if (!server_ || device.empty()) return;
    BleClient* client = client_of(device);
    const bool listed_now = client == nullptr;
    if (listed_now) {
      // A phone's message is never empty (an empty one is 01 00 00): an empty write, which a phone
      // makes before it subscribes, tells its device and MTU but never takes a client.
      if (!data.empty()) client = claim_client(device, mtu);
      if (client == nullptr) {
        unclaimed_writes_.insert(device);
        return;
      }
      unclaimed_writes_.erase(device);
    }
    follow_mtu(*client, mtu);
    post_(proximity::Received{std::move(data), client->client});
    if (listed_now) refresh_clients();
  }

  // The client that a message of a device without one goes to. The waiting client is taken only
  // when no other device's earlier write gave it its id; otherwise, and when none waits, the
  // device gets a client of its own while anything is subscribed, so that a phone's messages
  // always reach a client of its own and never the one that another phone may hold.
  BleClient* claim_client(const std::string& device, std::optional<std::uint16_t> mtu) {
    if (BleClient* waiting = client_of("");
        waiting != nullptr && (waiting->guessed_from.empty() || waiting->guessed_from == device)) {
      waiting->device = device;
      return waiting;
    }
    if (!subscription_in_reach()) return nullptr;
    const std::uint64_t max_pdu = pdu_of(mtu);
    clients_.push_back({device, new_client_id(device), {}, max_pdu, false});
    post_(proximity::ClientSubscribed{clients_.back().client, max_pdu});
    return &clients_.back();
  }

  // Whether a device in reach may hold a subscription. A device's write proves none, so while
  // the bonded devices away hold every one that BlueZ counts, a device's own client would be said
  // hello to, reaching no one, for as long as it stays connected.
  bool subscription_in_reach() const { return notifying_ && notify_count_ > away_.size(); }

  void drop_own_clients_out_of_reach() {
    if (subscription_in_reach()) return;
    std::vector<ClientId> gone;
    std::erase_if(clients_, [&](const BleClient& c) {
      if (c.subscription) return false;
      gone.push_back(c.client);
      return true;
    });
    for (const ClientId id : gone) remove_ble_client(id);
  }

  static std::uint64_t pdu_of(std::optional<std::uint16_t> mtu) {
    return std::min<std::uint64_t>(mtu.value_or(kDefaultPdu), kLargestPdu);
  }

  // bluetoothd cuts each indication to the receiving device's MTU, which its writes tell.
  void follow_mtu(BleClient& client, std::optional<std::uint16_t> mtu) {
    if (!mtu || pdu_of(mtu) == client.max_pdu) return;
    client.max_pdu = pdu_of(mtu);
    post_(proximity::ClientPduChanged{client.client, client.max_pdu});
  }

  void device_left(const std::string& device) {
    unclaimed_writes_.erase(device);
    // A waiting client that has the device's id is taken for the device's, as its holder leaves.
    const auto it = std::ranges::find_if(clients_, [&](const BleClient& c) {
      return c.device == device || (c.device.empty() && c.guessed_from == device);
    });
    if (it != clients_.end()) {
      const BleClient gone = *it;
      clients_.erase(it);
      // bluetoothd forgets the subscription of a device that is not bonded when its link drops;
      // a bonded one keeps it, and the device is its own client again once it is back. A waiting
      // client that another device's message passed by is that device's more likely than the
      // one whose id it had, which never sent one.
      BleClient* passer = nullptr;
      if (gone.device.empty()) {
        const auto own =
            std::ranges::find_if(clients_, [](const BleClient& c) { return !c.subscription; });
        if (own != clients_.end()) passer = &*own;
      }
      if (passer != nullptr) {
        passer->subscription = true;
      } else if (gone.subscription) {
        if (bonded(device)) {
          away_[device] = gone.client;
        } else if (notify_count_ > 0) {
          --notify_count_;
        }
      }
      remove_ble_client(gone.client);
    }
    refresh_clients();
  }

  void remove_ble_client(ClientId client) {
    purge_client_indications(client);
    if (in_flight_ && in_flight_->client == client) in_flight_.reset();
    post_(proximity::ClientGone{client});
  }

  // Our adapter's devices. "Bonded" (BlueZ 5.65 and later) tells whether bluetoothd keeps the
  // device's subscription over a lost link.
  std::vector<AdapterDevice> adapter_devices() {
    std::vector<AdapterDevice> devices;
    if (!connection_ || !server_) return devices;
    for (auto& [path, interfaces] : bluez_objects()) {
      VariantPtr device(g_variant_lookup_value(interfaces.get(), kDeviceIface, nullptr));
      const gchar* adapter = nullptr;
      if (!device || !g_variant_lookup(device.get(), "Adapter", "&o", &adapter) ||
          server_->adapter != adapter) {
        continue;
      }
      gboolean connected = FALSE, bonded = FALSE;
      g_variant_lookup(device.get(), "Connected", "b", &connected);
      g_variant_lookup(device.get(), "Bonded", "b", &bonded);
      devices.push_back({std::move(path), connected != FALSE, bonded != FALSE});
    }
    return devices;
  }

  bool bonded(const std::string& device) {
    return std::ranges::any_of(
        adapter_devices(), [&](const AdapterDevice& d) { return d.path == device && d.bonded; });
  }

  // Subscriptions that no write has named yet, as far as they can still be behind a connected
  // device that has no client: at most that many devices can hold one. bluetoothd drops
  // subscriptions without a call (a device that never wrote loses its link, a named phone turns
  // indications off while another stays subscribed), so the count is first cut to what the
  // clients' devices, the bonded devices away and the connected or bonded devices without a
  // client can still hold. A named phone that turns indications off but stays connected thus
  // remains a client.
  std::size_t anonymous_subscriptions(const std::vector<AdapterDevice>& devices) {
    const auto held =
        away_.size() +
        static_cast<std::size_t>(std::ranges::count_if(
            clients_, [](const BleClient& c) { return c.subscription && !c.device.empty(); }));
    if (!notifying_ || notify_count_ <= held) return 0;
    std::size_t holders = 0, free_devices = 0;
    for (const auto& d : devices) {
      if (const BleClient* c = client_of(d.path);
          away_.contains(d.path) || (c != nullptr && c->subscription)) {
        continue;
      }
      if (d.connected || d.bonded) ++holders;
      if (d.connected) ++free_devices;
    }
    notify_count_ = std::min(notify_count_, held + holders);
    return std::min(notify_count_ - held, free_devices);
  }

  // A bonded device back in reach is its own client again, under the id it had. One that went
  // from BlueZ's list took its subscription along. Its MTU is negotiated anew on each link, so its
  // chunks are cut for the smallest until its first write tells the new one.
  void restore_away_clients(const std::vector<AdapterDevice>& devices) {
    for (auto it = away_.begin(); it != away_.end();) {
      const auto d = std::ranges::find_if(
          devices, [&](const AdapterDevice& a) { return a.path == it->first && a.bonded; });
      if (d == devices.end()) {
        it = away_.erase(it);
        continue;
      }
      if (!d->connected || client_of(d->path) != nullptr) {
        ++it;
        continue;
      }
      const ClientId id = listed(it->second) ? new_client_id(d->path) : it->second;
      clients_.push_back({d->path, id, {}, kDefaultPdu, true});
      post_(proximity::ClientSubscribed{id, kDefaultPdu});
      it = away_.erase(it);
    }
  }

  // The device that most likely subscribed: the one device without a client that wrote since,
  // when there is exactly one.
  std::string likely_subscriber() const {
    return unclaimed_writes_.size() == 1 ? *unclaimed_writes_.begin() : std::string();
  }

  // A device's id, which its clients keep over its subscriptions; an id of its own when there is no
  // device or that id is taken.
  ClientId new_client_id(const std::string& device) {
    if (!device.empty()) {
      const ClientId id = proximity::hash_device_id(keys_, device);
      if (!listed(id)) return id;
    }
    for (;;) {
      const ClientId id = proximity::hash_device_id(
          keys_, "subscription " + std::to_string(++subscription_serial_));
      if (!listed(id)) return id;
    }
  }

  // Lists one unbound client while some subscription has not written yet, and none otherwise.
  // Its chunks are cut for the smallest MTU until its own device's write tells that device's: an
  // earlier write of another device tells nothing about the device that subscribed.
  void refresh_clients() {
    if (!server_) return;
    const auto devices = adapter_devices();
    if (notifying_) restore_away_clients(devices);
    drop_own_clients_out_of_reach();
    const auto unbound =
        std::ranges::find_if(clients_, [](const BleClient& c) { return c.device.empty(); });
    const bool wanted = anonymous_subscriptions(devices) > 0;
    if (wanted == (unbound != clients_.end())) return;
    if (!wanted) {
      const ClientId id = unbound->client;
      clients_.erase(unbound);
      remove_ble_client(id);
      return;
    }
    const std::string guessed_from = likely_subscriber();
    const ClientId id = new_client_id(guessed_from);
    clients_.push_back({{}, id, guessed_from, kDefaultPdu, true});
    post_(proximity::ClientSubscribed{id, kDefaultPdu});
  }

  // --- the GATT server ---

  bool export_object(std::string_view path, const char* interface, GError** error) {
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_, interface);
    static const GDBusInterfaceVTable vtable{
        &Worker::on_method, &Worker::on_get_property, nullptr, {}};
    const guint id = g_dbus_connection_register_object(connection_, std::string(path).c_str(), info,
                                                       &vtable, this, nullptr, error);
    if (id == 0) return false;
    server_registrations_.push_back(id);
    return true;
  }

  void unexport(std::vector<guint>& registrations) {
    if (!connection_) registrations.clear();
    for (const guint id : registrations) g_dbus_connection_unregister_object(connection_, id);
    registrations.clear();
  }

  struct Reply {
    bool done = false;
    bool ok = false;
  };

  // Calls a method of the adapter and waits for its reply while dispatching D-Bus: BlueZ reads
  // our objects before it answers. No other command is handled meanwhile.
  bool call_adapter_and_wait(const std::string& adapter, const char* interface, const char* method,
                             GVariant* parameters) {
    Reply reply;
    g_dbus_connection_call(
        connection_, kBluez, adapter.c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          GVariant* value =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          r->ok = value != nullptr;
          if (value != nullptr) g_variant_unref(value);
          r->done = true;
        },
        &reply);
    while (!reply.done) g_main_context_iteration(inbox_->context(), TRUE);
    return reply.ok;
  }

  void call_adapter_and_forget(const std::string& adapter, const char* interface,
                               const char* method, GVariant* parameters) {
    if (!connection_) {
      g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_call(connection_, kBluez, adapter.c_str(), interface, method, parameters,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  bool create_gatt_server() {
    if (!connection_ || !adapter_) {
      post_(proximity::AdvertisingStatus{proximity::kAdvertisingFailed});
      return false;
    }
    server_registrations_.clear();
    notifying_ = false;
    bool exported = export_object(kAppPath, kObjectManagerIface, nullptr) &&
                    export_object(kServicePath, "org.bluez.GattService1", nullptr) &&
                    export_object(kWritePath, kCharacteristicIface, nullptr) &&
                    export_object(kIndicatePath, kCharacteristicIface, nullptr);
    const std::string adapter = *adapter_;
    if (!exported ||
        !call_adapter_and_wait(adapter, kGattManagerIface, "RegisterApplication",
                               g_variant_new("(oa{sv})", std::string(kAppPath).c_str(), nullptr))) {
      unexport(server_registrations_);
      post_(proximity::AdvertisingStatus{proximity::kAdvertisingFailed});
      return false;
    }
    server_ = GattServer{std::exchange(server_registrations_, {}), adapter};
    return true;
  }

  void start_advertising() {
    std::vector<guint> advert;
    advertising_ = false;
    GDBusInterfaceInfo* info =
        g_dbus_node_info_lookup_interface(node_, "org.bluez.LEAdvertisement1");
    static const GDBusInterfaceVTable vtable{
        &Worker::on_method, &Worker::on_get_property, nullptr, {}};
    const guint id =
        g_dbus_connection_register_object(connection_, std::string(kAdvertisementPath).c_str(),
                                          info, &vtable, this, nullptr, nullptr);
    if (id != 0) advert.push_back(id);
    if (id == 0 ||
        !call_adapter_and_wait(
            server_->adapter, kAdvertisingManagerIface, "RegisterAdvertisement",
            g_variant_new("(oa{sv})", std::string(kAdvertisementPath).c_str(), nullptr))) {
      unexport(advert);
      post_(proximity::AdvertisingStatus{proximity::kAdvertisingFailed});
      return;
    }
    advertisement_ = std::move(advert);
    advertising_ = true;
    // BlueZ reports no progress of its own: an accepted registration is a started advertisement.
    inbox_->send(AdvertisementStatusChanged{proximity::kAdvertisementStarted});
  }

  void drop_gatt_server() {
    if (server_) {
      const std::string adapter = server_->adapter;
      if (!advertisement_.empty()) {
        call_adapter_and_forget(adapter, kAdvertisingManagerIface, "UnregisterAdvertisement",
                                g_variant_new("(o)", std::string(kAdvertisementPath).c_str()));
        unexport(advertisement_);
      }
      call_adapter_and_forget(adapter, kGattManagerIface, "UnregisterApplication",
                              g_variant_new("(o)", std::string(kAppPath).c_str()));
      unexport(server_->registrations);
      server_.reset();
    }
    advertising_ = false;
    notifying_ = false;
    notify_count_ = 0;
    in_flight_.reset();
    queue_.clear();
    unclaimed_writes_.clear();
    away_.clear();
    // BlueZ keeps the devices' links; forgetting them is all that closing a session means here.
    for (const auto& c : std::exchange(clients_, {})) post_(proximity::ClientGone{c.client});
  }

  // --- what BlueZ calls on our objects ---

  GattObjectState object_state() const { return {notifying_, value_}; }

  static void on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Worker*>(data);
    const std::string_view p(path), m(method);
    if (m == "GetManagedObjects") {
      g_dbus_method_invocation_return_value(invocation, gatt_managed_objects(self->object_state()));
    } else if (m == "WriteValue" && p == kWritePath) {
      self->on_write_value(parameters);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "StartNotify" && p == kIndicatePath) {
      self->inbox_->send(NotifyStarted{});
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "StopNotify" && p == kIndicatePath) {
      self->inbox_->send(NotifyStopped{});
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "Confirm" && p == kIndicatePath) {
      if (self->in_flight_) self->in_flight_->confirmed = true;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "Release" && p == kAdvertisementPath) {
      self->inbox_->send(AdvertisementStatusChanged{proximity::kAdvertisementAborted});
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported",
                                                 "Not supported");
    }
  }

  // The write's bytes are in the inbox before BlueZ has our answer. The offset is never read.
  void on_write_value(GVariant* parameters) {
    VariantPtr value(g_variant_get_child_value(parameters, 0));
    VariantPtr options(g_variant_get_child_value(parameters, 1));
    const gchar* device = nullptr;
    if (!g_variant_lookup(options.get(), "device", "&o", &device)) return;
    std::optional<std::uint16_t> mtu;
    if (guint16 m = 0; g_variant_lookup(options.get(), "mtu", "q", &m)) mtu = m;
    inbox_->send(WriteRequested{device, mtu, bytes_of(value.get())});
  }

  void set_notifying(bool on) {
    if (notifying_ == on) return;
    notifying_ = on;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Notifying", g_variant_new_boolean(on));
    g_dbus_connection_emit_signal(
        connection_, nullptr, std::string(kIndicatePath).c_str(), kPropertiesIface,
        "PropertiesChanged", g_variant_new("(sa{sv}as)", kCharacteristicIface, &changed, nullptr),
        nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    GVariant* v = gatt_property(path, name, static_cast<Worker*>(data)->object_state());
    if (v == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property");
    }
    return v;
  }

  // --- the adapter and its radio ---

  bool connect() {
    if (connection_ && !g_dbus_connection_is_closed(connection_)) return true;
    // A closed connection took our objects and BlueZ's registrations of them along.
    if (connection_) {
      bluez_lost_ = true;
      if (server_) server_->registrations.clear();
      advertisement_.clear();
    }
    disconnect();
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) return false;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (connection_ == nullptr) return false;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, kBluez, kPropertiesIface, "PropertiesChanged", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Worker::on_properties_changed, this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, kBluez, kObjectManagerIface, nullptr, "/", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Worker::on_objects_changed, this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kBluez, G_DBUS_SIGNAL_FLAGS_NONE, &Worker::on_bluez_owner, this,
        nullptr));
    return true;
  }

  void disconnect() {
    if (!connection_) return;
    for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
    subscriptions_.clear();
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
    adapter_.reset();
  }

  // BlueZ's objects with their interfaces, in BlueZ's order; none when they cannot be read.
  std::vector<std::pair<std::string, VariantPtr>> bluez_objects() {
    std::vector<std::pair<std::string, VariantPtr>> result;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_, kBluez, "/", kObjectManagerIface, "GetManagedObjects", nullptr,
        G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return result;
    VariantPtr objects(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, objects.get());
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      result.emplace_back(path, VariantPtr(interfaces));
    }
    return result;
  }

  // The first adapter that serves GATT applications and advertisements, with its roles.
  void find_adapter() {
    for (const auto& [path, interfaces] : bluez_objects()) {
      if (has_interface(interfaces.get(), kAdapterIface) &&
          has_interface(interfaces.get(), kGattManagerIface) &&
          has_interface(interfaces.get(), kAdvertisingManagerIface)) {
        adapter_ = path;
        available_->exchange(peripheral_role());
        return;
      }
    }
  }

  std::optional<VariantPtr> adapter_property(const char* name) {
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_, kBluez, adapter_->c_str(), kPropertiesIface, "Get",
        g_variant_new("(ss)", kAdapterIface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr));
    if (!reply) return std::nullopt;
    VariantPtr value;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    value.reset(inner);
    return value;
  }

  bool peripheral_role() {
    const auto roles = adapter_property("Roles");
    if (!roles || !g_variant_is_of_type(roles->get(), G_VARIANT_TYPE("as"))) return false;
    GVariantIter iter;
    g_variant_iter_init(&iter, roles->get());
    const gchar* role = nullptr;
    while (g_variant_iter_next(&iter, "&s", &role)) {
      if (std::string_view(role) == "peripheral") return true;
    }
    return false;
  }

  void poll_radio() {
    const bool connected = connect();
    if (std::exchange(bluez_lost_, false) && radio_ == true) {
      radio_ = false;
      if (server_) drop_gatt_server();
      post_(proximity::RadioState{false});
    }
    bool on = false;
    if (connected) {
      if (!adapter_) find_adapter();
      if (adapter_) {
        const auto powered = adapter_property("Powered");
        if (powered && g_variant_is_of_type(powered->get(), G_VARIANT_TYPE_BOOLEAN)) {
          on = g_variant_get_boolean(powered->get()) != FALSE;
        } else {
          adapter_.reset();
        }
      }
    }
    if (radio_ == on) return;
    const bool first = !radio_.has_value();
    radio_ = on;
    if (on) {
      available_->exchange(adapter_ && peripheral_role());
      if (!first) post_(proximity::RadioState{true});
    } else {
      if (server_) drop_gatt_server();
      post_(proximity::RadioState{false});
    }
  }

  static void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Worker*>(data);
    const gchar* interface = nullptr;
    VariantPtr changed;
    {
      GVariant* c = nullptr;
      g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &c, nullptr);
      changed.reset(c);
    }
    const std::string_view p(path), i(interface);
    if (i == kAdapterIface) {
      if (self->adapter_ && p == *self->adapter_) self->inbox_->send(RadioChanged{});
    } else if (i == kDeviceIface) {
      gboolean connected = FALSE;
      if (!g_variant_lookup(changed.get(), "Connected", "b", &connected)) return;
      if (connected) {
        self->inbox_->send(DevicesChanged{});
      } else {
        self->inbox_->send(DeviceLeft{std::string(p)});
      }
    }
  }

  static void on_objects_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Worker*>(data);
    const std::string_view s(signal);
    const gchar* path = nullptr;
    bool adapter = false, device = false;
    if (s == "InterfacesAdded") {
      GVariant* interfaces = nullptr;
      g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
      adapter = has_interface(interfaces, kAdapterIface);
      device = has_interface(interfaces, kDeviceIface);
      g_variant_unref(interfaces);
      if (device) self->inbox_->send(DevicesChanged{});
    } else if (s == "InterfacesRemoved") {
      GVariantIter* names = nullptr;
      g_variant_get(parameters, "(&oas)", &path, &names);
      const gchar* name = nullptr;
      while (g_variant_iter_loop(names, "&s", &name)) {
        adapter = adapter || std::string_view(name) == kAdapterIface;
        device = device || std::string_view(name) == kDeviceIface;
      }
      g_variant_iter_free(names);
      if (device) self->inbox_->send(DeviceLeft{path});
    }
    if (adapter) self->inbox_->send(RadioChanged{});
  }

  static void on_bluez_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer data) {
    // bluetoothd went or came: the adapter is looked up again. A bluetoothd that went away took
    // our registrations with it, even when another one is back before the radio check runs.
    auto* self = static_cast<Worker*>(data);
    const gchar* old_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, nullptr);
    if (old_owner != nullptr && *old_owner != '\0') self->bluez_lost_ = true;
    self->adapter_.reset();
    self->inbox_->send(RadioChanged{});
  }

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<std::atomic<bool>> available_;
  BleEventCallback post_;
  GDBusNodeInfo* node_;
  proximity::ClientIdKeys keys_{};

  GDBusConnection* connection_ = nullptr;
  std::vector<guint> subscriptions_;
  std::optional<std::string> adapter_;
  std::optional<bool> radio_;
  bool bluez_lost_ = false;

  std::optional<GattServer> server_;
  std::vector<guint> server_registrations_;
  std::vector<guint> advertisement_;
  bool advertising_ = false;
  bool notifying_ = false;
  std::vector<std::uint8_t> value_;

  std::deque<QueuedIndication> queue_;
  std::optional<IndicationInFlight> in_flight_;
  std::vector<BleClient> clients_;
  // StartNotify calls since notifying began, less those of clients whose link dropped.
  std::size_t notify_count_ = 0;
  std::uint64_t subscription_serial_ = 0;
  // Devices without a client that wrote.
  std::set<std::string> unclaimed_writes_;
  // Bonded devices whose client left; each one's subscription is counted in `notify_count_`.
  std::map<std::string, ClientId> away_;
};

}  // namespace

std::unique_ptr<proximity::BleLink> start_ble_worker(BleEventCallback post,
                                                     std::chrono::milliseconds ready_wait,
                                                     std::function<void()> on_end) {
  auto inbox = std::make_shared<Inbox>();
  auto available = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<std::promise<void>>();
  auto ready_signal = ready->get_future();
  auto thread = thread::start({thread::kBle, 0}, [inbox, available, post = std::move(post), ready,
                                                  on_end = std::move(on_end)]() mutable {
    {
      Worker worker(std::move(inbox), std::move(available), std::move(post));
      worker.run(*ready);
    }
    ready.reset();
    if (on_end) on_end();
  });
  if (thread) {
    thread->detach();
    ready_signal.wait_for(ready_wait);
  }
  return std::make_unique<BluezLink>(std::move(inbox), std::move(available));
}

}  // namespace pelmoran::ble
