#include "shell/endpoint.hpp"

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "address/address.hpp"
#include "prox_page/awaited_takes.hpp"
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
constexpr char kTakesKey[] = "pelmoran-endpoint-takes";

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

// The view's confirmations whose answer the page has not yet been seen to take.
prox_page::AwaitedTakes* awaited_takes(WebKitWebView* view) {
  return static_cast<prox_page::AwaitedTakes*>(g_object_get_data(G_OBJECT(view), kTakesKey));
}

// The bound of one wait for the bridge's word, holding the view weakly: a view gone meanwhile
// undid its pairings as it went.
struct TakeBound {
  GWeakRef view;
  std::uint64_t token;
};

void free_take_bound(gpointer data) {
  auto* bound = static_cast<TakeBound*>(data);
  g_weak_ref_clear(&bound->view);
  delete bound;
}

gboolean on_take_bound(gpointer data) {
  auto* bound = static_cast<TakeBound*>(data);
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&bound->view))) {
    if (auto* takes = awaited_takes(view)) takes->expire(bound->token);
    g_object_unref(view);
  }
  return G_SOURCE_REMOVE;
}

// A confirmation's answer that paired is about to leave: the pairing stays only once the bridge
// says the page's fetch has it.
void await_take(WebKitWebView* view, const std::string& pairing_id) {
  auto* takes = awaited_takes(view);
  if (takes == nullptr || pairing_id.empty()) return;
  auto* bound = new TakeBound{{}, takes->await(pairing_id)};
  g_weak_ref_init(&bound->view, view);
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, prox_page::kTakeBoundSecs, on_take_bound, bound,
                             free_take_bound);
}

// The document that the answers left for is replaced, or its web process ended: no bridge is left
// to hand them over.
void on_page_gone(WebKitWebView* view) {
  if (auto* takes = awaited_takes(view)) takes->page_gone();
}

void on_endpoint_page_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Committed, not started: until a load commits, the document that asked still runs and may yet
  // hand its answer over.
  if (event == WEBKIT_LOAD_COMMITTED) on_page_gone(view);
}

void on_endpoint_page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  on_page_gone(view);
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
        if (auto* takes = awaited_takes(view)) takes->withheld(id->view());
        prox_endpoint().undo_untaken_pairing(id->view());
      }
    }
    request->answer_done();
    return TRUE;
  }
  // Only the bridge posts here too: the page's fetch resolved with the confirmation's answer that
  // named this pairing, which therefore stays. From another origin it counts for nothing, and the
  // bound undoes the pairing.
  if (jsc_value_object_has_property(message, "tookPairing")) {
    if (shown_origin(view) == target->vault_origin) {
      if (auto id = string_property(message, "tookPairing")) {
        if (auto* takes = awaited_takes(view)) (void)takes->taken(id->view());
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
    const auto& served = std::get<quick::EndpointReply>(outcome);
    // Awaited before it leaves, so that the bridge's word can never come first.
    await_take(view, served.undo_untaken);
    answer_now(*request, served);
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
  // Destroyed with the view, undoing what is still awaited.
  g_object_set_data_full(G_OBJECT(view), kTakesKey,
                         new prox_page::AwaitedTakes([](const std::string& id) {
                           prox_endpoint().undo_untaken_pairing(id);
                         }),
                         [](gpointer data) { delete static_cast<prox_page::AwaitedTakes*>(data); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_endpoint_page_load), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_endpoint_page_ended), nullptr);
  install_endpoint_scripts(content, vault_url, origin);
  // The vault loads only once the engine blocks the folder: without the block a request that
  // the shim does not serve would reach the network.
  load_once_blocked(view, std::move(load));
}

}  // namespace pelmoran::tray
