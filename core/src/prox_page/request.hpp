#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "codec/uuid.hpp"
#include "json/scanner.hpp"

// The vault page's phone-nearby ops, as the desktop endpoint hands them on.
namespace pelmoran::prox_page {

struct ProxStatus {};
struct ProxPairStart {
  codec::Uuid account_id;
  std::optional<std::string> pc_name;  // an empty text is a given, empty name
};
struct ProxPairStep {};
struct ProxPairConfirm {};
struct ProxPairCancel {};
struct ProxUnpair {};
struct ProxSignedOut {};
struct ProxSet {
  // Outer none: the member was absent (keep the personal timeout); inner none: it was null
  // (remove it). The one field that tells absent from null.
  std::optional<std::optional<std::uint32_t>> timeout_secs;
  std::optional<std::uint8_t> margin_db;
  std::optional<bool> unlock_app;
  std::optional<bool> unlock_extension;
};
struct ProxRemeasure {};
struct ProxPolicies {
  bool proximity = false;
  bool keep_awake = false;
  std::uint32_t timeout_secs = 0;
  std::optional<std::uint32_t> unlock_limit_secs;
};
struct ProxVaultState {
  bool unlocked = false;
  std::optional<std::int64_t> full_unlock_at;  // Unix seconds, as the page sent them
  bool idle = false;
};
struct ProxTake {
  codec::Uuid account_id;  // not consulted
};
struct ProxEventsTake {};

// One alternative per op, in the order of their op index 0 to 12.
using ProxRequest = std::variant<ProxStatus, ProxPairStart, ProxPairStep, ProxPairConfirm,
                                 ProxPairCancel, ProxUnpair, ProxSignedOut, ProxSet, ProxRemeasure,
                                 ProxPolicies, ProxVaultState, ProxTake, ProxEventsTake>;

// Why a body is no prox request. The endpoint answers every one alike; the kinds are for tests.
enum class ProxDecodeError {
  kMalformed,        // not JSON, or the body ends inside the value
  kNotRequest,       // a top-level value that is neither object nor array
  kBadOp,            // missing, repeated, not a string, or not one of the 13 names
  kUnknownMember,    // a member that the op has no field for
  kRepeatedMember,   // a field's member given twice
  kMissingField,     // a required field never given, or the array ran out before it
  kWrongType,        // a value of the wrong type, out of range, or a text that is no UUID
  kTooManyElements,  // an array element beyond the op's last field
};

// Reads one JSON value from the scanner's position, a request object (the op in its member
// "op", anywhere among the others) or array (the op first, then the fields in order), and leaves
// the scanner just behind it; whether only whitespace follows is the caller's to judge.
std::expected<ProxRequest, ProxDecodeError> decode_prox_request(json::JsonScanner& scanner);

// The op names by op index.
std::string_view prox_op_name(const ProxRequest& request);

}  // namespace pelmoran::prox_page
