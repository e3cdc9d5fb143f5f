#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/scanner.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::quick {

// The ten quick ops, each with its fields in declaration order. Texts are held in wiping
// buffers: they carry the unlock secret, the PIN credential and the refresh token.
struct HelloRequest {};
struct AboutRequest {};
struct PeekRequest {};
struct KeepRequest {
  secret::SecretString account_id;
  secret::SecretString secret;
  secret::SecretString verifier;
  std::optional<std::uint64_t> limit_secs;
  std::optional<std::uint64_t> full_unlock_at;
  std::optional<secret::SecretString> tenant_id;
  std::optional<secret::SecretString> refresh_token;
  std::optional<bool> restart;
};
struct TokenRequest {
  secret::SecretString account_id;
  secret::SecretString refresh_token;
};
struct TakeRequest {
  secret::SecretString account_id;
  secret::SecretString verifier;
  std::optional<std::uint64_t> limit_secs;
  std::optional<bool> want_token;
};
struct HelloKeepRequest {
  secret::SecretString account_id;
  secret::SecretString hello_secret;
  secret::SecretString refresh_token;
};
struct HelloTakeRequest {
  secret::SecretString account_id;
  std::optional<std::uint64_t> limit_secs;
};
struct HelloForgetRequest {
  secret::SecretString account_id;
};
struct ForgetRequest {
  std::optional<secret::SecretString> account_id;
  std::optional<bool> restart_only;
};

using QuickRequest =
    std::variant<HelloRequest, AboutRequest, PeekRequest, KeepRequest, TokenRequest, TakeRequest,
                 HelloKeepRequest, HelloTakeRequest, HelloForgetRequest, ForgetRequest>;

// Where a quick op is answered. The main thread answers only what asks nothing of the machine;
// every other op may wait for the TPM, the key service or the user, and a window that waits
// does not redraw.
enum class Lane : std::uint8_t {
  // "hello", and a body that names no quick op, which the handler refuses unread.
  kAtOnce,
  // "helloKeep", "helloTake": they wait for the user, each on a "pelmoran-hello" thread.
  kHello,
  // The ops that change what is kept ("keep", "forget", "token", "helloForget"): they take
  // effect in the order in which the page sent them, one after another.
  kInOrder,
  // "about", "peek", "take": each on a thread of its own.
  kOwnThread,
};

// The lane of the op of that name, from the table of ops.
Lane lane_of_op(std::string_view op);

// Why a body is no quick request; for diagnostics only, and never holds a value of the body.
struct DecodeFailure {
  std::string description;
};

// Reads one JSON value from the scanner's position into a request and leaves the scanner just
// behind it; whether anything but whitespace follows is the caller's to judge.
std::expected<QuickRequest, DecodeFailure> decode_quick_request(json::JsonScanner& scanner);

// The field name matcher of every op whose only field is "accountId".
enum class AccountIdField { kAccountId };
std::expected<AccountIdField, DecodeFailure> match_account_id_field(std::string_view name);

}  // namespace pelmoran::quick
