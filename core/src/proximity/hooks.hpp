#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clock/clock.hpp"
#include "proximity/pairing_record.hpp"
#include "secret/secret_bytes.hpp"

// The seven hooks through which the proximity core acts on the PC. The core calls them with the
// proximity lock held, so an implementation never takes that lock and never waits for a system
// service: it hands work to its own thread (the Bluetooth worker, the keep-awake thread, the PC
// lock's worker, the main thread) and returns. No hook reports a failure to the core; each
// absorbs its own.
namespace pelmoran::proximity {

// The Bluetooth worker's id of one subscribed GATT client; the core only compares them.
using ClientId = std::uint64_t;
// The rotating advertising hint: the first 8 bytes of its MAC, in MAC order (all zero while a
// pairing attempt is pending).
using AdvertisingHint = std::array<std::uint8_t, 8>;

// Slot 1: the GATT service towards the phone.
class BleLink {
 public:
  virtual ~BleLink() = default;
  // The PC's Bluetooth adapter can act as an LE peripheral (as last seen by the worker).
  virtual bool is_available() const = 0;
  virtual void start_advertising(AdvertisingHint hint) = 0;
  virtual void stop_advertising() = 0;
  // One indication value to one client; the core keeps it within the client's largest PDU. The
  // bytes are copied before the call returns.
  virtual void indicate(ClientId client, std::span<const std::uint8_t> data) = 0;
};

// Slot 2: locking the desktop session.
class PcLock {
 public:
  virtual ~PcLock() = default;
  // Asks for the lock and returns at once. `locked` runs once, when the PC is known to be locked,
  // on whichever thread learnt it and with no lock of the core held; never when it did not lock.
  virtual void lock_pc(std::function<void()> locked) = 0;
};

// Slot 3: keeping the PC and its display awake.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void set_keep_awake(bool on) = 0;
};

// Slot 4: the clocks. `monotonic_ms` (from 0 to 2^63 - 1, never decreasing) times every timer,
// time-out and age in Phone nearby, and is the same clock as the extension slot's; `unix_ms`
// (never negative) dates events and picks the advertising hint's period.
class Clock : public pelmoran::Clock {
 public:
  // Milliseconds since the user's last keyboard or mouse input, from 0 to 4,294,967,295. It may
  // wait for a system service, so it is read before the proximity lock is taken, never under it.
  virtual std::int64_t idle_ms() const = 0;
};

// Slot 5: how the phone's decisions reach the vault page and the browser extension.
class PhoneUnlockReceiver {
 public:
  virtual ~PhoneUnlockReceiver() = default;
  // The phone went away: the vault counts as locked, a held key is wiped, the extension's slot
  // closes and the vault page is locked.
  virtual void cancel_phone_unlock() = 0;
  // What became of an approval.
  enum class Delivery {
    kRefused,           // nothing handed over (the desktop session locked meanwhile)
    kDelivered,         // all that was asked: the vault key held, the extension's slot open
    kExtensionClosed,   // the vault key held if asked, but the extension's slot did not open
    kExtensionPending,  // the vault key held if asked; finish_phone_unlock opens the slot or not
  };
  // The phone approved: `vault_key` (32 bytes) is taken over and wiped when no longer needed.
  virtual Delivery deliver_phone_unlock(secret::SecretBytes vault_key, bool unlock_app,
                                        bool unlock_extension) = 0;
  // True while the vault counts as locked.
  virtual bool phone_unlock_cancelled() const = 0;
  // What a delivery left to be done with no lock held (the extension's key record, which may wait
  // for the Secret Service); called by the driver once it released the proximity lock. Whether
  // the extension's slot opened; none when no opening was pending.
  virtual std::optional<bool> finish_phone_unlock() { return std::nullopt; }
};

// Slot 6: the system log and the recent events that the vault page collects.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // One entry of the system log for `kind` ("pc_locked_phone_away", "vault_unlocked_by_phone",
  // "extension_unlocked_by_phone", or any other name).
  virtual void forward_prox_event(std::string_view kind) = 0;
  // Records {kind, Unix time} among the recent phone-nearby events (at most 100).
  virtual void push_prox_event(std::string_view kind) = 0;
};

// The pairing sealed to the user for "phone-nearby.bin"; not secret.
using SealedPairing = std::vector<std::uint8_t>;

// Slot 7: "phone-nearby.bin", with one writer. Every change of the pairing takes the next version
// under the proximity lock (`ProximityState::pairing_version`) and its write carries that version;
// the store writes only from a version newer than the last it wrote or cleared, so the file ends
// as the newest state whatever order the writes finish in.
class PairingStore {
 public:
  virtual ~PairingStore() = default;
  // The stored pairing, or none; a file that cannot be opened or read as a record is deleted.
  virtual std::optional<PcPairingRecord> load() = 0;
  // `record` sealed for the file, or none. May wait for the user's key service: called with no
  // lock held.
  virtual std::optional<SealedPairing> seal(const PcPairingRecord& record) = 0;
  // The file replaced by `sealed` unless `version` is not newer than the last written or cleared:
  // true when the file now holds it. File work only, so it may run under the proximity lock.
  virtual bool write(const SealedPairing& sealed, std::uint64_t version) = 0;
  // The file and its temporary sibling deleted, failures ignored; skipped as a stale write is.
  virtual void clear(std::uint64_t version) = 0;

  // Sealed, then written.
  bool save(const PcPairingRecord& record, std::uint64_t version) {
    const auto sealed = seal(record);
    return sealed && write(*sealed, version);
  }
};

// The hooks in slot order; released in that order too.
struct ProxHooks {
  std::unique_ptr<BleLink> ble_link;
  std::unique_ptr<PcLock> pc_lock;
  std::unique_ptr<KeepAwake> keep_awake;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<PhoneUnlockReceiver> phone_unlock_receiver;
  std::unique_ptr<EventSink> event_sink;
  std::unique_ptr<PairingStore> pairing_store;

  ProxHooks() = default;
  ProxHooks(std::unique_ptr<BleLink> ble, std::unique_ptr<PcLock> lock,
            std::unique_ptr<KeepAwake> awake, std::unique_ptr<Clock> clk,
            std::unique_ptr<PhoneUnlockReceiver> receiver, std::unique_ptr<EventSink> events,
            std::unique_ptr<PairingStore> store)
      : ble_link(std::move(ble)),
        pc_lock(std::move(lock)),
        keep_awake(std::move(awake)),
        clock(std::move(clk)),
        phone_unlock_receiver(std::move(receiver)),
        event_sink(std::move(events)),
        pairing_store(std::move(store)) {}
  ProxHooks(ProxHooks&&) noexcept = default;
  ProxHooks& operator=(ProxHooks&& other) noexcept {
    if (this != &other) {
      release();
      ble_link = std::move(other.ble_link);
      pc_lock = std::move(other.pc_lock);
      keep_awake = std::move(other.keep_awake);
      clock = std::move(other.clock);
      phone_unlock_receiver = std::move(other.phone_unlock_receiver);
      event_sink = std::move(other.event_sink);
      pairing_store = std::move(other.pairing_store);
    }
    return *this;
  }
  ProxHooks(const ProxHooks&) = delete;
  ProxHooks& operator=(const ProxHooks&) = delete;
  ~ProxHooks() { release(); }

  // Dropping the Bluetooth link first stops the worker before anything else goes.
  void release() noexcept {
    ble_link.reset();
    pc_lock.reset();
    keep_awake.reset();
    clock.reset();
    phone_unlock_receiver.reset();
    event_sink.reset();
    pairing_store.reset();
  }
};

}  // namespace pelmoran::proximity
