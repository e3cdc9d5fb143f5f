/*
 * Hands the paired phone's decisions to the vault page and the extension bridge. A cancel marks
 * the vault locked, wipes the held key and closes any extension slot. A delivery checks the
 * session under the session lock; under that lock it begins the extension slot and then stores the
 * vault key. The slot's store work runs only after every lock is released: either at the end of
 * the delivery, or later when the caller calls finish_phone_unlock after defer_ext_work(). The
 * process-wide ProxLink is set at most once and read without a lock.
 */
#include "ext_unlock/phone_unlock.hpp"

#include <utility>

namespace pelmoran::ext_unlock {

void clear_held_key(VaultKeySlot& slot) {
  std::lock_guard lock(slot.mutex);
  slot.held.reset();
}

void note_vault_lock(PhoneUnlockState& state) {
  state.vault_locks.fetch_add(1);
  clear_held_key(state.held_key);
}

namespace {
thread::OnceCell<ProxLink> g_prox_link;
}

// Only the first call stores the link; later calls return false and drop theirs.
bool set_prox_link(ProxLink link) { return g_prox_link.set(std::move(link)); }

const ProxLink* prox_link() { return g_prox_link.get(); }

PhoneUnlockReceiver::PhoneUnlockReceiver(std::shared_ptr<PhoneUnlockState> unlock_state,
                                         const Clock& clock, std::function<void()> lock_notifier,
                                         std::function<void()> app_notifier)
    : unlock_state_(std::move(unlock_state)),
      clock_(clock),
      lock_notifier_(std::move(lock_notifier)),
      app_notifier_(std::move(app_notifier)) {}

void PhoneUnlockReceiver::cancel_phone_unlock() {
  unlock_state_->vault_locked.exchange(true);
  clear_held_key(unlock_state_->held_key);
  if (const auto ext = unlock_state_->ext()) ext->close_ext_slot();
  if (lock_notifier_) lock_notifier_();
}

PhoneUnlockReceiver::Delivery PhoneUnlockReceiver::deliver_phone_unlock(secret::SecretBytes secret,
                                                                        bool unlock_app,
                                                                        bool unlock_extension) {
  // A key of the wrong size is refused before any state or lock is touched.
  if (secret.size() != kKeySize) return Delivery::kRefused;
  const std::int64_t now = clock_.monotonic_ms();
  bool slot_begun = false;
  {
    // The check and the hand-over are one step under the session lock: a Lock that the session
    // watch records meanwhile waits, and then wipes what was handed over.
    std::lock_guard session(unlock_state_->session_mutex);
    if (unlock_state_->session_locked.load()) return Delivery::kRefused;
    if (unlock_extension) {
      // The bridge's mutex is released before the vault key's is taken: never both at once.
      if (const auto ext = unlock_state_->ext()) {
        // The slot is begun from `secret` before `secret` is moved into the held key below; doing
        // these in the other order would begin it from a moved-from value.
        auto opening = ext->begin_ext_slot(PhoneSecret(secret.data(), kKeySize), now);
        slot_begun = opening.has_value();
        std::lock_guard pending(pending_mutex_);
        // The opening is parked for finish_phone_unlock, replacing any earlier one that was never
        // finished.
        pending_slot_ = std::move(opening);
      }
    }
    if (unlock_app) {
      std::lock_guard lock(unlock_state_->held_key.mutex);
      unlock_state_->held_key.held = HeldKey{std::move(secret), now};
    }
  }
  Delivery delivery = Delivery::kDelivered;
  if (unlock_extension) {
    // The key record's store work runs with no lock held: here, or later by the caller.
    if (!slot_begun) {
      delivery = Delivery::kExtensionClosed;
    } else if (defer_ext_work_) {
      delivery = Delivery::kExtensionPending;
    } else if (!finish_phone_unlock().value_or(false)) {
      delivery = Delivery::kExtensionClosed;
    }
  }
  // The app is notified only after every lock is released.
  if (unlock_app && app_notifier_) app_notifier_();
  return delivery;
}

std::optional<bool> PhoneUnlockReceiver::finish_phone_unlock() {
  std::optional<ExtUnlockState::SlotOpening> opening;
  {
    std::lock_guard pending(pending_mutex_);
    // Taking the opening and clearing it in one step means each opening is finished at most once,
    // even with concurrent callers.
    opening = std::exchange(pending_slot_, std::nullopt);
  }
  if (!opening) return std::nullopt;
  const auto ext = unlock_state_->ext();
  // A pending opening with no bridge attached answers false.
  return ext != nullptr && ext->finish_ext_slot(std::move(*opening));
}

bool PhoneUnlockReceiver::phone_unlock_cancelled() const {
  return unlock_state_->vault_locked.load();
}

}  // namespace pelmoran::ext_unlock
