#include "shell/endpoint_scripts.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "diag/diag.hpp"
#include "quick/endpoint.hpp"
#include "quick/handler.hpp"
#include "shell/endpoint.hpp"
#include "shell/endpoint_keys.hpp"
#include "shell/lock_flow.hpp"

// The scripts' text, embedded at build time.
extern const std::uint8_t kEndpointShimJs[];
extern const std::size_t kEndpointShimJs_size;
extern const std::uint8_t kEndpointBridgeJs[];
extern const std::size_t kEndpointBridgeJs_size;

namespace pelmoran::tray {
namespace {

// The events between the shim and the bridge: a request's begin at the window, as the page calls
// fetch(), then the request and its reply at the document.
constexpr char kBeginEvent[] = "pelmoran-endpoint-begin";
constexpr char kRequestEvent[] = "pelmoran-endpoint-request";
constexpr char kReplyEvent[] = "pelmoran-endpoint-reply";
// The vault page's lock event, which the lock script dispatches at the window.
constexpr std::string_view kLockEvent = "pelmoran-desktop-lock";
static_assert(shell::LockFlow::kLockScript.find(kLockEvent) != std::string_view::npos);

// A JSON string literal of ASCII text (an origin's serialization is ASCII).
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

// The settings object that a script's function is called with, built one member at a time.
class Settings {
 public:
  Settings& text(std::string_view name, std::string_view value) {
    return member(name, js_string(value));
  }
  Settings& number(std::string_view name, std::size_t value) {
    return member(name, std::to_string(value));
  }
  // The call of the script's function expression with these settings.
  std::string call(const std::uint8_t* script, std::size_t size) const {
    return "(" + std::string(reinterpret_cast<const char*>(script), size) + "\n)({" + members_ +
           "});\n";
  }

 private:
  Settings& member(std::string_view name, const std::string& value) {
    if (!members_.empty()) members_ += ", ";
    members_ += std::string(name) + ": " + value;
    return *this;
  }
  std::string members_;
};

}  // namespace

std::string endpoint_shim_script(std::string_view vault_origin) {
  return Settings()
      .text("origin", vault_origin)
      .text("folder", quick::kEndpointFolder)
      .number("maxBody", quick::kMaxBodyBytes)
      .text("beginEvent", kBeginEvent)
      .text("requestEvent", kRequestEvent)
      .text("replyEvent", kReplyEvent)
      .call(kEndpointShimJs, kEndpointShimJs_size);
}

std::string endpoint_bridge_script(std::string_view vault_origin) {
  return Settings()
      .text("origin", vault_origin)
      .text("handler", kEndpointHandler)
      .text("endpoint", quick::kEndpointPath)
      .number("maxBody", quick::kMaxBodyBytes)
      .number("maxBatch", kMaxKeyBatch)
      .number("hkdfBlock", crypto::kHkdfMaxOutput)
      .text("beginEvent", kBeginEvent)
      .text("requestEvent", kRequestEvent)
      .text("replyEvent", kReplyEvent)
      .text("lockEvent", kLockEvent)
      .call(kEndpointBridgeJs, kEndpointBridgeJs_size);
}

void install_endpoint_scripts(WebKitUserContentManager* content, const url::Url& vault_url,
                              std::string_view vault_origin) {
  // The allow-list takes the host only (a pattern with a port never matches); each script checks
  // the whole origin itself.
  const std::string pattern = vault_url.scheme + "://" + vault_url.hostname() + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string shim = endpoint_shim_script(vault_origin);
  const std::string bridge = endpoint_bridge_script(vault_origin);
  WebKitUserScript* page_script =
      webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* world_script = webkit_user_script_new_for_world(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kEndpointWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, page_script);
  webkit_user_content_manager_add_script(content, world_script);
  webkit_user_script_unref(page_script);
  webkit_user_script_unref(world_script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kEndpointHandler, kEndpointWorld)) {
    diag::report(kEndpointSetupLabel, "the message handler could not be registered");
  }
}

}  // namespace pelmoran::tray
