/*
 * Keeps a secret and a refresh token behind a Hello key and gives them back after a later Hello
 * prompt. hello_keep creates a provider key under a random name and signs a random challenge with
 * it. It derives a wrapping key from the signature and challenge, wraps a fresh private key with
 * it, and seals both texts to the matching public key inside the stored record. hello_take signs
 * the stored challenge again to rebuild that key, then unwraps and unseals. Store access runs
 * under keeper->hold(); hello_op_lock is only tried, so a second prompt gets a busy result instead
 * of waiting. keeper->ended(began, ...) reports whether the work that started at began was
 * overtaken meanwhile.
 */
#include "quick/hello_ops.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "codec/codec.hpp"
#include "quick_store/hello_sealing.hpp"
#include "secret/zeroing_allocator.hpp"
#include "text/utf8.hpp"

namespace pelmoran::store {
namespace {

using quick_store::HelloPart;
using quick_store::QuickRecord;

// These purposes go to hello_context together with the account and tenant, so the private key,
// secret and token each get their own context string.
constexpr std::string_view kPrivate = "private";
constexpr std::string_view kSecret = "secret";
constexpr std::string_view kToken = "token";

// A view over the text's own bytes with no copy, valid only while the text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Only record.tenant_id is read, which is why hello_keep can build a context from a record holding
// nothing but the tenant.
std::string aad(std::string_view account_id, const QuickRecord& record, std::string_view purpose) {
  return quick_store::hello_context(account_id, record.tenant_id, purpose);
}

// Plaintext that is not valid UTF-8 yields nullopt, which callers treat like a blob that did not
// open.
std::optional<secret::SecretString> as_text(secret::SecretBytes bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text::is_valid_utf8(view)) return std::nullopt;
  return secret::SecretString(view);
}

// The caller holds the store lock.
void remove_hello_part(HelloState& state, std::string_view account_id) {
  // The name is moved out before reset destroys the part. The credential is deleted before saving;
  // if the save fails, the whole record is forgotten rather than left naming a deleted credential.
  auto record = load_record(state.store);
  if (!record || record->account_id != account_id || !record->hello) return;
  const std::string name = std::move(record->hello->name);
  record->hello.reset();
  delete_hello_credential(state.store, name);
  if (!save_record(*state.store.protector, state.store.record_path, *record, state.keeper.get())) {
    forget_record(state.store);
  }
}

// A keep, forget or wipe that replaced the record meanwhile keeps its record untouched.
void drop_hello_part_if_current(HelloState& state, std::string_view account_id,
                                std::uint64_t began) {
  // Takes the store lock that remove_hello_part requires.
  const auto turn = state.keeper->hold();
  if (!state.keeper->ended(began, quick::Work::kTake, account_id)) {
    remove_hello_part(state, account_id);
  }
}

// The refresh token is optional because failing to open it does not fail the take.
struct Opened {
  secret::SecretString secret;
  std::optional<secret::SecretString> refresh_token;
};

std::optional<Opened> open_hello_secrets(const HelloPart& part, std::string_view account_id,
                                         const QuickRecord& record,
                                         std::span<const std::uint8_t> private_key) {
  // The secret must unseal and be UTF-8, or nothing is returned.
  auto secret =
      quick_store::hello_unseal(private_key, part.secret_w, aad(account_id, record, kSecret));
  if (!secret) return std::nullopt;
  auto secret_text = as_text(std::move(*secret));
  if (!secret_text) return std::nullopt;
  Opened opened{std::move(*secret_text), std::nullopt};
  // A token that fails to unseal or is not UTF-8 just leaves refresh_token empty.
  if (auto token =
          quick_store::hello_unseal(private_key, part.token_w, aad(account_id, record, kToken))) {
    opened.refresh_token = as_text(std::move(*token));
  }
  return opened;
}

// A lock while the prompt showed is the user's going away: as if the prompt was cancelled.
quick::HelloTakeOutcome ended_take(quick::Ending why) {
  // Any ending other than a lock reads as the record being gone.
  if (why == quick::Ending::kLock) return quick::HelloTakeCancelled{};
  return quick::HelloTakeGone{};
}

// Disarms the pending token however hello_keep leaves, before its Hello lock goes.
struct DisarmOnExit {
  PendingToken& slot;
  ~DisarmOnExit() { slot.disarm(); }
};

}  // namespace

