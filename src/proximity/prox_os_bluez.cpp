#include "proximity/prox_os_bluez.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proximity/ble_client_ledger.hpp"
#include "proximity/indication_pump.hpp"
#include "proximity/prox_os_bluez_adapter.hpp"
#include "proximity/prox_os_bluez_inbox.hpp"
#include "proximity/prox_os_bluez_objects.hpp"
#include "random/random.hpp"
#include "thread/thread.hpp"

namespace pelmoran::ble {
namespace {

using proximity::ClientId;
using Clock = std::chrono::steady_clock;

// --- the worker ---

// A device as BlueZ's object manager last told it.
struct CachedDevice {
  std::string adapter;
  bool connected = false;
  bool bonded = false;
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
        node_(gatt_node_info()),
        bus_(inbox_),
        ledger_(random_keys(), [this](proximity::BleEvent e) {
          // A client that goes takes its indications along, without a failure to report.
          if (const auto* gone = std::get_if<proximity::ClientGone>(&e)) {
            pump_.drop_client(gone->client);
          }
          post_(std::move(e));
        }) {}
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
    bus_.close();
    forget_devices();
    // Let the last unregistrations leave before the context goes.
    while (g_main_context_iteration(inbox_->context(), FALSE)) {
    }
    g_main_context_pop_thread_default(inbox_->context());
  }

 private:
  // --- the loop ---

  static proximity::ClientIdKeys random_keys() {
    std::array<std::uint8_t, 16> raw{};
    SystemRandom().fill(raw);
    proximity::ClientIdKeys keys{};
    for (int k = 0; k < 2; ++k) {
      for (int i = 0; i < 8; ++i) keys[k] |= std::uint64_t{raw[k * 8 + i]} << (8 * i);
    }
    return keys;
  }

