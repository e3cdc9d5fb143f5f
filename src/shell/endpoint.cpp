#include "shell/endpoint.hpp"

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "address/address.hpp"
#include "prox_page/handler.hpp"
#include "quick/bridge.hpp"
#include "quick/deferred.hpp"
#include "quick/endpoint.hpp"
#include "quick/handler.hpp"
#include "quick/masked_exchange.hpp"
#include "services/services.hpp"
#include "shell/endpoint_block.hpp"
#include "shell/endpoint_keys.hpp"
#include "shell/endpoint_scripts.hpp"
#include "shell/endpoint_values.hpp"
#include "shell/main_loop.hpp"
#include "thread/thread.hpp"

namespace pelmoran::tray {
namespace {

constexpr char kTargetKey[] = "pelmoran-endpoint-target";

// --- the process-wide parts -----------------------------------------------------------------

quick::QuickContext quick_context() { return services::quick_unlock().quick_context(); }

// Every prox op: "starting" until Phone nearby is up, then its answer.
prox_page::RoutedProxOps& prox_endpoint() {
  static prox_page::RoutedProxOps ops(services::phone_nearby().prox_ops_endpoint());
  return ops;
}

const quick::DeferredPath& deferred_path() {
  static quick::PendingRequests pending;  // main thread only
  static const quick::DeferredPath path{
      pending,
      [](std::function<void()> work) { return post(std::move(work)); },
      [](std::string_view name, std::move_only_function<void()> body) {
        auto started = thread::start({name}, std::move(body));
        if (!started) return false;
        started->detach();
        return true;
      },
      quick_context,
  };
  return path;
}

// --- one request ----------------------------------------------------------------------------

// The bridge works out a request's keystreams before the request comes, so a request costs no
// crypto call of the engine's; no tag is needed, since no one but WebKit carries the bytes.

// The page's request held open by the script message's reply. Its answer goes back to the
// isolated world as {status, reason, headers, body}; the page's fetch turns it into a Response.
class ScriptReplyRequest final : public quick::HeldRequest {
 public:
  ScriptReplyRequest(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  // The shared secret that masks the answer (without one the answer is refused), and whether the
  // bridge wants a key for a later request with it.
  void set_shared(secret::SecretBytes shared, bool more) {
    shared_ = std::move(shared);
    more_ = more;
  }
  // The pairing that the bridge names back when the page gets `if_locked` instead of the answer.
  void set_undo_untaken(std::string pairing_id) { undo_untaken_ = std::move(pairing_id); }
  ~ScriptReplyRequest() override {
    if (!answered_) webkit_script_message_reply_return_error_message(reply_, "not answered");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
  }
  ScriptReplyRequest(const ScriptReplyRequest&) = delete;
  ScriptReplyRequest& operator=(const ScriptReplyRequest&) = delete;

  bool set_response(const quick::BridgeResponse& response) override {
    JSCValue* object = jsc_value_new_object(js_, nullptr, nullptr);
    if (object == nullptr) return false;
    set_property(object, "status", jsc_value_new_number(js_, response.status));
    set_property(object, "reason", text_value(js_, response.reason_phrase));
    set_property(object, "headers", text_value(js_, response.headers));
    // The body (a take's carries the secret) crosses masked, as byte values.
    secret::SecretBytes masked(response.body);
    JSCValue* body = shared_ && quick::mask_with_keystream(*shared_, "reply", masked.span())
                         ? bytes_value(js_, masked.span())
                         : nullptr;
    if (body == nullptr) {
      g_object_unref(object);
      return false;
    }
    set_property(object, "body", body);
    // No secret: what a lock leaves, for the bridge to give a page that locked since it asked.
    if (!response.if_locked.empty()) {
      JSCValue* if_locked = bytes_value(js_, response.if_locked);
      if (if_locked == nullptr) {
        g_object_unref(object);
        return false;
      }
      set_property(object, "ifLocked", if_locked);
    }
    if (!undo_untaken_.empty()) {
      set_property(object, "undoUntaken", text_value(js_, undo_untaken_));
    }
    // The bridge's next request can go without asking for a key first.
    if (more_) {
      if (JSCValue* next = issue_key(js_)) set_property(object, "next", next);
    }
    answer(object);
    return true;
  }
  // Answers a request for `count` keys; without an answer when the count is not one the bridge
  // asks for or the keys cannot be made.
  void answer_keys(double count) {
    JSCValue* keys = issue_keys(js_, count);
    if (keys == nullptr) return;
    JSCValue* object = jsc_value_new_object(js_, nullptr, nullptr);
    set_property(object, "keys", keys);
    answer(object);
  }
  // The request named a key that is gone: the bridge masks the body afresh with another.
  void answer_stale() {
    JSCValue* object = jsc_value_new_object(js_, nullptr, nullptr);
    set_property(object, "stale", jsc_value_new_boolean(js_, TRUE));
    answer(object);
  }
  // A message that wants no answer but its delivery.
  void answer_done() { answer(jsc_value_new_object(js_, nullptr, nullptr)); }
  // The page's fetch fails as a refused load does.
  void send_to_blank() override {
    if (answered_) return;
    webkit_script_message_reply_return_error_message(reply_, "refused");
    answered_ = true;
  }
  void complete() override {}

 private:
  void answer(JSCValue* object) {
    webkit_script_message_reply_return_value(reply_, object);
    g_object_unref(object);
    answered_ = true;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::optional<secret::SecretBytes> shared_;
  std::string undo_untaken_;
  bool more_ = false;
  bool answered_ = false;
};

// The body as the bridge masks it with the request's keystream. An oversized body arrives as its
// size alone. None when the body is missing or not bytes.
std::optional<secret::SecretBytes> body_property(JSCValue* object,
                                                 const secret::SecretBytes& shared) {
  if (jsc_value_object_has_property(object, "oversized")) {
    return secret::SecretBytes(quick::kMaxBodyBytes + 1);
  }
  // The bridge never sends more; the app reads no more than the gate needs.
  auto body = byte_array_property(object, "body", quick::kMaxBodyBytes + 1);
  if (!body || !quick::mask_with_keystream(shared, "request", body->span())) return std::nullopt;
  return body;
}

// A prox take's reply that hands out the vault key carries what a lock leaves, as a quick take's
// does: the page's own order decides which of the two it gets.
void answer_now(ScriptReplyRequest& request, const quick::EndpointReply& reply) {
  request.set_undo_untaken(reply.undo_untaken);
  quick::build_bridge_response(
      request, reply.status, reply.body.bytes(),
      {reinterpret_cast<const std::uint8_t*>(reply.if_locked.data()), reply.if_locked.size()});
}

// The origin of a request is the view's own: what the view shows now, never what the page says.
std::string shown_origin(WebKitWebView* view) {
  if (const char* shown = webkit_web_view_get_uri(view)) {
    if (auto parsed = url::parse(shown)) return parsed->origin();
  }
  return {};
}

gboolean on_endpoint_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  auto request = std::make_unique<ScriptReplyRequest>(reply, jsc_value_get_context(message));
  const auto* target =
      static_cast<const quick::EndpointTarget*>(g_object_get_data(G_OBJECT(view), kTargetKey));
  if (target == nullptr || !jsc_value_is_object(message)) return TRUE;
  if (jsc_value_object_has_property(message, "keys")) {
    request->answer_keys(number_property(message, "keys"));
    return TRUE;
  }
  // Only the bridge posts here, from the app's own script world: it names a confirmation's pairing
  // whose answer it withheld from a page that locked since it asked. The id is the pairing's own,
  // so nothing but that pairing, still in place, can be undone; the page may unpair anyway.
  if (jsc_value_object_has_property(message, "undoPairing")) {
    if (shown_origin(view) == target->vault_origin) {
      if (auto id = string_property(message, "undoPairing")) {
        prox_endpoint().undo_untaken_pairing(id->view());
      }
    }
    request->answer_done();
    return TRUE;
  }
  auto shared = agree_on_key(message);
  if (!shared) {
    if (shared.error() == quick::MaskKeyError::kGone) request->answer_stale();
    return TRUE;
  }
  const bool wants_more = true_property(message, "more");
  std::optional<secret::SecretString> uri = string_property(message, "uri");
  std::optional<secret::SecretString> method = string_property(message, "method");
  std::optional<secret::SecretBytes> body = body_property(message, *shared);
  request->set_shared(std::move(*shared), wants_more);
  if (!uri || !method || !body) {
    answer_now(*request, quick::failed_reply());
    return TRUE;
  }
  const std::string origin = shown_origin(view);
  auto outcome = quick::serve_desktop_endpoint(
      *target, {uri->view(), method->view(), origin, std::move(*body)}, prox_endpoint(),
      quick_context);
  if (auto* deferred = std::get_if<quick::Deferral>(&outcome)) {
    quick::run_on_lane(deferred_path(), deferred->lane, std::move(request),
                       std::move(deferred->body));
  } else {
    answer_now(*request, std::get<quick::EndpointReply>(outcome));
  }
  return TRUE;
}

}  // namespace

void install_desktop_endpoint(WebKitWebView* view, const url::Url& vault_url,
                              std::function<void(WebKitWebView*)> load) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::string origin = address::vault_origin(vault_url);
  g_object_set_data_full(G_OBJECT(view), kTargetKey,
                         new quick::EndpointTarget(quick::EndpointTarget::for_origin(origin)),
                         [](gpointer data) { delete static_cast<quick::EndpointTarget*>(data); });
  const std::string signal = std::string("script-message-with-reply-received::") + kEndpointHandler;
  g_signal_connect_object(content, signal.c_str(), G_CALLBACK(on_endpoint_message), view,
                          GConnectFlags(0));
  install_endpoint_scripts(content, vault_url, origin);
  // The vault loads only once the engine blocks the folder: without the block a request that
  // the shim does not serve would reach the network.
  load_once_blocked(view, std::move(load));
}

}  // namespace pelmoran::tray
