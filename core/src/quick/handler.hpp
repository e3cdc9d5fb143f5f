#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "quick/keeper.hpp"
#include "quick/kept_entry.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::quick {

inline constexpr std::size_t kMaxBodyBytes = 4096;
// 14 days: no lifetime, kept or taken, runs longer.
inline constexpr std::uint64_t kLifetimeCapSecs = 1'209'600;
// An entry is used while its count of tries is at most this; the fifth miss clears it.
inline constexpr std::uint32_t kMaxTries = 4;

// What a keep that lasts across restarts hands to the backend; the texts are the request's own.
struct KeepJob {
  secret::SecretString account_id;
  secret::SecretString tenant_id;
  secret::SecretString secret;
  secret::SecretString verifier;
  secret::SecretString refresh_token;
  std::uint64_t at = 0;
  std::uint64_t limit_secs = 0;
};

struct PeekedRecord {
  secret::SecretString account_id;
  secret::SecretString tenant_id;
};

struct TakeOk {
  secret::SecretString secret;
  std::optional<secret::SecretString> refresh_token;
  std::uint64_t at = 0;
  std::uint64_t limit_secs = 0;
};
struct TakeWrong {
  std::uint32_t tries_left = 0;
};
struct TakeGone {};
// Not now: the TPM's lockout, a TPM that could not be reached or a record that cannot be read
// now.
struct TakeLocked {};
using TakeOutcome = std::variant<TakeOk, TakeWrong, TakeGone, TakeLocked>;

struct HelloTakeOk {
  secret::SecretString secret;
  std::optional<secret::SecretString> refresh_token;
  std::uint64_t at = 0;
};
struct HelloTakeCancelled {};
struct HelloTakeBusy {};
struct HelloTakeGone {};
struct HelloTakeFailed {};
using HelloTakeOutcome =
    std::variant<HelloTakeOk, HelloTakeCancelled, HelloTakeBusy, HelloTakeGone, HelloTakeFailed>;

enum class HelloKeepResult : std::uint8_t {
  kStored = 0,
  kCancelled = 1,
  kGone = 2,
  kBusy = 3,
  kFailed = 4,
};

// Everything that lasts across restarts, and everything about the platform's biometric unlock.
// Every operation may be called from any thread; those given the keeper's turn run under it,
// the others take it themselves where they touch what is kept. `began` is the keeper's epoch when
// the request began: work that something ended since writes nothing and hands out no secret.
class QuickBackend {
 public:
  virtual ~QuickBackend() = default;
  // What is known now, without waiting: false while no look has found the TPM usable. A look
  // that is due runs on a thread of its own.
  virtual bool backend_tpm_usable_now() = 0;
  virtual std::optional<PeekedRecord> peek_record(std::uint64_t now) = 0;
  // Forgets the stored record and starts the keep task, the turn given back first; false when the
  // task could not be started, the record forgotten all the same.
  virtual bool start_keep(Keeper::Turn turn, KeepJob job) = 0;
  virtual TakeOutcome take_with_pin(std::string_view account_id, std::string_view verifier,
                                    std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                    std::uint64_t began) = 0;
  // The refresh token for a take already judged right in memory, opened from the record with the
  // same PIN. Unlike take_with_pin it counts no try and resets no count (memory did that when it
  // judged the PIN; a wrong verdict of the TPM still counts as a miss), puts nothing in memory,
  // and does not wait for a take or keep task that holds the TPM now (the answer is then Locked
  // and the secret goes out without a token). The page's take is answered either way.
  virtual TakeOutcome take_token(std::string_view account_id, std::string_view verifier,
                                 std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                 std::uint64_t began) = 0;
  // Under the turn, after a try judged in memory: the account's count after it, as the record and
  // what is owed to it hold it (Keeper::known_tries is kept the same). A miss (`tries` above 0,
  // the count memory reached) raises the stored record's count to the higher of one more than it
  // held and `tries` (with a take's try under way on the TPM beside it), never adds the two, so
  // that five wrong PINs end one keep whichever copy judged them and whether the entry is let go
  // or the app restarts in between. 0, after a right PIN, resets it to the try that a take under
  // way on the TPM counted, if any. What the record cannot take now (the keyring locked) is owed
  // in a file beside it, which a restart finds and the next load that can write the record adds:
  // a miss that makes what is owed plus what the record holds five is a fifth all the same and
  // ends every copy of the account, as the record's own would. Only a count that cannot be owed
  // there either (the file cannot be written, or its lock cannot be had in time) ends the record,
  // and one line says so. A count above kMaxTries means every copy of the account has ended.
  virtual std::uint32_t count_kept_tries(const Keeper::Turn& turn, std::string_view account_id,
                                         std::uint32_t tries) = 0;
  virtual void rewrap_token(std::string_view account_id, std::string_view refresh_token) = 0;
  // No account: every account.
  virtual void backend_forget(const Keeper::Turn& turn,
                              std::optional<std::string_view> account_id) = 0;
  virtual bool hello_available() = 0;
  virtual bool can_hello_take(std::string_view account_id, std::uint64_t now) = 0;
  virtual HelloKeepResult hello_keep(std::string_view account_id, std::string_view hello_secret,
                                     std::string_view refresh_token, std::uint64_t now,
                                     std::uint64_t began) = 0;
  virtual HelloTakeOutcome hello_take(std::string_view account_id,
                                      std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                      std::uint64_t began) = 0;
  virtual void hello_forget(std::string_view account_id) = 0;
};

struct QuickContext {
  Keeper& keeper;
  // Whole seconds since 1970-01-01 UTC.
  std::function<std::uint64_t()> clock;
  QuickBackend* backend = nullptr;  // none until the platform backend has been built
  // The keeper's epoch when the request arrived; none: when the handler starts.
  std::optional<std::uint64_t> began;
};

// Whose secret a reply hands out, and since when its request ran: where it is delivered, a
// lock, forget or wipe of that account answered meanwhile withholds it.
struct ShownSecret {
  secret::SecretString account_id;
  std::uint64_t began = 0;
  bool hello = false;
};

struct QuickReply {
  // Members in ascending byte order of their keys; wiped when released, since replies carry the
  // secret and the refresh token.
  json::SecretJson body;
  std::uint16_t status = 200;
  std::optional<ShownSecret> shows;
};

// Answers one request body; every outcome, bad input included, is a reply. The body stays the
// caller's, to wipe.
QuickReply handle_quick_request(const QuickContext& context, std::string_view body);

// What a reply that hands out a secret becomes when its delivery comes after a change that ended
// its request: {"gone":true,"locked":true} after a lock ({"cancelled":true} for a Hello take),
// {"gone":true} after anything else, both replies the page knows; none while the request stands.
std::optional<QuickReply> withheld_reply(const Keeper& keeper, const ShownSecret& shows);
// The same reply for a lock alone, which the page's own process decides: what a lock ends is a
// take whose fetch the page began before it was asked to lock, whenever that take reached the app.
QuickReply withheld_on_lock(const ShownSecret& shows);

// The reply as the page receives it: compact JSON, in a buffer that wipes itself.
secret::SecretString write_reply(const QuickReply& reply);

}  // namespace pelmoran::quick
