#include "ext_unlock/ext_unlock_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace pelmoran::ext_unlock {
namespace {

// now − then in signed 64 bits, held at the type's limits instead of wrapping.
std::int64_t elapsed_ms(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out)) {
    return now < then ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

std::string_view to_string(ExtUnlockError error) {
  switch (error) {
    case ExtUnlockError::kOff:
      return "off";
    case ExtUnlockError::kNotReady:
      return "not_ready";
    case ExtUnlockError::kClosed:
      return "closed";
    case ExtUnlockError::kUsed:
      return "used";
    case ExtUnlockError::kBad:
      return "bad";
  }
  return "bad";
}

ExtUnlockState::ExtUnlockState(std::unique_ptr<SealedStore> store,
                               std::optional<PublicKey> public_key, Random& random)
    : store_(std::move(store)), random_(random), public_key_(public_key) {}

std::shared_ptr<ExtUnlockState> ExtUnlockState::build(std::unique_ptr<SealedStore> store,
                                                      std::optional<PublicKey> public_key,
                                                      Random& random) {
  return std::shared_ptr<ExtUnlockState>(new ExtUnlockState(std::move(store), public_key, random));
}

std::shared_ptr<ExtUnlockState> ExtUnlockState::build_from_record(
    std::unique_ptr<SealedStore> store, Random& random) {
  auto state = build(std::move(store), std::nullopt, random);
  // Read by the first retry, on the thread that serves the extension, before it listens: the
  // read may wait on the user's key service, which the thread building this must not.
  std::lock_guard lock(state->mutex_);
  state->record_unread_ = true;
  return state;
}

std::optional<std::int64_t> ExtUnlockState::retry_unread_record(std::int64_t now_ms) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    if (!record_unread_) return std::nullopt;
    if (next_read_ms_ && now_ms < *next_read_ms_) return *next_read_ms_ - now_ms;
    next_read_ms_ = now_ms + kRecordRetryMs;
    epoch = store_epoch_;
  }
  // Without the mutex: the read may wait on the user's key service for as long as that takes,
  // and every caller of this state (the main thread and the session watch among them) would wait
  // with it.
  const auto loaded = store_->load();
  // After an approval's store work under way: its save is never cleared below.
  std::lock_guard store_lock(store_mutex_);
  std::lock_guard lock(mutex_);
  // A grant, enrollment or forgetting meanwhile has settled the record.
  if (!record_unread_) return std::nullopt;
  // The store changed under this read, yet the record is still unread: read it again when due.
  if (epoch != store_epoch_) return kRecordRetryMs;
  if (!loaded) {
    if (loaded.error() == SealedStore::NoPlaintext::kKeyUnavailable) return kRecordRetryMs;
    record_unread_ = false;
    return std::nullopt;
  }
  record_unread_ = false;
  const std::string_view bytes(reinterpret_cast<const char*>(loaded->data()), loaded->size());
  public_key_ = ext_record_public_key(bytes);
  if (!public_key_) {
    ++store_epoch_;
    store_->clear();
  }
  return std::nullopt;
}

void ExtUnlockState::install_near_probe(NearProbe probe) {
  // An empty probe would take the one installation and leave "near" false for good.
  if (!probe) return;
  std::lock_guard lock(probe_mutex_);
  if (!near_probe_) near_probe_ = std::make_shared<const NearProbe>(std::move(probe));
}

// The slot's secret key wipes itself as the slot goes.
void ExtUnlockState::close_slot() {
  slot_.reset();
  ++slot_closes_;
}

bool ExtUnlockState::expire_slot(std::int64_t now_ms) {
  if (!slot_) return false;
  const std::int64_t elapsed = elapsed_ms(now_ms, slot_->opened_at_ms);
  if (elapsed >= 0 && elapsed < kSlotLifetimeMs) return true;
  close_slot();
  return false;
}

void ExtUnlockState::forget_keypair() {
  close_slot();
  public_key_.reset();
  record_unread_ = false;
  ++store_epoch_;
  store_->clear();
}

void ExtUnlockState::set_ext_session_locked(bool locked) {
  std::lock_guard lock(mutex_);
  session_locked_ = locked;
  if (locked) close_slot();
}

void ExtUnlockState::set_ext_enabled(bool enabled) {
  // Only switching off touches the store; switching on never waits for a slot opening's store work.
  std::unique_lock store_lock(store_mutex_, std::defer_lock);
  if (!enabled) store_lock.lock();
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  if (!enabled) forget_keypair();
}

void ExtUnlockState::close_ext_slot() {
  std::lock_guard lock(mutex_);
  close_slot();
}

void ExtUnlockState::forget_ext_keypair() {
  std::lock_guard store_lock(store_mutex_);
  std::lock_guard lock(mutex_);
  forget_keypair();
}

void ExtUnlockState::enroll_ext_keypair(PhoneSecret phone_secret) {
  finish_enrollment(begin_enrollment(), phone_secret);
}

ExtUnlockState::Enrollment ExtUnlockState::begin_enrollment() {
  std::lock_guard lock(mutex_);
  close_slot();
  // Whatever was stored is replaced or gone after this: an approval's store work under way and a
  // record read under way are stale.
  record_unread_ = false;
  ++store_epoch_;
  return Enrollment{store_epoch_};
}