// Arming drops any token held from an earlier round, so only offers made after this call count.
void PendingToken::arm() {
  std::lock_guard lock(mutex_);
  held_.reset();
  armed_ = true;
}

void PendingToken::offer(std::string_view account_id, std::string_view refresh_token) {
  std::lock_guard lock(mutex_);
  // Offers while disarmed are ignored; a later offer replaces an earlier one.
  if (!armed_) return;
  held_.emplace(Held{std::string(account_id), secret::SecretString(refresh_token)});
}

std::optional<PendingToken::Held> PendingToken::take() {
  std::lock_guard lock(mutex_);
  // Moving from an optional leaves it engaged, so the reset is what actually empties the slot.
  auto out = std::move(held_);
  held_.reset();
  return out;
}

void PendingToken::disarm() {
  std::lock_guard lock(mutex_);
  held_.reset();
  armed_ = false;
}

bool PendingToken::armed() const {
  std::lock_guard lock(mutex_);
  return armed_;
}

bool record_usable(const QuickRecord& record, std::uint64_t now,
                   std::optional<std::uint64_t> limit_secs) {
  // Example: record.limit_secs 600 with a cap of at least 600 and limit_secs 300 gives lifetime
  // 300. With at 1000, now 1299 is usable and 1300 is not. A zero or absent limit_secs adds no
  // bound.
  std::uint64_t lifetime = std::min(record.limit_secs, quick::kLifetimeCapSecs);
  if (limit_secs && *limit_secs != 0) lifetime = std::min(lifetime, *limit_secs);
  // Checking at <= now first keeps now - record.at from wrapping when the clock is behind the
  // record.
  return record.at <= now && now - record.at < lifetime && record.tries <= quick::kMaxTries;
}