  void loop() {
    for (;;) {
      const bool idle = pump_.idle();
      const auto wait = pump_.in_flight() ? kInFlightPoll
                        : idle            ? kIdleWait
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
      std::optional<ClientId> timed_out;
      const bool busy = pump_.busy(Clock::now(), timed_out);
      if (timed_out) post_(proximity::IndicationFailed{*timed_out});
      if (!busy) start_next_indication();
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
            if (server_ && !c.device.empty()) ledger_.write(c.device, c.mtu, std::move(c.data));
          } else if constexpr (std::is_same_v<T, NotifyStarted>) {
            if (!server_) return;
            set_notifying(true);
            ledger_.notify_started();
          } else if constexpr (std::is_same_v<T, NotifyStopped>) {
            if (!server_) return;
            set_notifying(false);
            ledger_.notify_stopped();
          } else if constexpr (std::is_same_v<T, DeviceChanged>) {
            device_changed(c);
          } else if constexpr (std::is_same_v<T, DeviceRemoved>) {
            if (devices_.erase(c.device) > 0) ledger_.device_removed(c.device);
          } else if constexpr (std::is_same_v<T, RadioChanged>) {
            poll_radio();
          } else if constexpr (std::is_same_v<T, AdvertisementStatusChanged>) {
            post_(proximity::AdvertisingStatus{proximity::advertisement_status_name(c.status)});
          }
        },
        command);
  }

  // --- indications ---

  void enqueue_indication(ClientId client, std::vector<std::uint8_t> data) {
    if (!ledger_.listed(client)) return;
    if (!pump_.enqueue(client, std::move(data))) post_(proximity::IndicationFailed{client});
  }

  void start_next_indication() {
    auto next = pump_.take_next();
    if (!next || !server_ || !ledger_.listed(next->client)) return;
    if (!ledger_.notifying() || !emit_value(next->data)) {
      pump_.purge(next->client);
      post_(proximity::IndicationFailed{next->client});
      return;
    }
    pump_.sent(next->client, Clock::now());
  }

  // BlueZ indicates a change of Value to every device that subscribed.
  bool emit_value(const std::vector<std::uint8_t>& data) {
    value_ = data;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Value", byte_array(value_));
    return g_dbus_connection_emit_signal(
               bus_.connection(), nullptr, std::string(kIndicatePath).c_str(), kPropertiesIface,
               "PropertiesChanged",
               g_variant_new("(sa{sv}as)", kCharacteristicIface, &changed, nullptr),
               nullptr) != FALSE;
  }

  // --- the devices ---

  void device_changed(const DeviceChanged& c) {
    CachedDevice& d = devices_[c.device];
    if (c.adapter) d.adapter = *c.adapter;
    if (c.connected) d.connected = *c.connected;
    if (c.bonded) d.bonded = *c.bonded;
    if (c.connected && bus_.adapter() && d.adapter == *bus_.adapter())
      ledger_.link_changed(c.device, *c.connected);
  }

  // --- the GATT server ---

  bool export_object(std::string_view path, const char* interface, GError** error) {
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_, interface);
    static const GDBusInterfaceVTable vtable{
        &Worker::on_method, &Worker::on_get_property, nullptr, {}};
    const guint id = g_dbus_connection_register_object(bus_.connection(), std::string(path).c_str(),
                                                       info, &vtable, this, nullptr, error);
    if (id == 0) return false;
    server_registrations_.push_back(id);
    return true;
  }

  void unexport(std::vector<guint>& registrations) {
    if (!bus_.connection()) registrations.clear();
    for (const guint id : registrations) g_dbus_connection_unregister_object(bus_.connection(), id);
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
        bus_.connection(), kBluez, adapter.c_str(), interface, method, parameters, nullptr,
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
    if (!bus_.connection()) {
      g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_call(bus_.connection(), kBluez, adapter.c_str(), interface, method,
                           parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }

  bool create_gatt_server() {
    if (!bus_.connection() || !bus_.adapter()) {
      post_(proximity::AdvertisingStatus{proximity::kAdvertisingFailed});
      return false;
    }
    server_registrations_.clear();
    notifying_ = false;
    bool exported = export_object(kAppPath, kObjectManagerIface, nullptr) &&
                    export_object(kServicePath, "org.bluez.GattService1", nullptr) &&
                    export_object(kWritePath, kCharacteristicIface, nullptr) &&
                    export_object(kIndicatePath, kCharacteristicIface, nullptr);
    const std::string adapter = *bus_.adapter();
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
    const guint id = g_dbus_connection_register_object(bus_.connection(),
                                                       std::string(kAdvertisementPath).c_str(),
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
    pump_.clear();
    // BlueZ keeps the devices' links; forgetting them is all that closing a session means here.
    ledger_.reset();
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
      self->pump_.confirm();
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
        bus_.connection(), nullptr, std::string(kIndicatePath).c_str(), kPropertiesIface,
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

  // The bus, opened again when it closed: a closed one took our objects and BlueZ's
  // registrations of them along.
  bool connect() {
    bool closed = false;
    const bool open = bus_.open(closed);
    if (closed) {
      if (server_) server_->registrations.clear();
      advertisement_.clear();
      forget_devices();
    }
    return open;
  }

  // The adapter, and BlueZ's devices, which its signals keep up to date from then on.
  void find_adapter() {
    forget_devices();
    auto devices = bus_.find_adapter();
    if (!bus_.adapter()) return;
    available_->exchange(bus_.peripheral_role());
    for (const auto& d : devices) device_changed(d);
  }

  void forget_devices() {
    devices_.clear();
    ledger_.forget_devices();
  }

  void poll_radio() {
    const bool connected = connect();
    if (bus_.take_bluez_lost() && radio_ == true) {
      radio_ = false;
      if (server_) drop_gatt_server();
      post_(proximity::RadioState{false});
    }
    bool on = false;
    if (connected) {
      if (!bus_.adapter()) find_adapter();
      if (bus_.adapter()) {
        const auto powered = bus_.adapter_property("Powered");
        if (powered && g_variant_is_of_type(powered->get(), G_VARIANT_TYPE_BOOLEAN)) {
          on = g_variant_get_boolean(powered->get()) != FALSE;
        } else {
          bus_.forget_adapter();
        }
      }
    }
    if (radio_ == on) return;
    const bool first = !radio_.has_value();
    radio_ = on;
    if (on) {
      available_->exchange(bus_.adapter() && bus_.peripheral_role());
      if (!first) post_(proximity::RadioState{true});
    } else {
      if (server_) drop_gatt_server();
      post_(proximity::RadioState{false});
    }
  }

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<std::atomic<bool>> available_;
  BleEventCallback post_;
  GDBusNodeInfo* node_;

  BluezAdapterWatch bus_;
  std::optional<bool> radio_;

  std::optional<GattServer> server_;
  std::vector<guint> server_registrations_;
  std::vector<guint> advertisement_;
  bool advertising_ = false;
  bool notifying_ = false;
  std::vector<std::uint8_t> value_;

  IndicationPump pump_;
  ClientLedger ledger_;
  // BlueZ's devices, kept from its object manager's signals.
  std::map<std::string, CachedDevice> devices_;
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
