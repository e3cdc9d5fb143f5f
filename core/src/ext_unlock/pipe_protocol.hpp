#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.hpp"
#include "ext_unlock/canonical_json.hpp"
#include "ext_unlock/ext_unlock_state.hpp"
#include "secret/secret_bytes.hpp"

// The one-line request and reply between the native-messaging host and the running app.
namespace pelmoran::ext_unlock {

// The longest request line, line feed not counted.
inline constexpr std::size_t kMaxLineBytes = 4096;

// The socket's name in the user's runtime folder, followed by the uid text.
inline constexpr std::string_view kSocketPrefix = "pelmoran-desktop-ext-";

// The user's uid as decimal text, as it goes into the socket's name.
std::string uid_text(std::uint32_t uid);

// Fit for the socket's name only when 1 to 10 ASCII digits without a leading zero (bar "0"
// itself) that name a uid below 2^32 − 1, the value that stands for "no user".
bool uid_text_fit_for_socket(std::string_view text);

// "$XDG_RUNTIME_DIR/pelmoran-desktop-ext-<uid>". None when the runtime folder is unset, empty or
// relative (a shared folder such as /tmp is no place for it), when the uid text is unfit, or
// when the path is too long for a Unix socket address.
std::optional<std::string> ext_socket_path(std::optional<std::string_view> runtime_dir,
                                           std::string_view uid);

// The request record; fields in declaration order, which is also the order of the array form.
struct Msg {
  // Copied into the reply as it was written (compact, members in byte order), whatever JSON it
  // holds: numbers of any size and repeated names inside it included.
  JsonText id = JsonText("null");
  std::optional<std::string> op;  // "state", "wait", "wrap" or "unwrap"
  std::optional<std::uint64_t> since;
  std::optional<secret::SecretString> k;  // the extension's key, base64url
  std::optional<std::string> w;           // a wrapped extension key, base64url
};

enum class MsgError {
  kMalformed,     // not one strict JSON value, or nested 128 deep
  kNotContainer,  // neither an object nor an array
  kRepeated,      // one of the five keys given twice
  kTooMany,       // an array of more than five elements
  kWrongType,     // a field of the wrong JSON type or range
};

std::string_view to_string(MsgError error);

std::expected<Msg, MsgError> decode_msg(std::string_view line);

// A reply object: each member's JSON text by name. Written in byte order of the names, and kept
// in wiping buffers: a reply may carry the extension's key.
using ReplyMembers = std::map<JsonText, JsonText, std::less<>>;

// {"error": code, "id": id}, `id` being JSON text.
ReplyMembers ext_error_reply(std::string_view id, std::string_view code);

// Runs one decoded request against the state and gives its reply object. `clock` gives the
// monotonic milliseconds that the slot is timed by.
ReplyMembers answer_ext_request(ExtUnlockState& state, const Clock& clock, const Msg& msg);

// Decodes a line and answers it; a line that does not decode gets "bad" with a null id.
ReplyMembers answer_ext_line(ExtUnlockState& state, const Clock& clock, std::string_view line);

// Compact JSON with sorted keys, then one line feed.
secret::SecretString write_reply_line(const ReplyMembers& reply);

// Wipes the text of a "k" string member, keeping the key with an empty string.
void wipe_key_field(ReplyMembers& reply);

}  // namespace pelmoran::ext_unlock
