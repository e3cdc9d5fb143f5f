/*
 * Decides whether a body is a Hello op by scanning it with callbacks that track nesting depth and
 * keep only the top-level "op" string, and answers the webview's held requests. Held requests wait
 * in PendingRequests by id. complete_pending_request takes one out, sets its response or falls
 * back to about:blank, completes and releases it, then wipes the reply text.
 */
#include "quick/bridge.hpp"

#include <utility>

#include "clock/clock.hpp"
#include "json/scanner.hpp"
#include "quick/handler.hpp"

namespace pelmoran::quick {
namespace {

// Reads only "op" of the top-level object. Its escapes are resolved as the request decoder
// resolves them, so that an op that decodes as a Hello op is always recognised as one.
class OpEvents final : public json::JsonEvents {
 public:
  // Scalars are accepted only inside the top-level object and never as the value of "op", so a
  // bare top-level scalar or {"op":7} fails the scan.
  bool null_value() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool unsigned_number(std::uint64_t) override { return scalar(); }
  bool other_number(std::string_view) override { return scalar(); }
  bool string(secret::SecretString&& value) override {
    if (depth_ == 1 && expecting_op_) {
      expecting_op_ = false;
      op = std::move(value);
      return true;
    }
    return depth_ > 0;
  }
  bool start_object() override { return open(); }
  // An array at depth 0 is refused, so ["helloKeep"] fails and the body must be an object.
  bool start_array() override { return depth_ > 0 && open(); }
  bool key(secret::SecretString&& name) override {
    if (depth_ != 1 || name.view() != "op") return true;
    // A second top-level "op" key fails the scan even when both values match.
    if (op_seen) return false;
    op_seen = true;
    expecting_op_ = true;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool op_seen = false;
  std::optional<secret::SecretString> op;

 private:
  bool scalar() { return depth_ > 0 && !(depth_ == 1 && expecting_op_); }
  bool open() {
    if (depth_ == 1 && expecting_op_) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool expecting_op_ = false;
};

}  // namespace

std::optional<secret::SecretString> read_envelope_op(std::string_view body) {
  json::JsonScanner scanner(body);
  OpEvents events;
  // Trailing text such as a second object turns the result to none.
  if (!scanner.read_value(events) || !scanner.only_whitespace_left()) return std::nullopt;
  return std::move(events.op);
}

bool is_hello_op(std::string_view body) {
  if (body.size() > kMaxBodyBytes) return false;
  const auto op = read_envelope_op(body);
  return op && (op->view() == "helloKeep" || op->view() == "helloTake");
}

void build_bridge_response(HeldRequest& request, std::uint16_t status,
                           std::span<const std::uint8_t> body,
                           std::span<const std::uint8_t> if_locked) {
  const BridgeResponse response{
      status, status == 200 ? kReasonOk : kReasonRefused, kBridgeHeaders, body, if_locked,
  };
  // Every status but 200 gets the Refused phrase; complete is left to the caller.
  if (!request.set_response(response)) request.send_to_blank();
}

void PendingRequests::insert(std::uint64_t request_id, std::unique_ptr<HeldRequest> request) {
  // An id that is already held is replaced, which releases the old request without answering it.
  entries_.insert_or_assign(request_id, std::move(request));
}

std::unique_ptr<HeldRequest> PendingRequests::remove(std::uint64_t request_id) {
  const auto found = entries_.find(request_id);
  if (found == entries_.end()) return nullptr;
  auto request = std::move(found->second);
  entries_.erase(found);
  return request;
}

void complete_pending_request(PendingRequests& pending, std::uint64_t request_id,
                              std::uint16_t status, secret::SecretString text,
                              std::string_view if_locked) {
  // The table is free again before the webview runs anything that may use it.
  auto request = pending.remove(request_id);
  if (request) {
    build_bridge_response(
        *request, status, text.bytes(),
        {reinterpret_cast<const std::uint8_t*>(if_locked.data()), if_locked.size()});
    request->complete();
    request.reset();
  }
  text.wipe();
}

std::uint64_t unix_seconds(std::int64_t unix_ms) {
  // Checked first because -86,400,000 ms divides to -86,400, which the unsigned cast would wrap to
  // a huge value; otherwise division truncates, so 1,999 ms gives 1.
  if (unix_ms < 0) return 0;
  return static_cast<std::uint64_t>(unix_ms / 1000);
}

std::uint64_t unix_clock() { return unix_seconds(SystemClock{}.unix_ms()); }

}  // namespace pelmoran::quick
