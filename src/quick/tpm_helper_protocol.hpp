#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quick/platform_key.hpp"
#include "quick_store/pin_wrap.hpp"
#include "secret/secret_bytes.hpp"

// What the app and the TPM helper say over their socket, each message one frame (linux/fd.hpp):
// the app's request; for a decryption, an empty frame once the first command has gone to the TPM;
// then the helper's reply, after which it ends. Lengths and counts are big-endian; every field is
// read exactly, and anything left over or missing makes the whole message garbage.
namespace pelmoran::tpm {

// Whether the helper opens a connection on `tcti`: only the TPM library's own device, swtpm and
// mssim transports, which reach a TPM outside the process through the library's own code. Others
// load libraries of any name (a module by path, libtpms running a TPM inside the helper, a
// resource manager over D-Bus through GLib). The app asks too, to say why a TCTI goes unused.
bool tcti_supported(std::string_view tcti);

inline constexpr std::uint8_t kProtocolVersion = 3;
// Far above the largest request (a TCTI, a key file, 32 bytes of authorization and a take's two
// ciphertexts) and reply (a key file and its public blob, or two AES keys, and a few lines).
inline constexpr std::size_t kMessageLimit = 64u << 10;

enum class HelperOp : std::uint8_t {
  kUsable = 1,  // whether a TPM 2.0 answers; with kWithLockout, its dictionary-attack settings
  kCreate = 2,
  kDecrypt = 3,
};

inline constexpr std::uint8_t kWithLockout = 1;

// How the helper ends, beside the signals that may end it.
enum HelperExit : int {
  kExitAnswered = 0,
  kExitGarbage = 2,       // a request that is not one
  kExitUnanswered = 3,    // the reply could not be sent
  kExitOtherVersion = 4,  // a request of another protocol version
  kExitOrphaned = 5,      // the app that started it had already ended
};

struct HelperRequest {
  HelperOp op = HelperOp::kUsable;
  std::uint8_t flags = 0;
  // The process that started the helper: the helper ends unless it is still its parent.
  std::uint32_t parent = 0;
  std::string tcti;
  // kDecrypt: the key file's content, read by the app.
  std::vector<std::uint8_t> key_blob;
  secret::SecretBytes usage_auth;
  // kDecrypt: opened in order, on one connection, until the first that does not open.
  std::vector<std::vector<std::uint8_t>> ciphertexts;
};

enum class RequestError : std::uint8_t { kGarbage, kOtherVersion };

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

// The longest RSA ciphertext that a key of ours makes (2,048 bits, and a wrap writer never writes
// more than 512 bytes). A longer one is another key's: neither it nor any after it goes to the
// TPM, or into a request, which this bound keeps far within kMessageLimit.
inline constexpr std::size_t kMaxCiphertextSize = 512;
// How many of the ciphertexts, from the first, may go to the TPM: those before the first longer
// than kMaxCiphertextSize.
std::size_t ciphertexts_to_ask(std::span<const quick_store::Bytes> ciphertexts);

// Every op's outcome: done (usable, created, opened), or failed with a class: kUsable as
// presence_status says, kCreate as kFailed.
inline constexpr std::uint8_t kDone = 0;
inline constexpr std::uint8_t failed_status(quick_store::PinUnwrapError error) {
  return static_cast<std::uint8_t>(1 + static_cast<int>(error));
}

struct HelperReply {
  // kDone, or failed_status of the failure's class.
  std::uint8_t status = kDone;
  // kCreate: the public blob; kUsable: the lockout facts.
  secret::SecretBytes payload;
  // kDecrypt: one per ciphertext when done; when failed, those of the ciphertexts before the one
  // that failed.
  std::vector<secret::SecretBytes> plaintexts;
  // kCreate: the key file's content, which the app saves.
  std::vector<std::uint8_t> key_blob;
  std::vector<HelperLine> lines;
};

// A reply's status as a result; a status past the last class is kFailed.
std::expected<void, quick_store::PinUnwrapError> outcome_of(std::uint8_t status);
// A look at the TPM as a status, and a status as one: a TPM that may answer later fails as
// kFailed, one absent for good as kGone.
std::uint8_t presence_status(store::TpmPresence presence);
store::TpmPresence presence_of(std::uint8_t status);

secret::SecretBytes encode_request(const HelperRequest& request);
std::expected<HelperRequest, RequestError> decode_request(std::span<const std::uint8_t> bytes);
secret::SecretBytes encode_reply(const HelperReply& reply);
std::optional<HelperReply> decode_reply(std::span<const std::uint8_t> bytes);
// Whether a well-formed reply answers the request: a decryption's holds as many plaintexts as its
// status allows, every other op's none.
bool answers(const HelperRequest& request, const HelperReply& reply);

std::vector<std::uint8_t> encode_lockout_facts(const LockoutFacts& facts);
std::optional<LockoutFacts> decode_lockout_facts(std::span<const std::uint8_t> bytes);

}  // namespace pelmoran::tpm
