#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret/secret_bytes.hpp"

// What the app and the TPM helper say over their socket: one request, then the app's end shuts,
// then one reply, then the helper's end closes. Lengths are big-endian; every field is read
// exactly, and anything left over or missing makes the whole message garbage.
namespace pelmoran::tpm {

inline constexpr std::uint8_t kProtocolVersion = 1;
// Far above the largest request (a path, a TCTI, 32 bytes of authorization and one ciphertext)
// and reply (a public blob or an AES key, and a few lines).
inline constexpr std::size_t kMessageLimit = 64u << 10;

enum class HelperOp : std::uint8_t {
  kUsable = 1,  // whether a TPM 2.0 answers; with kWithLockout, its dictionary-attack settings
  kCreate = 2,
  kDecrypt = 3,
  kExists = 4,
  kDelete = 5,
};

inline constexpr std::uint8_t kWithLockout = 1;

struct HelperRequest {
  HelperOp op = HelperOp::kUsable;
  std::uint8_t flags = 0;
  std::string tcti;
  std::string key_file;
  secret::SecretBytes usage_auth;
  std::vector<std::uint8_t> ciphertext;
};

// The TPM's dictionary-attack settings, each absent when the TPM did not give it.
struct LockoutFacts {
  std::optional<std::uint32_t> permanent;  // TPMA_PERMANENT
  std::optional<std::uint32_t> max_tries;
  std::optional<std::uint32_t> interval_secs;
};

// A line that the helper reported under a context; the app reports it again as its own.
struct HelperLine {
  std::string context;
  std::string text;
};

// kUsable's status: 1 usable, 0 absent for good, 2 not for now.
inline constexpr std::uint8_t kUsableStatus = 1;
inline constexpr std::uint8_t kNotNowStatus = 2;

struct HelperReply {
  // kUsable: see kUsableStatus. kCreate, kExists: 1 for yes or success. kDecrypt: 0 for success,
  // else 1 + PinUnwrapError.
  std::uint8_t status = 0;
  // kCreate: the public blob; kDecrypt: the plaintext; kUsable: the lockout facts.
  secret::SecretBytes payload;
  std::vector<HelperLine> lines;
};

secret::SecretBytes encode_request(const HelperRequest& request);
std::optional<HelperRequest> decode_request(std::span<const std::uint8_t> bytes);
secret::SecretBytes encode_reply(const HelperReply& reply);
std::optional<HelperReply> decode_reply(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_lockout_facts(const LockoutFacts& facts);
std::optional<LockoutFacts> decode_lockout_facts(std::span<const std::uint8_t> bytes);

}  // namespace pelmoran::tpm
