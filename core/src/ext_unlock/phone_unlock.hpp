#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "clock/clock.hpp"
#include "ext_unlock/ext_unlock_state.hpp"
#include "proximity/ble_events.hpp"
#include "proximity/hooks.hpp"
#include "secret/secret_bytes.hpp"
#include "shell/session_events.hpp"
#include "thread/channel.hpp"
#include "thread/once_cell.hpp"

namespace pelmoran::ext_unlock {

// The vault key that the phone delivered for the vault page, until the page takes it.
struct HeldKey {
  secret::SecretBytes key;
  std::int64_t delivered_at_ms = 0;
};

// Behind its own mutex, taken alone or inside the session mutex.
struct VaultKeySlot {
  std::mutex mutex;
  std::optional<HeldKey> held;
};

// Wipes and drops a held key.
void clear_held_key(VaultKeySlot& slot);

// One entry of the recent phone-nearby events, for the vault page to take.
struct ProxEvent {
  std::string kind;
  std::int64_t at_ms = 0;  // Unix milliseconds
};

// The vault's phone-nearby policies as the prox ops last recorded them.
struct ProxPolicies {
  std::optional<std::uint32_t> unlock_limit_secs;
};

// The process-wide phone-unlock state shared by the session watch, the extension bridge and
// Phone nearby. A fresh state counts as vault-locked and session-locked, so that no phone approval
// is delivered before the page and the session have said otherwise.
//
// Lock order: `session_mutex` first; inside it the extension-unlock state's mutex may be taken and
// released, then `held_key`'s. Nobody takes `session_mutex` while holding either of those.
struct PhoneUnlockState {
  // Raised with every change of `session_locked` by the session watch, under `session_mutex`:
  // Phone nearby applies a session state it queried itself only when this has not moved.
  std::mutex session_mutex;
  std::uint64_t session_seq = 0;

  // Attaches the bridge once; later offers are dropped.
  void attach_ext(std::shared_ptr<ExtUnlockState> bridge) { ext_.set(std::move(bridge)); }
  // Lock-free once attached; null until then.
  ExtUnlockState* ext() const {
    const auto* bridge = ext_.get();
    return bridge != nullptr ? bridge->get() : nullptr;
  }

  VaultKeySlot held_key;

  std::mutex recent_events_mutex;
  std::deque<ProxEvent> recent_events;

  std::mutex full_unlock_at_mutex;
  std::optional<std::int64_t> full_unlock_at;  // Unix seconds, as the page sent them

  std::mutex policies_mutex;
  std::optional<ProxPolicies> policies;

  std::atomic<bool> vault_locked{true};
  std::atomic<bool> session_locked{true};

  // How many times the app has noted a lock of the vault page (note_vault_lock). Work begun for
  // the page reads it when it begins and again before it writes or answers: a move means the page
  // locked since, and what the work would hand it belongs to the page from before the lock.
  std::atomic<std::uint64_t> vault_locks{0};

 private:
  thread::OnceCell<std::shared_ptr<ExtUnlockState>> ext_;
};

// The app asks the vault page to lock, by any road (the session's events, "Lock now", a close to
// the tray, the phone going away, a web process that ended): the vault key that the phone
// delivered is dropped, so that "proxTake" hands it to no page after the lock, whenever that page
// asks, and `vault_locks` moves, which ends a pairing attempt in progress (it is ended under the
// proximity lock by whoever next takes it: a prox op or the phone-nearby thread). A take that
// collected it before reaches the page as a take of quick unlock does: with what a lock leaves
// beside it, which the endpoint bridge gives a page that locked since it asked. Any thread; takes
// only the key's own mutex, never the proximity lock.
void note_vault_lock(PhoneUnlockState& state);

// What reaches the phone-nearby thread's inbox from other threads: the session watch's events and
// the Bluetooth LE worker's reports.
using ProxMessage = std::variant<shell::SessionEvent, proximity::BleEvent>;

// The link between the desktop shell and Phone nearby, set once per process.
struct ProxLink {
  thread::Sender<ProxMessage> session_events;
  std::shared_ptr<PhoneUnlockState> shared;
};

// False, with `link` dropped, when the link was already set.
bool set_prox_link(ProxLink link);
// Null until set.
const ProxLink* prox_link();

// How Phone nearby hands the paired phone's decisions to the rest of the app.
class PhoneUnlockReceiver final : public proximity::PhoneUnlockReceiver {
 public:
  // `clock` must outlive the receiver.
  PhoneUnlockReceiver(std::shared_ptr<PhoneUnlockState> unlock_state, const Clock& clock,
                      std::function<void()> lock_notifier, std::function<void()> app_notifier);

  // The phone went away (or the PC resumed while it was near): lock everything.
  void cancel_phone_unlock() override;
  // The phone approved: `secret` is the vault key it shares with the PC, taken over by the call.
  // Refused while the session watch counts the desktop session as locked.
  Delivery deliver_phone_unlock(secret::SecretBytes secret, bool unlock_app,
                                bool unlock_extension) override;
  bool phone_unlock_cancelled() const override;
  std::optional<bool> finish_phone_unlock() override;

  // The delivering thread calls finish_phone_unlock itself once it holds no lock; otherwise the
  // delivery finishes the extension's slot before it returns.
  void defer_ext_work() { defer_ext_work_ = true; }

 private:
  std::shared_ptr<PhoneUnlockState> unlock_state_;
  const Clock& clock_;
  std::function<void()> lock_notifier_;
  std::function<void()> app_notifier_;
  bool defer_ext_work_ = false;
  std::mutex pending_mutex_;
  std::optional<ExtUnlockState::SlotOpening> pending_slot_;
};

}  // namespace pelmoran::ext_unlock
