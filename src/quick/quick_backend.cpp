#include "quick/quick_backend.hpp"

#include <algorithm>
#include <utility>

#include "codec/codec.hpp"
#include "quick_store/hello_sealing.hpp"
#include "quick_store/pin_wrap.hpp"
#include "text/utf8.hpp"

namespace pelmoran::store {
namespace {

using quick_store::PinUnwrapError;
using quick_store::QuickRecord;

std::uint64_t capped(std::uint64_t limit_secs) {
  return std::min(limit_secs, quick::kLifetimeCapSecs);
}

bool save(QuickState& state, const QuickRecord& record) {
  return save_record(*state.store.protector, state.store.record_path, record);
}

std::string pin_context_of(const QuickRecord& record, std::string_view purpose) {
  return quick_store::pin_context(record.account_id, record.tenant_id, purpose);
}

// Takes the opened bytes over; they are wiped on return, as text or not.
std::optional<secret::SecretString> as_text(
    std::expected<secret::SecretBytes, PinUnwrapError> opened) {
  if (!opened) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return secret::SecretString(text);
}

}  // namespace

bool record_valid(const QuickRecord& record, std::uint64_t now, std::uint64_t window_secs) {
  return record.at <= now && now - record.at < window_secs && record.tries <= quick::kMaxTries;
}

void KeepTask::operator()() { create_tpm_key(std::move(*this)); }

void create_tpm_key(KeepTask task) {
  QuickState& state = *task.state;
  std::lock_guard keep(state.keep_lock);
  if (state.generation.read() != task.generation) return;
  const quick::KeepJob& job = task.job;
  std::optional<NewKey> made;
  {
    const secret::SecretBytes auth = quick_store::pin_usage_auth(job.verifier.view());
    made = state.store.platform_key->create_tpm_key(auth.span());
  }
  // The TPM holds nothing of it: until its file is written below, no key exists.
  if (!made) return;
  const auto& blob = made->public_blob;
  const auto secret_w = quick_store::wrap_to_public_key(
      *state.random, blob, job.secret.bytes(),
      quick_store::pin_context(job.account_id.view(), job.tenant_id.view(),
                               quick_store::kSecretPurpose));
  const auto token_w = quick_store::wrap_to_public_key(
      *state.random, blob, job.refresh_token.bytes(),
      quick_store::pin_context(job.account_id.view(), job.tenant_id.view(),
                               quick_store::kTokenPurpose));
  std::lock_guard store(state.store_lock);
  // A newer keep or a forget advanced the generation under store_lock: it wins, and this task
  // writes no key. What is deleted by name here is only ever an earlier leftover.
  if (!secret_w || !token_w || state.generation.read() != task.generation) {
    state.store.platform_key->delete_tpm_key();
    return;
  }
  const QuickRecord record{quick_store::kRecordVersion,
                           std::string(job.account_id.view()),
                           std::string(job.tenant_id.view()),
                           job.at,
                           job.limit_secs,
                           0,
                           codec::base64_encode(blob),
                           *secret_w,
                           *token_w,
                           std::nullopt};
  if (!state.store.platform_key->save_tpm_key(made->key_blob)) {
    forget_record(state.store);
    return;
  }
  if (!save(state, record)) forget_record(state.store);
}

void forget_account(QuickState& state, std::optional<std::string_view> account_id) {
  std::lock_guard store(state.store_lock);
  if (account_id) {
    // A record that cannot be read now is forgotten all the same: only one is ever stored, and
    // a forget that waited for the keyring would leave the PIN its tries until then.
    const auto loaded = load_record(state.store);
    if (loaded && loaded->account_id != *account_id) return;
  }
  state.generation.advance();
  forget_record(state.store);
}

void housekeep_tpm_key(QuickState& state) {
  std::lock_guard store(state.store_lock);
  const auto loaded = load_record(state.store);
  if (loaded || loaded.error() == NoRecord::kUnavailable) return;
  if (state.store.platform_key->key_exists()) state.store.platform_key->delete_tpm_key();
}

bool LinuxQuickBackend::backend_tpm_usable() {
  return quick_state_->tpm.usable(*quick_state_->store.platform_key);
}

bool LinuxQuickBackend::backend_tpm_usable_now() {
  bool look = false;
  const bool usable = quick_state_->tpm.usable_now(look);
  if (look && !spawn_([state = quick_state_] { state->tpm.run(*state->store.platform_key); })) {
    quick_state_->tpm.abandon();
  }
  return usable;
}

std::optional<quick::PeekedRecord> LinuxQuickBackend::peek_record(std::uint64_t now) {
  QuickState& state = *quick_state_;
  std::lock_guard store(state.store_lock);
  const auto record = load_record(state.store);
  if (!record || !record_valid(*record, now, capped(record->limit_secs))) return std::nullopt;
  return quick::PeekedRecord{secret::SecretString(record->account_id),
                             secret::SecretString(record->tenant_id)};
}

bool LinuxQuickBackend::start_keep(quick::KeepJob job) {
  QuickState& state = *quick_state_;
  std::uint64_t generation = 0;
  {
    std::lock_guard store(state.store_lock);
    generation = state.generation.advance();
    forget_record(state.store);
  }
  return spawn_(KeepTask{std::move(job), quick_state_, generation});
}

quick::TakeOutcome LinuxQuickBackend::take_with_pin(std::string_view account_id,
                                                    std::string_view verifier,
                                                    std::optional<std::uint64_t> limit_secs,
                                                    std::uint64_t now) {
  QuickState& state = *quick_state_;
  // The TPM is asked without store_lock, so that the page's other requests are answered while it
  // works; keep_lock (taken before store_lock) holds off other takes and new keys meanwhile.
  std::lock_guard keep(state.keep_lock);
  QuickRecord record;
  std::uint64_t window = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard store(state.store_lock);
    auto loaded = load_record(state.store);
    if (!loaded) {
      // A record that cannot be read now is neither gone nor counted against: not now.
      if (loaded.error() == NoRecord::kUnavailable) return quick::TakeLocked{};
      return quick::TakeGone{};
    }
    record = std::move(*loaded);
    if (record.account_id != account_id) return quick::TakeGone{};
    window = capped(record.limit_secs);
    if (limit_secs && *limit_secs != 0) window = std::min(window, *limit_secs);
    if (!record_valid(record, now, window)) {
      forget_record(state.store);
      return quick::TakeGone{};
    }
    // The try is on disk before the TPM is asked.
    QuickRecord counted = record;
    counted.tries = record.tries + 1;
    if (!save(state, counted)) {
      forget_record(state.store);
      return quick::TakeGone{};
    }
    generation = state.generation.read();
  }
  PlatformKey& key = *state.store.platform_key;
  const std::string secret_context = pin_context_of(record, quick_store::kSecretPurpose);
  const std::string token_context = pin_context_of(record, quick_store::kTokenPurpose);
  const quick_store::WrapToOpen wraps[] = {{record.secret_w, secret_context},
                                           {record.token_w, token_context}};
  // One use of the key (one helper, one connection to the TPM) for both wraps; the token counts
  // only once the secret opened.
  auto opened = quick_store::unwrap_with_key(
      [&](quick_store::Bytes auth, std::span<const quick_store::Bytes> rsa) {
        return key.decrypt(auth, rsa);
      },
      verifier, wraps);
  auto& secret = opened.at(0);
  std::optional<secret::SecretString> secret_text;
  std::optional<secret::SecretString> token_text;
  if (secret) {
    secret_text = as_text(std::move(secret));
    if (secret_text) token_text = as_text(std::move(opened.at(1)));
  }
  std::lock_guard store(state.store_lock);
  auto current = load_record(state.store);
  // A forget or a newer keep while the TPM worked wins over this take: nothing of it is written,
  // and nothing it opened is handed out. The TPM's verdict on the PIN stands.
  if (state.generation.read() != generation || (!current && current.error() == NoRecord::kNone)) {
    if (!secret && secret.error() == PinUnwrapError::kWrong) {
      return quick::TakeWrong{quick::kMaxTries - record.tries};
    }
    if (!secret && secret.error() != PinUnwrapError::kGone) return quick::TakeLocked{};
    return quick::TakeGone{};
  }
  // Written onto the record as it is now: a token or a Hello part that came meanwhile stays.
  const auto save_tries = [&](std::uint32_t tries) {
    if (!current) return;
    current->tries = tries;
    (void)save(state, *current);
  };
  if (!secret) {
    switch (secret.error()) {
      case PinUnwrapError::kWrong:
        if (record.tries + 1 == quick::kMaxTries + 1) forget_record(state.store);
        return quick::TakeWrong{quick::kMaxTries - record.tries};
      case PinUnwrapError::kGone:
        forget_record(state.store);
        return quick::TakeGone{};
      case PinUnwrapError::kLocked:
      case PinUnwrapError::kFailed:
        // The TPM locked or never judged the PIN: the try does not count, and the page hears
        // "not now".
        save_tries(record.tries);
        return quick::TakeLocked{};
      case PinUnwrapError::kOther:
        if (record.tries + 1 > quick::kMaxTries) {
          forget_record(state.store);
          return quick::TakeGone{};
        }
        return quick::TakeLocked{};
    }
  }
  if (!secret_text) {
    forget_record(state.store);
    return quick::TakeGone{};
  }
  save_tries(0);
  return quick::TakeOk{std::move(*secret_text), std::move(token_text), record.at, window};
}

