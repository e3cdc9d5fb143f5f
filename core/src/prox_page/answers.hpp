#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ext_unlock/phone_unlock.hpp"
#include "json/json.hpp"
#include "prox_page/prox_core.hpp"
#include "prox_page/request.hpp"
#include "secret/secret_bytes.hpp"
#include "settings/settings.hpp"

// The answers to the vault page's prox ops.
namespace pelmoran::prox_page {

// A vault key handed to the page is good for this long after the phone delivered it.
inline constexpr std::int64_t kTakeWindowMs = 30'000;
// "proxTake"'s answer when it has no key to hand out, and what a lock leaves of one that has.
inline constexpr std::string_view kNoKeyBody = R"({"result":"none"})";
// "proxPairConfirm"'s answer with no attempt to confirm, and what a lock leaves of one that paired.
inline constexpr std::string_view kNotReadyBody = R"({"error":"not_ready"})";
inline constexpr std::string_view kPairingLinkPrefix = "pelmoran-pair:";
inline constexpr std::size_t kPcNameMaxChars = 64;

// What becomes of `phone_nearby` in the settings file once the proximity lock is released.
struct KeepSettings {
  bool operator==(const KeepSettings&) const = default;
};
struct ClearSettings {
  bool operator==(const ClearSettings&) const = default;
};
using SettingsChange = std::variant<KeepSettings, ClearSettings, settings::PhoneNearby>;

struct ProxAnswer {
  SettingsChange settings_change;
  // Members in ascending byte order of their keys. Wiped when released: the answers of
  // "proxPairStart", "proxPairConfirm" and "proxTake" carry secrets.
  json::SecretJson body;
  std::uint16_t status = 200;
  // For an answer that hands out the vault key: the body that a page gets instead once it has
  // been asked to lock since it asked. Empty for every other answer.
  std::string_view if_locked;
  // A save of the pairing put off until the proximity lock is released (sealing may wait for the
  // user's key service), written unless a newer version was; the answer does not wait on it.
  std::optional<proximity::DeferredPairingSave> pairing_save;
  // For a confirmation's answer that paired: the pairing to undo when the page never takes the
  // answer (it gets `if_locked` instead), so that no pairing stays under a key no one holds.
  std::optional<proximity::PairingId> undo_untaken;
};

enum class ProxErrorKind {
  kNoPeripheralRole,
  kBluetoothOff,
  kNotReady,
  kPairing,
  kNotSaved,
  kNotPaired,
  kPolicyOff
};
struct ProxError {
  ProxErrorKind kind;
  std::string reason;  // only for kPairing
};

// Status 200 with the body and the change; every op answers so.
ProxAnswer make_answer(json::SecretJson body, SettingsChange change = KeepSettings{});
// A JSON string in a wiping buffer.
json::SecretJson json_text(std::string_view value);

// The settings record that the state stands for; none while unpaired.
std::optional<settings::PhoneNearby> current_settings(ProxCore& core);

// Null for none; otherwise the user's settings as the page shows them (never the pairing id).
json::SecretJson settings_object(const std::optional<settings::PhoneNearby>& settings);
// {"settings": ...} with the change Set, or {"error": code} with Keep.
ProxAnswer settings_reply(std::optional<settings::PhoneNearby> settings, std::string_view code);
// {"error": the error's text}, Keep.
ProxAnswer set_error_code(const ProxError& error);
std::string error_text(const ProxError& error);

// Answers one op on the proximity state and the shared phone-unlock state. The caller holds
// the proximity lock for the whole call (the prox handler answers "proxPairConfirm" in its steps
// instead, saving with the lock released); `now` is the monotonic clock read before taking it and
// `pc_name` the PC's name as the caller found it. Never fails: a refusal is an answer body.
ProxAnswer answer_prox_op(ProxCore& core, ext_unlock::PhoneUnlockState& shared, ProxRequest request,
                          std::int64_t now, std::string_view pc_name);

// The page's report of its own lock state, as far as it touches the shared state alone (also
// recorded before Phone nearby is up). Returns whether the vault counted as locked before.
bool record_vault_state(ext_unlock::PhoneUnlockState& shared, const ProxVaultState& request);

// The reply text as the page receives it: compact JSON in a buffer that wipes itself.
secret::SecretString write_answer_body(const json::SecretJson& body);

}  // namespace pelmoran::prox_page
