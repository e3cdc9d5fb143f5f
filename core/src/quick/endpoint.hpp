#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quick/handler.hpp"
#include "quick/request.hpp"
#include "secret/secret_bytes.hpp"

// The desktop endpoint's gate and router: the one place where a request of the vault page is
// checked (address, method, origin, size, in that order), handed to the code that owns its op,
// and given the form of its reply. Runs on the main thread.
namespace pelmoran::quick {

inline constexpr std::string_view kEndpointPath = "/app/__desktop/quick-unlock";
// Nothing under this path may reach the network from the vault view.
inline constexpr std::string_view kEndpointFolder = "/app/__desktop/";
inline constexpr std::string_view kRefusedBody = R"({"error":"refused"})";
inline constexpr std::string_view kFailedBody = R"({"error":"failed"})";
inline constexpr std::string_view kStartingBody = R"({"error":"starting"})";

struct EndpointReply {
  std::uint16_t status = 0;
  secret::SecretString body;  // compact JSON; a take reply carries the secret
  // For a reply that hands out a secret: what the page gets instead when it has been asked to
  // lock since its fetch began (see BridgeResponse). Empty for every other reply.
  std::string if_locked = {};
  // With `if_locked` on a confirmation that paired: the pairing's id (hex), which the bridge names
  // back to the app when the page gets `if_locked` instead, for the pairing to be undone.
  std::string undo_untaken = {};
};

EndpointReply refused_reply(std::uint16_t status);
EndpointReply failed_reply();

// Phone nearby's side of the endpoint: every body whose op begins with "prox".
class ProxEndpoint {
 public:
  virtual ~ProxEndpoint() = default;
  // The reply to the body, or none when it does not decode as a phone-nearby request (the
  // router refuses it then). The body stays the caller's, to wipe.
  virtual std::optional<EndpointReply> handle_prox_body(std::string_view body) = 0;
};

// Until Phone nearby is up: a body that names one of its ops is answered 503 "starting"; any
// other body whose op begins with "prox" does not decode.
class ProxNotStarted final : public ProxEndpoint {
 public:
  std::optional<EndpointReply> handle_prox_body(std::string_view body) override;
};

// What the endpoint answers for: the vault origin's serialization and the endpoint URL.
struct EndpointTarget {
  std::string vault_origin;
  std::string endpoint_url;

  static EndpointTarget for_origin(std::string_view vault_origin);
};

// One request as the webview gives it. `origin` is none when the request has no such header.
struct EndpointRequest {
  std::string_view uri;
  std::string_view method;
  std::optional<std::string_view> origin;
  secret::SecretBytes body;  // at most 4,097 bytes are ever held
};

// The gate's verdict on everything but the body's content: a refusal status, or none.
std::optional<std::uint16_t> gate_status(const EndpointTarget& target, std::string_view uri,
                                         std::string_view method,
                                         std::optional<std::string_view> origin,
                                         std::size_t body_size);

// The reply to a phone-nearby body, or none when the body is not one (its op is not a string
// that begins with the four bytes "prox").
std::optional<EndpointReply> dispatch_desktop_request(std::string_view body, ProxEndpoint& prox);
// The same for a body whose envelope's op has been read already.
std::optional<EndpointReply> dispatch_desktop_request(std::string_view body,
                                                      const std::optional<secret::SecretString>& op,
                                                      ProxEndpoint& prox);

// The body of a quick op to be answered off the main thread; the router gives it up. Every such
// op may wait for the TPM, the key service or the user.
struct Deferral {
  secret::SecretBytes body;
  Lane lane = Lane::kOwnThread;
};
using EndpointOutcome = std::variant<EndpointReply, Deferral>;

// The whole path of one request: gate, then router. The body is wiped on every path on which it
// is not handed over for deferral. `quick` is built only for a quick op answered here.
EndpointOutcome serve_desktop_endpoint(const EndpointTarget& target, EndpointRequest request,
                                       ProxEndpoint& prox,
                                       const std::function<QuickContext()>& quick);

// The reply of a quick op as the page receives it.
EndpointReply encode_quick_reply(const QuickReply& reply);

}  // namespace pelmoran::quick
