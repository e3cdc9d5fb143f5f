#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "clock/clock.hpp"
#include "ext_unlock/ext_unlock_state.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::ext_unlock {

// The vault key that the phone delivered for the vault page, until the page takes it.
struct HeldKey {
  secret::SecretBytes key;
  std::int64_t delivered_at_ms = 0;
};

// Behind its own mutex, taken alone.
struct VaultKeySlot {
  std::mutex mutex;
  std::optional<HeldKey> held;
};

// Wipes and drops a held key.
void clear_held_key(VaultKeySlot& slot);

// The process-wide phone-unlock state, as far as the phone's approval and the lock use it.
class PhoneUnlockState {
 public:
  VaultKeySlot vault_key;
  // The vault is taken as locked until its page reports otherwise.
  std::atomic<bool> locked{true};
  // The desktop session is taken as locked until the session watch or Phone nearby's start
  // reports it unlocked.
  std::atomic<bool> session_locked{true};

  // Attaches the bridge once; later offers are dropped.
  void attach_ext(std::shared_ptr<ExtUnlockState> ext);
  std::shared_ptr<ExtUnlockState> ext() const;

 private:
  mutable std::mutex ext_mutex_;  // taken alone, only to attach or fetch
  std::shared_ptr<ExtUnlockState> ext_;
};

// How Phone nearby hands the paired phone's decisions to the rest of the app.
class PhoneUnlockReceiver {
 public:
  // `clock` must outlive the receiver.
  PhoneUnlockReceiver(std::shared_ptr<PhoneUnlockState> unlock_state, const Clock& clock,
                      std::function<void()> lock_notifier, std::function<void()> app_notifier);

  // The phone went away (or the PC resumed while it was near): lock everything.
  void cancel_phone_unlock();
  // The phone approved: `secret` is the vault key it shares with the PC, taken over by the call.
  void deliver_phone_unlock(secret::SecretBytes secret, bool unlock_app, bool unlock_extension);
  bool phone_unlock_cancelled() const;

 private:
  std::shared_ptr<PhoneUnlockState> unlock_state_;
  const Clock& clock_;
  std::function<void()> lock_notifier_;
  std::function<void()> app_notifier_;
};

}  // namespace pelmoran::ext_unlock
