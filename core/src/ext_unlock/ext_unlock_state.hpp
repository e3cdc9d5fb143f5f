#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.hpp"
#include "crypto/primitives.hpp"
#include "ext_unlock/ext_key_record.hpp"
#include "ext_unlock/sealed_store.hpp"
#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::ext_unlock {

inline constexpr std::int64_t kSlotLifetimeMs = 60'000;
inline constexpr std::chrono::seconds kLongestWait{25};
inline constexpr std::size_t kMaxOpenedPerSlot = 64;
// How often the slot's timer looks at the clock while a slot is open.
inline constexpr std::chrono::milliseconds kSlotLook{1000};
// How often a key record that could not be read for want of the user's key is tried again.
inline constexpr std::int64_t kRecordRetryMs = 30'000;

// The one-minute window, opened by the phone's approval, in which the extension may unwrap.
struct OpenSlot {
  std::vector<crypto::Digest> used_digests;  // wrapped values opened during this opening
  secret::SecretBytes secret_key;            // the bridge's X25519 secret key
  std::int64_t opened_at_ms = 0;             // monotonic milliseconds at the opening
};

struct ExtUnlockStatus {
  std::uint64_t generation = 0;
  bool ready = false;
  bool open = false;

  bool operator==(const ExtUnlockStatus&) const = default;
};

// Answers whether the paired phone is near; it may take the proximity lock.
using NearProbe = std::function<bool()>;

// The codes that "wrap" and "unwrap" answer.
enum class ExtUnlockError { kOff, kNotReady, kClosed, kUsed, kBad };
std::string_view to_string(ExtUnlockError error);

// The running app's side of the extension bridge: the bridge public key, the unlock slot, the
// generation on which the locked extension waits, and the two flags that gate them. Shared by
// the phone-nearby side and every pipe connection.
//
// Lock order: the proximity lock may be held when this state's mutex is taken, never the
// reverse; that is why the near probe is asked only after the mutex has been released.
class ExtUnlockState {
 public:
  // `random` must outlive the state.
  static std::shared_ptr<ExtUnlockState> build(std::unique_ptr<SealedStore> store,
                                               std::optional<PublicKey> public_key, Random& random);
  // The state as the app starts it, the stored record not read yet: the first
  // retry_unread_record reads its public key. A record without a valid public key is deleted; one
  // that cannot be read because the user's key is out of reach is kept, and read again later.
  static std::shared_ptr<ExtUnlockState> build_from_record(std::unique_ptr<SealedStore> store,
                                                           Random& random);

  ExtUnlockState(const ExtUnlockState&) = delete;
  ExtUnlockState& operator=(const ExtUnlockState&) = delete;

  // Keeps the first probe offered; later ones are dropped.
  void install_near_probe(NearProbe probe);

  void set_ext_session_locked(bool locked);
  // Switching off also forgets the key pair and deletes the record.
  void set_ext_enabled(bool enabled);
  void close_ext_slot();
  void forget_ext_keypair();
  // A new key pair sealed under `phone_secret`; its secret key is not kept.
  void enroll_ext_keypair(PhoneSecret phone_secret);
  // enroll_ext_keypair in two steps, so that the caller's locks are not held while the record is
  // sealed: begin (cheap, under them) closes the slot and makes any store work under way stale;
  // finish (with no lock held) makes, seals and stores the pair, unless a forget or another
  // enrollment came since the beginning.
  struct Enrollment {
    std::uint64_t store_epoch = 0;
  };
  Enrollment begin_enrollment();
  void finish_enrollment(Enrollment enrollment, PhoneSecret phone_secret);

  ExtUnlockStatus ext_unlock_status(std::int64_t now_ms);
  // Waits for a generation above `since`, at most kLongestWait; returns the generation.
  std::uint64_t wait_ext_change(std::uint64_t since);
  bool phone_near_for_extension();

