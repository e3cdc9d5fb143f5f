#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proximity/hooks.hpp"

// What reaches the Bluetooth LE worker: the core's commands through the link it holds, and
// BlueZ's calls and signals, each as one command in one inbox, handled in the order they came.
namespace pelmoran::ble {

// --- commands ---

struct StartAdvertising {
  proximity::AdvertisingHint hint{};
};
struct StopAdvertising {};
struct Indicate {
  proximity::ClientId client = 0;
  std::vector<std::uint8_t> data;
};
struct WriteRequested {
  std::string device;
  std::optional<std::uint16_t> mtu;
  std::vector<std::uint8_t> data;
};
struct NotifyStarted {};
struct NotifyStopped {};
// A device confirmed an indication; BlueZ names neither the device nor the value.
struct Confirmed {};
// What BlueZ told of one device's `Connected`; none when a change of it told something else.
struct DeviceChanged {
  std::string device;
  std::optional<bool> connected;
};
struct DeviceRemoved {
  std::string device;
};
struct RadioChanged {};
struct AdvertisementStatusChanged {
  std::int32_t status = 0;
};
struct Shutdown {};

using BleCommand = std::variant<StartAdvertising, StopAdvertising, Indicate, WriteRequested,
                                NotifyStarted, NotifyStopped, Confirmed, DeviceChanged,
                                DeviceRemoved, RadioChanged, AdvertisementStatusChanged, Shutdown>;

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
  void indicate(proximity::ClientId client, std::span<const std::uint8_t> data) override {
    inbox_->send(Indicate{client, {data.begin(), data.end()}});
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<std::atomic<bool>> available_;
};

}  // namespace pelmoran::ble
