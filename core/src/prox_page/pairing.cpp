#include "prox_page/pairing.hpp"

#include <sodium.h>
#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "codec/codec.hpp"
#include "crypto/sealed_payload.hpp"
#include "proximity/channel.hpp"
#include "proximity/link.hpp"
#include "text/utf8.hpp"

namespace pelmoran::prox_page {
namespace {

using json::SecretJson;

constexpr std::string_view kPhonePaired = "phone_paired";
constexpr std::string_view kPhoneUnpaired = "phone_unpaired";
constexpr std::size_t kPhoneNameMaxChars = 64;
constexpr std::uint8_t kFarMarginOfNewPairing = 25;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void trim_white_space(std::u32string& s) {
  std::size_t begin = 0;
  while (begin < s.size() && u_isUWhiteSpace(static_cast<UChar32>(s[begin]))) ++begin;
  std::size_t end = s.size();
  while (end > begin && u_isUWhiteSpace(static_cast<UChar32>(s[end - 1]))) --end;
  s = s.substr(begin, end - begin);
}

// Ends a taken attempt that could not be confirmed; the caller drops the attempt itself.
ProxAnswer confirm_failed(ProxCore& core, std::string_view reason) {
  core.pairing_reason() = std::string(reason);
  core.reevaluate_detector();
  return set_error_code(ProxError{ProxErrorKind::kPairing, std::string(reason)});
}

// 1 to 64 characters of UTF-8, none of them a control character.
bool is_acceptable_phone_name(std::string_view name) {
  if (name.empty() || !text::is_valid_utf8(name)) return false;
  const std::u32string chars = text::decode_utf8_lossy(name);
  if (chars.size() > kPhoneNameMaxChars) return false;
  for (const char32_t c : chars) {
    if (is_control(c)) return false;
  }
  return true;
}

}  // namespace

std::string clean_pc_name(std::string_view name) {
  std::u32string chars;
  for (const char32_t c : text::decode_utf8_lossy(name)) {
    if (!is_control(c)) chars.push_back(c);
  }
  trim_white_space(chars);
  if (chars.size() > kPcNameMaxChars) chars.resize(kPcNameMaxChars);
  trim_white_space(chars);
  if (chars.empty()) return "PC";
  std::string out;
  for (const char32_t c : chars) text::append_utf8(out, c);
  return out;
}

secret::SecretString secret_base64url(std::span<const std::uint8_t> bytes) {
  // The encoder reserves its exact length up front, so this one buffer is the only copy to wipe.
  std::string encoded = codec::base64url_encode(bytes);
  secret::SecretString out(encoded.data(), encoded.size());
  sodium_memzero(encoded.data(), encoded.size());
  return out;
}

ProxAnswer pair_start(ProxCore& core, const ext_unlock::PhoneUnlockState& shared,
                      const ProxPairStart& request, std::string_view pc_name) {
  const std::string_view name = request.pc_name ? std::string_view(*request.pc_name) : pc_name;
  if (!core.is_available()) return set_error_code({ProxErrorKind::kNoPeripheralRole, {}});
  if (const auto policy = core.policy(); policy && !policy->proximity) {
    return set_error_code({ProxErrorKind::kPolicyOff, {}});
  }
  if (!core.radio_on()) return set_error_code({ProxErrorKind::kBluetoothOff, {}});

  // Draws the handoff secret, then the nonce, then the link secret; commits to the public key.
  proximity::PairingAttempt attempt = proximity::new_pairing_attempt(
      clean_pc_name(name), request.account_id, core.monotonic_ms(), core.random());

  secret::SecretString link(kPairingLinkPrefix);
  {
    const secret::SecretBytes payload = proximity::pairing_link_payload(attempt);
    link += secret_base64url(payload.span());
  }

  core.reset_session_for_pairing();
  core.clear_unlock_request();
  core.pairing_reason().reset();
  core.pairing_attempt() = proximity::PendingPairing{
      std::move(attempt), {}, {}, false, core.new_attempt_id()};  // wipes any earlier
  core.pairing_attempt()->vault_locks = shared.vault_locks.load();
  core.clear_unlock_wait();
  core.clear_unlock_request();
  // The detector stays off while the attempt lasts, and the PC advertises for the phone.
  core.reevaluate_detector();

  SecretJson body = SecretJson::object();
  body["qr"] = SecretJson(std::move(link));
  return make_answer(std::move(body));
}

ProxAnswer pair_step(ProxCore& core) {
  SecretJson body = SecretJson::object();
  if (const auto& reason = core.pairing_reason()) {
    body["step"] = json_text("failed");
    body["why"] = json_text(*reason);
    return make_answer(std::move(body));
  }
  const auto& pending = core.pairing_attempt();
  if (!pending) {
    body["step"] = json_text("none");
  } else if (!pending->code) {
    body["step"] = json_text("waiting");
  } else {
    body["code"] = json_text(*pending->code);
    body["phoneAgreed"] = pending->phone_payload.has_value();
    body["step"] = json_text("code");
  }
  return make_answer(std::move(body));
}

bool end_attempt_ended_by_lock(ProxCore& core, const ext_unlock::PhoneUnlockState& shared) {
  auto& pending = core.pairing_attempt();
  if (!pending || pending->vault_locks == shared.vault_locks.load()) return false;
  // No reason is left for the page: the page that asked locked, and the one it becomes finds no
  // attempt, as after a cancel.
  pending.reset();  // its secrets are wiped as it goes
  core.reevaluate_detector();
  return true;
}

std::variant<ProxAnswer, PairConfirmation> begin_pair_confirm(
    ProxCore& core, const ext_unlock::PhoneUnlockState& shared) {
  (void)end_attempt_ended_by_lock(core, shared);
  auto& pending = core.pairing_attempt();
  if (!pending || !pending->phone_payload || pending->confirming || !core.has_client()) {
    return set_error_code({ProxErrorKind::kNotReady, {}});
  }
  // Every failure from here ends the attempt, which is wiped as it goes.
  const auto fail = [&](std::string_view reason) {
    pending.reset();
    return confirm_failed(core, reason);
  };

  if (!pending->attempt.handoff) return fail("step");
  const auto& handoff = *pending->attempt.handoff;
  const std::span<const std::uint8_t, 32> pair_key(handoff.pair_key.data(), 32);
  const auto transcript = std::span(
      reinterpret_cast<const std::uint8_t*>(handoff.transcript.data()), handoff.transcript.size());

  auto plaintext = crypto::open_v1(pair_key, transcript, *pending->phone_payload);
  if (!plaintext) return fail("decrypt");
  auto phone = proximity::decode_phone_pairing_plaintext(plaintext->span());
  plaintext->clear();
  if (!phone || !is_acceptable_phone_name(phone->phone_name)) return fail("keys");

  secret::SecretBytes s_pc(32);
  core.random().fill(s_pc.span());
  const std::span<const std::uint8_t, 32> s_pc_span(s_pc.data(), 32);
  if (!proximity::x25519_nonzero(s_pc_span, phone->phone_pub)) return fail("decrypt");

  proximity::PairingId pairing_id{};
  core.random().fill(pairing_id);
  secret::SecretBytes v_pc(32);
  core.random().fill(v_pc.span());
  secret::SecretBytes share(32);
  core.random().fill(share.span());
  const std::span<const std::uint8_t, 32> share_span(share.data(), 32);

  PairConfirmation out;
  out.attempt_id = pending->id;
  out.vault_locks = pending->vault_locks;
  {
    const secret::SecretBytes pc_plaintext = proximity::encode_pc_pairing_plaintext(
        pairing_id, proximity::x25519_public(s_pc_span), share_span);
    out.sealed_answer = crypto::seal_v1(pair_key, transcript, pc_plaintext.span(), core.random());
  }
  out.vault_key = proximity::derive_prox_vault_key(
      std::span<const std::uint8_t, 32>(v_pc.data(), 32), share_span, pairing_id);
  share.clear();

  out.record.pairing_id = pairing_id;
  out.record.s_pc = std::move(s_pc);
  out.record.v_pc = std::move(v_pc);
  out.record.phone_pub = phone->phone_pub;
  out.record.phone_name = std::move(phone->phone_name);
  out.record.baseline_dbm = std::nullopt;
  out.record.far_margin_db = kFarMarginOfNewPairing;
  out.record.vault_check =
      proximity::vault_key_check(std::span<const std::uint8_t, 32>(out.vault_key.data(), 32));
  // Kept in place while the record is saved: a second confirmation finds it not ready.
  pending->confirming = true;
  return out;
}

ProxAnswer finish_pair_confirm(ProxCore& core, ext_unlock::PhoneUnlockState& shared,
                               PairConfirmation& confirmation,
                               const std::optional<proximity::SealedPairing>& sealed) {
  // Before anything is written or answered: the page that asked has locked since its attempt
  // began, so no pairing is made under a key that only that page would have taken.
  if (shared.vault_locks.load() != confirmation.vault_locks) {
    (void)end_attempt_ended_by_lock(core, shared);  // only if it is still this one
    return set_error_code({ProxErrorKind::kNotReady, {}});
  }
  auto& pending = core.pairing_attempt();
  if (!pending || pending->id != confirmation.attempt_id) {
    // Ended while its record was sealed: nothing of it was written, and nothing changes now. A
    // later attempt in place is not this one's to end.
    if (const auto& reason = core.pairing_reason(); reason && !pending) {
      return set_error_code(ProxError{ProxErrorKind::kPairing, *reason});
    }
    return set_error_code({ProxErrorKind::kNotSaved, {}});
  }
  pending.reset();  // wiped as it goes; the attempt is over either way

  // Written in the same hold of the lock that puts the pairing in place, under the newest version:
  // no save of an older pairing can be written after it.
  if (!sealed || !core.write_pairing(*sealed)) {
    core.pairing_reason() = "not_saved";
    core.reevaluate_detector();
    return set_error_code({ProxErrorKind::kNotSaved, {}});  // the record is wiped as it goes
  }

  const proximity::PairingId pairing_id = confirmation.record.pairing_id;
  core.send_message(confirmation.sealed_answer);
  core.pairing() = std::move(confirmation.record);  // an older pairing is wiped as it goes
  core.clear_trusted_clients();
  core.personal_timeout_secs().reset();
  core.unlock_app() = true;
  core.unlock_extension() = true;
  core.vault_locked_by_away() = false;
  core.extension_unlock_armed() = false;
  core.clear_baseline_samples();
  core.drop_session_to_connected();
  core.push_prox_event(kPhonePaired);
  core.apply_detector_config();
  // The new key pair is sealed after the lock is released; from here no slot opens under the old.
  // Lock order: the proximity lock (held by the caller) first, then the bridge's mutex.
  if (auto* ext = shared.ext()) confirmation.enrollment = ext->begin_enrollment();

  SecretJson body = SecretJson::object();
  body["pairingId"] = json_text(codec::hex_encode(pairing_id));
  body["secret"] = SecretJson(secret_base64url(confirmation.vault_key.span()));
  auto settings = current_settings(core);
  ProxAnswer answer = make_answer(std::move(body), settings ? SettingsChange(std::move(*settings))
                                                            : SettingsChange(KeepSettings{}));
  // The page's lock can still come before it takes this answer: it then gets what a confirmation
  // after a lock gets, and the pairing is undone, since its key went nowhere.
  answer.if_locked = kNotReadyBody;
  answer.undo_untaken = pairing_id;
  return answer;
}

ProxAnswer pair_confirm(ProxCore& core, ext_unlock::PhoneUnlockState& shared) {
  auto begun = begin_pair_confirm(core, shared);
  if (auto* answer = std::get_if<ProxAnswer>(&begun)) return std::move(*answer);
  auto& confirmation = std::get<PairConfirmation>(begun);
  const auto sealed = core.seal_pairing(confirmation.record);
  ProxAnswer answer = finish_pair_confirm(core, shared, confirmation, sealed);
  finish_ext_enrollment(shared, confirmation);
  if (auto undone = undo_if_lock_overtook(core, shared, confirmation, answer)) {
    return std::move(*undone);
  }
  return answer;
}

std::optional<ProxAnswer> undo_if_lock_overtook(ProxCore& core,
                                                ext_unlock::PhoneUnlockState& shared,
                                                const PairConfirmation& confirmation,
                                                const ProxAnswer& answer) {
  if (!answer.undo_untaken || shared.vault_locks.load() == confirmation.vault_locks) {
    return std::nullopt;
  }
  ProxAnswer overtaken = set_error_code({ProxErrorKind::kNotReady, {}});
  // Only while the pairing in place is still this one: an unpair or a later pairing meanwhile
  // is left as it is.
  if (auto undone = undo_untaken_pairing(core, shared, *answer.undo_untaken)) {
    overtaken.settings_change = std::move(undone->settings_change);
  }
  return overtaken;
}

void finish_ext_enrollment(ext_unlock::PhoneUnlockState& shared, PairConfirmation& confirmation) {
  if (!confirmation.enrollment) return;
  if (auto* ext = shared.ext()) {
    ext->finish_enrollment(*confirmation.enrollment,
                           std::span<const std::uint8_t, 32>(confirmation.vault_key.data(), 32));
  }
  confirmation.enrollment.reset();
}

ProxAnswer pair_cancel(ProxCore& core) {
  auto& pending = core.pairing_attempt();
  if (!pending) return make_answer(SecretJson::object());
  pending.reset();  // its secrets are wiped as it goes
  core.pairing_reason().reset();
  core.reevaluate_detector();
  return make_answer(SecretJson::object());
}

namespace {

ProxAnswer forget_pairing(ProxCore& core, ext_unlock::PhoneUnlockState& shared) {
  core.clear_trusted_clients();
  const bool was_paired = core.pairing().has_value();
  core.pairing().reset();
  core.clear_pairing_file();  // also when there was no pairing
  core.personal_timeout_secs().reset();
  core.unlock_app() = true;
  core.unlock_extension() = true;
  core.vault_locked_by_away() = false;
  core.extension_unlock_armed() = false;
  core.vault_reported_locked() = false;
  core.clear_unlock_wait();
  core.clear_unlock_request();
  core.clear_baseline_samples();
  core.apply_detector_config();
  if (was_paired) core.push_prox_event(kPhoneUnpaired);
  ext_unlock::clear_held_key(shared.held_key);
  if (auto* ext = shared.ext()) ext->forget_ext_keypair();
  return make_answer(SecretJson::object(), ClearSettings{});
}

}  // namespace

ProxAnswer unpair(ProxCore& core, ext_unlock::PhoneUnlockState& shared) {
  core.pairing_attempt().reset();
  return forget_pairing(core, shared);
}

std::optional<ProxAnswer> undo_untaken_pairing(ProxCore& core, ext_unlock::PhoneUnlockState& shared,
                                               const proximity::PairingId& pairing_id) {
  const auto& pairing = core.pairing();
  if (!pairing || pairing->pairing_id != pairing_id) return std::nullopt;
  return forget_pairing(core, shared);  // the record's keys are wiped as it goes
}

}  // namespace pelmoran::prox_page
