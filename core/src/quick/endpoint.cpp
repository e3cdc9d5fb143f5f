/*
 * Gates and routes one request of the desktop endpoint on the main thread. gate_status refuses a
 * wrong address, method, origin or size before the body is looked at. The envelope's op is read
 * once: a "prox" op goes to the ProxEndpoint, the op's lane picks whether the quick handler
 * answers now or the body goes back as a Deferral, and the remaining functions shape the status
 * and JSON body of each reply.
 */
#include "quick/endpoint.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "quick/bridge.hpp"

namespace pelmoran::quick {
namespace {

constexpr std::string_view kProxPrefix = "prox";

// Only ProxNotStarted consults this list; a "prox" op missing from it gets no reply there, which
// the router turns into 400.
constexpr std::array<std::string_view, 13> kProxOps = {
    "proxStatus",     "proxPairStart", "proxPairStep",   "proxPairConfirm", "proxPairCancel",
    "proxUnpair",     "proxSignedOut", "proxSet",        "proxRemeasure",   "proxPolicies",
    "proxVaultState", "proxTake",      "proxEventsTake",
};

std::string_view as_text(const secret::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

EndpointReply refused_reply(std::uint16_t status) {
  return {status, secret::SecretString(kRefusedBody)};
}

EndpointReply failed_reply() { return {500, secret::SecretString(kFailedBody)}; }

std::optional<EndpointReply> ProxNotStarted::handle_prox_body(std::string_view body) {
  const auto op = read_envelope_op(body);
  // For example, "proxStatus" gets 503 "starting", while "proxFoo" or an unreadable envelope gets
  // none.
  if (!op || std::ranges::find(kProxOps, op->view()) == kProxOps.end()) return std::nullopt;
  return EndpointReply{503, secret::SecretString(kStartingBody)};
}

EndpointTarget EndpointTarget::for_origin(std::string_view vault_origin) {
  return {std::string(vault_origin), std::string(vault_origin) + std::string(kEndpointPath)};
}

std::optional<std::uint16_t> gate_status(const EndpointTarget& target, std::string_view uri,
                                         std::string_view method,
                                         std::optional<std::string_view> origin,
                                         std::size_t body_size) {
  // Byte for byte: a query, a fragment, a trailing slash or a change of case is another address.
  if (uri != target.endpoint_url) return 404;
  if (method != "POST") return 405;
  if (origin.value_or(std::string_view{}) != target.vault_origin) return 403;
  // Size is checked last, so an oversized body from a wrong origin is answered 403, not 413.
  if (body_size > kMaxBodyBytes) return 413;
  return std::nullopt;
}

std::optional<EndpointReply> dispatch_desktop_request(std::string_view body,
                                                      const std::optional<secret::SecretString>& op,
                                                      ProxEndpoint& prox) {
  // A body with no op, or one not starting with "prox", gets none here and falls through to the
  // quick path.
  if (!op || !op->view().starts_with(kProxPrefix)) return std::nullopt;
  if (auto reply = prox.handle_prox_body(body)) return reply;
  return refused_reply(400);
}

std::optional<EndpointReply> dispatch_desktop_request(std::string_view body, ProxEndpoint& prox) {
  return dispatch_desktop_request(body, read_envelope_op(body), prox);
}

EndpointReply encode_quick_reply(const QuickReply& reply) {
  return {reply.status, write_reply(reply)};
}

EndpointOutcome serve_desktop_endpoint(const EndpointTarget& target, EndpointRequest request,
                                       ProxEndpoint& prox,
                                       const std::function<QuickContext()>& quick) {
  if (const auto refused =
          gate_status(target, request.uri, request.method, request.origin, request.body.size())) {
    request.body.clear();
    return refused_reply(*refused);
  }
  const std::string_view body = as_text(request.body);
  // The envelope is read once: its op picks the subsystem, then the lane from the table of ops.
  const auto op = read_envelope_op(body);
  if (auto reply = dispatch_desktop_request(body, op, prox)) {
    request.body.clear();
    return std::move(*reply);
  }
  // A body whose op cannot be read is answered at once by the quick handler, which forms its own
  // reply.
  const Lane lane = op ? lane_of_op(op->view()) : Lane::kAtOnce;
  // Not cleared: the body moves into the Deferral, and the lane's job wipes it after running.
  if (lane != Lane::kAtOnce) return Deferral{std::move(request.body), lane};
  auto reply = encode_quick_reply(handle_quick_request(quick(), body));
  request.body.clear();
  return reply;
}

}  // namespace pelmoran::quick