quick::HelloKeepResult hello_keep(HelloState& state, std::string_view account_id,
                                  std::string_view hello_secret, std::string_view refresh_token,
                                  std::uint64_t now, std::uint64_t began) {
  using quick::HelloKeepResult;
  // Another Hello operation in progress gives kBusy at once instead of a wait.
  std::unique_lock hello(state.hello_op_lock, std::try_to_lock);
  if (!hello.owns_lock()) return HelloKeepResult::kBusy;

  std::string tenant_id;
  {
    const auto turn = state.keeper->hold();
    const auto record = load_record(state.store);
    if (!record || record->account_id != account_id || !record_usable(*record, now, {})) {
      state.pending_token.disarm();
      return HelloKeepResult::kGone;
    }
    // Armed under the store lock, so any token offered from here on is kept for the final seal.
    state.pending_token.arm();
    tenant_id = record->tenant_id;
  }
  // Declared after hello, so it is destroyed first and disarms while the Hello lock is still held.
  const DisarmOnExit disarm{state.pending_token};
  QuickRecord context_record;
  context_record.tenant_id = tenant_id;

  std::string name;
  {
    // 16 random bytes become a prefixed hex name for the new provider key.
    secret::SecretBytes random_name(16);
    state.random->fill(random_name.span());
    name = std::string(quick_store::kHelloCredentialPrefix) +
           quick_store::hex16(std::span<const std::uint8_t, 16>(random_name.data(), 16));
  }
  auto provider = state.store.hello_provider;
  if (const auto created = provider->hello_create_key(name); !created) {
    return created.error() == HelloError::kCancelled ? HelloKeepResult::kCancelled
                                                     : HelloKeepResult::kFailed;
  }
  secret::SecretBytes challenge(32);
  state.random->fill(challenge.span());
  // Each failure after the key was created deletes it, so no unused provider key is left behind.
  auto signature = provider->hello_sign(name, challenge.span());
  if (!signature) {
    provider->hello_delete_key(name);
    return signature.error() == HelloError::kCancelled ? HelloKeepResult::kCancelled
                                                       : HelloKeepResult::kFailed;
  }
  // The challenge is stored base64 in the part, so hello_take can sign it again and derive this
  // key the same way.
  const secret::SecretBytes key = quick_store::hello_kh_key(signature->span(), challenge.span());
  auto keypair = quick_store::new_hello_keypair(*state.random, key.span(),
                                                aad(account_id, context_record, kPrivate));
  if (!keypair) {
    provider->hello_delete_key(name);
    return HelloKeepResult::kFailed;
  }
  auto secret_w =
      quick_store::hello_seal(*state.random, keypair->public_key, bytes_of(hello_secret),
                              aad(account_id, context_record, kSecret));
  if (!secret_w) {
    provider->hello_delete_key(name);
    return HelloKeepResult::kFailed;
  }

  // The store lock is held from here to the end, covering the pending take, the reload and the
  // save.
  const auto turn = state.keeper->hold();
  // A newer token of the same account, brought by "token" during the prompts, wins.
  auto pending = state.pending_token.take();
  const std::string_view token =
      pending && pending->account_id == account_id ? pending->refresh_token.view() : refresh_token;
  auto token_w = quick_store::hello_seal(*state.random, keypair->public_key, bytes_of(token),
                                         aad(account_id, context_record, kToken));
  if (!token_w) {
    delete_hello_credential(state.store, name);
    return HelloKeepResult::kFailed;
  }
  HelloPart part{name,
                 codec::base64_encode(challenge.span()),
                 std::move(keypair->private_w),
                 std::move(keypair->public_key),
                 std::move(*secret_w),
                 std::move(*token_w)};
  // The tenant must still match because every context above was built from tenant_id.
  auto record = load_record(state.store);
  if (!record || record->account_id != account_id || record->tenant_id != tenant_id ||
      state.keeper->ended(began, quick::Work::kKeep, account_id)) {
    delete_hello_credential(state.store, name);
    return HelloKeepResult::kGone;
  }
  // The earlier part's credential is deleted only after the new record saved. A failed save
  // deletes the new credential, so the earlier credential stays with the saved record.
  auto earlier = std::move(record->hello);
  record->hello = std::move(part);
  if (!save_record(*state.store.protector, state.store.record_path, *record, state.keeper.get())) {
    delete_hello_credential(state.store, name);
    return HelloKeepResult::kFailed;
  }
  if (earlier) delete_hello_credential(state.store, earlier->name);
  return HelloKeepResult::kStored;
}

