#include "proximity/prox_os_bluez.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proximity/ble_client_ledger.hpp"
#include "proximity/indication_pump.hpp"
#include "proximity/prox_os_bluez_advert.hpp"
#include "proximity/prox_os_bluez_gatt.hpp"
#include "proximity/prox_os_bluez_inbox.hpp"
#include "proximity/prox_os_bluez_radio.hpp"
#include "random/random.hpp"
#include "thread/thread.hpp"

namespace pelmoran::ble {
namespace {

using proximity::ClientId;
using Clock = std::chrono::steady_clock;

// --- the worker ---

class Worker {
 public:
  Worker(std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<bool>> available,
         BleEventCallback post)
      : inbox_(std::move(inbox)),
        post_(std::move(post)),
        radio_(inbox_, std::move(available)),
        app_(inbox_),
        advertisement_(inbox_),
        ledger_(random_keys(), [this](proximity::BleEvent e) {
          // A client that goes takes its indications along, without a failure to report.
          if (const auto* gone = std::get_if<proximity::ClientGone>(&e)) {
            pump_.drop_client(gone->client);
          }
          post_(std::move(e));
        }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run(std::promise<void>& ready) {
    g_main_context_push_thread_default(inbox_->context());
    poll_radio();
    ready.set_value();
    loop();
    inbox_->close();
    drop_service();
    radio_.close();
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
      // An indication in flight is completed by `Confirm`, which comes through the inbox like
      // every command: the loop sleeps until it comes or the indication's time is up.
      std::chrono::milliseconds wait{0};
      if (const auto deadline = pump_.deadline()) {
        wait = std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
      } else if (idle) {
        wait = kIdleWait;
      }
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
      if (auto delivered = pump_.take_delivered()) {
        post_(proximity::IndicationConfirmed{delivered->client, std::move(delivered->data)});
      }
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
            start_advertising();
          } else if constexpr (std::is_same_v<T, StopAdvertising>) {
            drop_service();
          } else if constexpr (std::is_same_v<T, Indicate>) {
            enqueue_indication(c.client, std::move(c.data));
          } else if constexpr (std::is_same_v<T, WriteRequested>) {
            if (app_.exists()) ledger_.write(c.device, c.mtu, std::move(c.data));
          } else if constexpr (std::is_same_v<T, NotifyStarted>) {
            if (!app_.exists()) return;
            app_.set_notifying(true);
            ledger_.notify_started();
          } else if constexpr (std::is_same_v<T, NotifyStopped>) {
            if (!app_.exists()) return;
            app_.set_notifying(false);
            ledger_.notify_stopped();
          } else if constexpr (std::is_same_v<T, Confirmed>) {
            pump_.confirm();
          } else if constexpr (std::is_same_v<T, DeviceChanged>) {
            device_changed(c);
          } else if constexpr (std::is_same_v<T, DeviceRemoved>) {
            ledger_.device_removed(c.device);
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
    if (!next || !app_.exists() || !ledger_.listed(next->client)) return;
    if (!ledger_.notifying() || !app_.change_value(next->data)) {
      pump_.purge(next->client);
      post_(proximity::IndicationFailed{next->client});
      return;
    }
    pump_.sent(std::move(*next), Clock::now());
  }

  // --- the devices ---

  // BlueZ names a device's object after its adapter's ("<adapter>/dev_<address>", device_create
  // in src/device.c), so the path alone tells whether the device is our adapter's.
  void device_changed(const DeviceChanged& c) {
    const auto& adapter = radio_.adapter();
    if (!c.connected || !adapter || !c.device.starts_with(*adapter + "/")) return;
    ledger_.link_changed(c.device, *c.connected);
  }

  void forget_devices() { ledger_.forget_devices(); }

  // --- the service ---

  // The application first, then its advertisement; each refusal is reported and the next start
  // tries again from where it failed. Both registrations share one deadline: the start as a whole
  // holds the worker for one call's time-out at most.
  void start_advertising() {
    const BluezDeadline deadline = bluez_deadline();
    if (!app_.exists() && !(radio_.connection() && radio_.adapter() &&
                            app_.create(radio_.connection(), *radio_.adapter(), deadline))) {
      post_(proximity::AdvertisingStatus{proximity::kAdvertisingFailed});
      return;
    }
    if (advertisement_.started()) return;
    if (!advertisement_.start(app_.connection(), app_.adapter(), deadline)) {
      post_(proximity::AdvertisingStatus{proximity::kAdvertisingFailed});
      return;
    }
    // BlueZ reports no progress of its own: an accepted registration is a started advertisement.
    inbox_->send(AdvertisementStatusChanged{proximity::kAdvertisementStarted});
  }

  void drop_service() {
    advertisement_.stop();
    app_.drop();
    pump_.clear();
    // BlueZ keeps the devices' links; forgetting them is all that closing a session means here.
    ledger_.reset();
  }

  // --- the radio ---

  void poll_radio() {
    const RadioLook look = radio_.look();
    if (look.lost) {
      // Whatever BlueZ told us and held for us is gone with the bus or with bluetoothd.
      forget_devices();
      drop_service();
    }
    if (look.devices) {
      forget_devices();
      for (const auto& d : *look.devices) device_changed(d);
    }
    if (look.went_off) {
      drop_service();
      post_(proximity::RadioState{false});
    }
    if (look.came_on) post_(proximity::RadioState{true});
  }

  std::shared_ptr<Inbox> inbox_;
  BleEventCallback post_;

  RadioWatch radio_;
  GattApplication app_;
  Advertisement advertisement_;
  IndicationPump pump_;
  ClientLedger ledger_;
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