void LinuxQuickBackend::rewrap_token(std::string_view account_id, std::string_view refresh_token) {
  QuickState& state = *quick_state_;
  std::lock_guard store(state.store_lock);
  auto loaded = load_record(state.store);
  if (!loaded || loaded->account_id != account_id) return;
  QuickRecord& record = *loaded;
  const auto blob = codec::base64_decode(record.public_key);
  if (!blob) return;
  const quick_store::Bytes token_bytes(reinterpret_cast<const std::uint8_t*>(refresh_token.data()),
                                       refresh_token.size());
  auto token_w = quick_store::wrap_to_public_key(
      *state.random, *blob, token_bytes, pin_context_of(record, quick_store::kTokenPurpose));
  if (!token_w) return;
  record.token_w = std::move(*token_w);
  state.pending_token.offer(account_id, refresh_token);
  if (record.hello) {
    auto sealed =
        quick_store::hello_seal(*state.random, record.hello->public_key, token_bytes,
                                quick_store::hello_context(record.account_id, record.tenant_id,
                                                           quick_store::kTokenPurpose));
    if (sealed) {
      record.hello->token_w = std::move(*sealed);
    } else {
      delete_hello_credential(state.store, record.hello->name);
      record.hello.reset();
    }
  }
  (void)save(state, record);
}