  // The extension's 32-byte key `k` (base64url) sealed to the bridge public key.
  std::expected<std::string, ExtUnlockError> wrap_extension_key(std::string_view k);
  // The key inside `w` (base64url), only while the slot is open, each value once per opening.
  std::expected<secret::SecretBytes, ExtUnlockError> unwrap_extension_key(std::string_view w,
                                                                          std::int64_t now_ms);

  // The phone's approval for the extension: closes any slot and, while enabled and unlocked,
  // opens a new one with the key pair recovered (or made anew) under `phone_secret` and
  // advances the generation, waking every waiter.
  void open_ext_slot(PhoneSecret phone_secret, std::int64_t now_ms);

  // open_ext_slot in two steps, so that the caller's locks are not held while the store waits for
  // the Secret Service: begin_ext_slot (cheap, under them) closes any slot and, while enabled and
  // unlocked, returns the work; finish_ext_slot (with no lock held) recovers or makes the key pair
  // and opens the slot only if nothing closed the slot, switched the bridge off or changed the
  // store since the beginning. The generation moves at the finish either way. True when the slot
  // opened.
  struct SlotOpening {
    secret::SecretBytes phone_secret;
    std::int64_t now_ms = 0;
    std::uint64_t store_epoch = 0;
    std::uint64_t slot_closes = 0;
  };
  std::optional<SlotOpening> begin_ext_slot(PhoneSecret phone_secret, std::int64_t now_ms);
  bool finish_ext_slot(SlotOpening opening);

  // Closes the slot as its lifetime ends by `clock`, so that its secret key does not stay in
  // memory until someone next asks, until `stop` is requested: the owner's timer thread runs it.
  // Sleeps until the open slot's end (kSlotLook at most), or until an approval moves the
  // generation; never longer than `longest_sleep`, so that a clock moved by hand is looked at
  // again.
  void keep_slot_expiry(const Clock& clock, std::stop_token stop,
                        std::chrono::milliseconds longest_sleep);

  // While the stored record is still unread, reads it (the first call at once, then every
  // kRecordRetryMs while the user's key is out of reach): its public key makes the bridge ready.
  // A phone approval that reads or replaces the record, or a new or forgotten key pair, settles it
  // too; an approval that finds the user's key out of reach does not. The read is made without the
  // mutex. Returns the milliseconds until the next read is due; none once the record is read.
  std::optional<std::int64_t> retry_unread_record(std::int64_t now_ms);

 private:
  ExtUnlockState(std::unique_ptr<SealedStore> store, std::optional<PublicKey> public_key,
                 Random& random);

  // These take the mutex as held by the caller.
  void close_slot();
  bool expire_slot(std::int64_t now_ms);
  void forget_keypair();

  std::unique_ptr<SealedStore> store_;
  Random& random_;

  // Taken before `mutex_` by whoever writes the store. Never held while the user's key service is
  // asked (a record is read and sealed before): a forget or a switch-off waits for file work only.
  // Work that read or sealed without it applies only if `store_epoch_` has not moved meanwhile.
  std::mutex store_mutex_;
  std::mutex mutex_;
  // Raised at every close of the slot: a slot opening that began before one is dropped, as is
  // one that began before `store_epoch_` moved.
  std::uint64_t slot_closes_ = 0;
  std::optional<OpenSlot> slot_;
  std::uint64_t generation_ = 0;
  bool enabled_ = false;
  bool session_locked_ = true;
  std::optional<PublicKey> public_key_;
  // A record may be stored whose public key could not be read yet; retried from `next_read_ms_`.
  bool record_unread_ = false;
  std::optional<std::int64_t> next_read_ms_;
  // Advanced by every change to the store, so that a read made without the mutex can tell it
  // is stale.
  std::uint64_t store_epoch_ = 0;
  // "_any" so that the slot timer's wait ends on a stop request too.
  std::condition_variable_any changed_;

  std::mutex probe_mutex_;  // taken alone, only to install or fetch the probe
  std::shared_ptr<const NearProbe> near_probe_;
};

}  // namespace pelmoran::ext_unlock