quick::HelloTakeOutcome hello_take(HelloState& state, std::string_view account_id,
                                   std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                   std::uint64_t began) {
  std::optional<QuickRecord> record;
  {
    const auto turn = state.keeper->hold();
    // An ending seen before loading stops the take before any prompt.
    if (const auto why = state.keeper->ended(began, quick::Work::kTake, account_id)) {
      return ended_take(*why);
    }
    auto loaded = load_record(state.store);
    // A record that cannot be read now is neither gone nor opened.
    if (!loaded && loaded.error() == NoRecord::kUnavailable) return quick::HelloTakeFailed{};
    if (!loaded || loaded->account_id != account_id) return quick::HelloTakeGone{};
    record = std::move(*loaded);
    if (!record_usable(*record, now, limit_secs)) {
      // An expired or over-tried record is forgotten entirely, not just its Hello part.
      forget_record(state.store);
      return quick::HelloTakeGone{};
    }
    if (!record->hello) return quick::HelloTakeGone{};
  }
  // The store lock is released before the prompt; part refers to this local copy, so it stays
  // valid.
  std::unique_lock hello(state.hello_op_lock, std::try_to_lock);
  if (!hello.owns_lock()) return quick::HelloTakeBusy{};
  const std::uint64_t prompt_start = state.monotonic_ms();
  const HelloPart& part = *record->hello;

  auto challenge = codec::base64_decode<secret::SecretBytes>(part.challenge);
  if (!challenge) {
    // A challenge that no longer decodes cannot be signed, so the part is dropped unless newer
    // work replaced the record.
    drop_hello_part_if_current(state, account_id, began);
    return quick::HelloTakeGone{};
  }
  auto signature = state.store.hello_provider->hello_sign(part.name, challenge->span());
  if (!signature) {
    // Only kNotFound drops the part; a cancel or failure leaves the record as it is for a later
    // try.
    switch (signature.error()) {
      case HelloError::kCancelled:
        return quick::HelloTakeCancelled{};
      case HelloError::kNotFound:
        drop_hello_part_if_current(state, account_id, began);
        return quick::HelloTakeGone{};
      case HelloError::kFailed:
        break;
    }
    return quick::HelloTakeFailed{};
  }
  const secret::SecretBytes key = quick_store::hello_kh_key(signature->span(), challenge->span());
  // The signature is cleared as soon as the key is derived, and the private key right after the
  // secrets are opened.
  signature->clear();
  auto private_key = quick_store::open_wrapped_key32(key.span(), part.private_w,
                                                     aad(account_id, *record, kPrivate));
  if (!private_key) {
    drop_hello_part_if_current(state, account_id, began);
    return quick::HelloTakeGone{};
  }
  auto opened = open_hello_secrets(part, account_id, *record, private_key->span());
  private_key->clear();
  if (!opened) {
    drop_hello_part_if_current(state, account_id, began);
    return quick::HelloTakeGone{};
  }

  const auto turn = state.keeper->hold();
  auto fresh = load_record(state.store);
  // Checked after reloading under the lock, so a keep, forget, wipe or lock during the prompt wins
  // over this result.
  if (const auto why = state.keeper->ended(began, quick::Work::kTake, account_id)) {
    return ended_take(*why);
  }
  if (!fresh || fresh->account_id != account_id) return quick::HelloTakeGone{};
  // The prompt's time counts against the lifetime: a record may expire while the user looks.
  // Whole seconds of the span, not the difference of two readings cut to seconds: a prompt of a
  // few milliseconds that crosses a second boundary adds nothing.
  const std::uint64_t prompt_end = state.monotonic_ms();
  // A monotonic reading that went backwards counts as zero. Example: 999 to 1001 ms adds 0 s, and
  // 0 to 2500 ms adds 2 s.
  const std::uint64_t elapsed = prompt_end >= prompt_start ? (prompt_end - prompt_start) / 1000 : 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturating add: if now + elapsed would overflow, t becomes the maximum, which leaves the
  // record unusable.
  const std::uint64_t t = elapsed > kMax - now ? kMax : now + elapsed;
  if (!record_usable(*fresh, t, limit_secs)) {
    forget_record(state.store);
    return quick::HelloTakeGone{};
  }
  if (!fresh->hello) return quick::HelloTakeGone{};
  if (fresh->hello->token_w != part.token_w) {
    // A newer refresh token was sealed during the prompt.
    opened->refresh_token.reset();
    // The token opened before the prompt is dropped either way. The fresh part is opened with the
    // key derived in this take; if either step fails, the result carries no refresh token.
    if (auto newer_key = quick_store::open_wrapped_key32(key.span(), fresh->hello->private_w,
                                                         aad(account_id, *fresh, kPrivate))) {
      if (auto token = quick_store::hello_unseal(newer_key->span(), fresh->hello->token_w,
                                                 aad(account_id, *fresh, kToken))) {
        opened->refresh_token = as_text(std::move(*token));
      }
    }
  }
  // The time returned is at from the record loaded before the prompt.
  return quick::HelloTakeOk{std::move(opened->secret), std::move(opened->refresh_token),
                            record->at};
}

void hello_forget(HelloState& state, std::string_view account_id) {
  // Supplies the store lock that remove_hello_part expects its caller to hold.
  const auto turn = state.keeper->hold();
  remove_hello_part(state, account_id);
}

}  // namespace pelmoran::store