void ExtUnlockState::finish_enrollment(Enrollment enrollment, PhoneSecret phone_secret) {
  // Made and sealed with no lock held: sealing may wait for the user's key service. The pair's
  // secret key is wiped as `made` goes, after the mutexes are released.
  auto made = make_sealed_key_pair(phone_secret, random_);
  std::optional<std::vector<std::uint8_t>> sealed;
  if (made) sealed = store_->seal(made->record.bytes());
  // Lock order: the store mutex, then the bridge's; only file work under them.
  std::lock_guard store_lock(store_mutex_);
  std::lock_guard lock(mutex_);
  // A forget or another enrollment came meanwhile: it stands.
  if (store_epoch_ != enrollment.store_epoch) return;
  ++store_epoch_;
  if (sealed && store_->write(*sealed)) {
    public_key_ = made->pair.public_key;
  } else {
    store_->clear();
    public_key_.reset();
  }
}

ExtUnlockStatus ExtUnlockState::ext_unlock_status(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  const bool open = expire_slot(now_ms);
  return {generation_, enabled_ && public_key_.has_value(), open};
}

std::uint64_t ExtUnlockState::wait_ext_change(std::uint64_t since) {
  std::unique_lock lock(mutex_);
  const auto start = std::chrono::steady_clock::now();
  while (generation_ <= since) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= kLongestWait) break;
    changed_.wait_for(lock, std::chrono::ceil<std::chrono::milliseconds>(kLongestWait - elapsed));
  }
  return generation_;
}

bool ExtUnlockState::phone_near_for_extension() {
  {
    std::lock_guard lock(mutex_);
    if (session_locked_) return false;
  }
  std::shared_ptr<const NearProbe> probe;
  {
    std::lock_guard lock(probe_mutex_);
    probe = near_probe_;
  }
  // Asked with no lock of ours held: the probe takes the proximity lock.
  return probe && *probe && (*probe)();
}

void ExtUnlockState::open_ext_slot(PhoneSecret phone_secret, std::int64_t now_ms) {
  if (auto opening = begin_ext_slot(phone_secret, now_ms)) finish_ext_slot(std::move(*opening));
}

std::optional<ExtUnlockState::SlotOpening> ExtUnlockState::begin_ext_slot(PhoneSecret phone_secret,
                                                                          std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  close_slot();
  if (!enabled_ || session_locked_) return std::nullopt;
  return SlotOpening{secret::SecretBytes(phone_secret), now_ms, store_epoch_, slot_closes_};
}

bool ExtUnlockState::finish_ext_slot(SlotOpening opening) {
  const PhoneSecret phone_secret(opening.phone_secret.data(), kKeySize);
  bool current = false;
  {
    std::lock_guard lock(mutex_);
    current = store_epoch_ == opening.store_epoch && slot_closes_ == opening.slot_closes &&
              enabled_ && !session_locked_;
  }
  // Read, made and sealed with no lock held: the Secret Service may take its time.
  std::optional<ExtKeyPair> opened;
  bool key_unavailable = false;
  std::optional<SealedKeyPair> made;
  std::optional<std::vector<std::uint8_t>> sealed;
  if (current) {
    const auto loaded = store_->load();
    if (loaded) {
      const std::string_view bytes(reinterpret_cast<const char*>(loaded->data()), loaded->size());
      opened = open_ext_key_record(bytes, phone_secret);
    }
    // A record that cannot be read for want of the user's key may still be the good one: no new
    // pair replaces it, and no slot opens until it can be read.
    key_unavailable = !loaded && loaded.error() == SealedStore::NoPlaintext::kKeyUnavailable;
    if (!opened && !key_unavailable) {
      made = make_sealed_key_pair(phone_secret, random_);
      if (made) sealed = store_->seal(made->record.bytes());
    }
  }
  std::optional<secret::SecretBytes> secret_key;
  bool open = false;
  {
    // Lock order: the store mutex, then the bridge's; only file work under them.
    std::lock_guard store_lock(store_mutex_);
    std::lock_guard lock(mutex_);
    // A forget, an enrollment or another read settled the store meanwhile: this work is stale.
    if (current && store_epoch_ == opening.store_epoch) {
      if (opened) {
        public_key_ = opened->public_key;
        record_unread_ = false;
        secret_key = std::move(opened->secret_key);
      } else if (!key_unavailable) {
        record_unread_ = false;
        // Only a change to the store makes other work on it stale: a record left unread for want
        // of the user's key is still read again by its retries.
        ++store_epoch_;
        if (sealed && store_->write(*sealed)) {
          public_key_ = made->pair.public_key;
          secret_key = std::move(made->pair.secret_key);
        } else {
          store_->clear();
          public_key_.reset();
        }
      }
    }
    // A close, a Lock or a switch-off during the store work wins over the approval.
    if (secret_key && slot_closes_ == opening.slot_closes && enabled_ && !session_locked_) {
      slot_ = OpenSlot{{}, std::move(*secret_key), opening.now_ms};
      open = true;
    }
    ++generation_;
  }
  changed_.notify_all();
  return open;
}

void ExtUnlockState::keep_slot_expiry(const Clock& clock, std::stop_token stop,
                                      std::chrono::milliseconds longest_sleep) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const std::int64_t now = clock.monotonic_ms();
    auto sleep = longest_sleep;
    if (expire_slot(now)) {
      // The wait below runs on a clock that stops while the PC is suspended, the slot's does not:
      // an open slot is looked at each second, so that one whose minute ended in a suspend goes
      // within a second of the resume.
      sleep = std::min(
          {sleep, kSlotLook,
           std::chrono::milliseconds(kSlotLifetimeMs - elapsed_ms(now, slot_->opened_at_ms))});
    }
    // Only an approval opens a slot, and every approval moves the generation.
    const std::uint64_t seen = generation_;
    changed_.wait_for(lock, stop, sleep, [&] { return generation_ != seen; });
  }
}

}  // namespace pelmoran::ext_unlock
