#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "secret/secret_bytes.hpp"

namespace pelmoran::quick {

inline constexpr std::string_view kReasonOk = "OK";
inline constexpr std::string_view kReasonRefused = "Refused";
// The two header lines joined by CR LF, none at the end.
inline constexpr std::string_view kBridgeHeaders =
    "Content-Type: application/json\r\nCache-Control: no-store";

// The "op" of an envelope: an object whose one "op" member is a string (escapes resolved), every
// other member skipped whatever it holds, nothing but whitespace after it; none otherwise.
std::optional<secret::SecretString> read_envelope_op(std::string_view body);

// True for a body to be answered off the main thread: an object whose one "op" member is a
// string equal to "helloKeep" or "helloTake" once its escapes are resolved, every other member
// skipped whatever it holds, at most 4,096 bytes, nothing but whitespace after it.
bool is_hello_op(std::string_view body);

struct BridgeResponse {
  std::uint16_t status = 0;
  std::string_view reason_phrase;
  std::string_view headers;
  std::span<const std::uint8_t> body;
  // For a reply that hands out a secret: the body (same status) that the page gets instead when
  // it has been asked to lock since its fetch began, which only the page's process can tell.
  // Empty for every other reply.
  std::span<const std::uint8_t> if_locked;
};

// One page request that the webview holds open until it is answered. Releasing it releases the
// webview's references without answering.
class HeldRequest {
 public:
  virtual ~HeldRequest() = default;
  // Creates the response and sets it on the request; false when either step fails.
  virtual bool set_response(const BridgeResponse& response) = 0;
  // The fallback when no response could be set: the request goes to "about:blank". Errors are
  // ignored.
  virtual void send_to_blank() = 0;
  // Lets the webview go on with the request; a failure is ignored.
  virtual void complete() = 0;
};

// Hands every reply of the endpoint, held or immediate, to the webview.
void build_bridge_response(HeldRequest& request, std::uint16_t status,
                           std::span<const std::uint8_t> body,
                           std::span<const std::uint8_t> if_locked = {});

// The requests held open on the main thread, by request id. Only the main thread touches it, so
// it has no lock; each use is one insertion or one removal.
class PendingRequests {
 public:
  void insert(std::uint64_t request_id, std::unique_ptr<HeldRequest> request);
  // The entry, no longer in the table; null when there is none.
  std::unique_ptr<HeldRequest> remove(std::uint64_t request_id);
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::uint64_t, std::unique_ptr<HeldRequest>> entries_;
};

// Answers the held request of that id with the reply text and completes it; the text is wiped in
// every case, also when no such request is held any more.
void complete_pending_request(PendingRequests& pending, std::uint64_t request_id,
                              std::uint16_t status, secret::SecretString text,
                              std::string_view if_locked = {});

// Whole seconds since 1970-01-01 UTC, the fraction dropped; 0 for a clock set before 1970.
std::uint64_t unix_clock();
std::uint64_t unix_seconds(std::int64_t unix_ms);

}  // namespace pelmoran::quick