void LinuxQuickBackend::backend_forget(std::optional<std::string_view> account_id) {
  forget_account(*quick_state_, account_id);
}

bool LinuxQuickBackend::hello_available() {
  return backend_tpm_usable_now() && quick_state_->store.hello_provider &&
         quick_state_->store.hello_provider->hello_supported();
}

bool LinuxQuickBackend::can_hello_take(std::string_view account_id, std::uint64_t now) {
  QuickState& state = *quick_state_;
  std::lock_guard store(state.store_lock);
  const auto record = load_record(state.store);
  return record && record->account_id == account_id &&
         record_valid(*record, now, capped(record->limit_secs)) && record->hello.has_value();
}

quick::HelloKeepResult LinuxQuickBackend::hello_keep(std::string_view account_id,
                                                     std::string_view hello_secret,
                                                     std::string_view refresh_token,
                                                     std::uint64_t now) {
  return store::hello_keep(*quick_state_, account_id, hello_secret, refresh_token, now);
}

quick::HelloTakeOutcome LinuxQuickBackend::hello_take(std::string_view account_id,
                                                      std::optional<std::uint64_t> limit_secs,
                                                      std::uint64_t now) {
  return store::hello_take(*quick_state_, account_id, limit_secs, now);
}

void LinuxQuickBackend::hello_forget(std::string_view account_id) {
  store::hello_forget(*quick_state_, account_id);
}

}  // namespace pelmoran::store
