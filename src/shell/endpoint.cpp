#include "shell/endpoint.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "address/address.hpp"
#include "crypto/primitives.hpp"
#include "diag/diag.hpp"
#include "linux/folders.hpp"
#include "prox_page/handler.hpp"
#include "quick/block_rule.hpp"
#include "quick/bridge.hpp"
#include "quick/deferred.hpp"
#include "quick/endpoint.hpp"
#include "quick/masked_exchange.hpp"
#include "secret/zeroing_allocator.hpp"
#include "services/services.hpp"
#include "shell/main_loop.hpp"
#include "thread/thread.hpp"

namespace pelmoran::tray {
namespace {

constexpr char kHandlerName[] = "pelmoranEndpoint";
// The bridge's own script world: the page, and every frame of another origin, cannot reach the
// message handler that lives there.
constexpr char kBridgeWorld[] = "pelmoran-endpoint";
constexpr char kTargetKey[] = "pelmoran-endpoint-target";
constexpr char kFilterId[] = "pelmoran-endpoint-block";
constexpr char kReadyKey[] = "pelmoran-endpoint-ready";
constexpr char kStepLabel[] = "PIN store";

// --- the rules and scripts ------------------------------------------------------------------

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

// --- the process-wide parts -----------------------------------------------------------------

quick::QuickContext quick_context() { return services::quick_unlock().quick_context(); }

// Every prox op: "starting" until Phone nearby is up, then its answer.
quick::ProxEndpoint& prox_endpoint() {
  static prox_page::RoutedProxOps ops(services::phone_nearby().prox_ops_endpoint());
  return ops;
}

const quick::DeferredPath& deferred_path() {
  static quick::PendingRequests pending;  // main thread only
  static const quick::DeferredPath path{
      pending,
      [](std::function<void()> work) { return post(std::move(work)); },
      [](std::move_only_function<void()> body) {
        auto started = thread::start({thread::kHello}, std::move(body));
        if (!started) return false;
        started->detach();
        return true;
      },
      quick_context,
  };
  return path;
}

// --- byte values in the app's own script engine ---------------------------------------------

// Bytes cross between the page and the app as arrays of byte values: WebKit hands a typed array
// over as a plain object. These functions of the app's engine copy the values between such an
// array and a typed array over a buffer of ours.
constexpr char kTakeBytes[] = R"JS((function (array, bytes) {
  for (let i = 0; i < array.length; ++i) {
    const value = array[i];
    if (typeof value !== "number" || value !== (value & 255)) return false;
    bytes[i] = value;
  }
  return true;
}))JS";
constexpr char kGiveBytes[] = R"JS((function (bytes) {
  const array = new Array(bytes.length);
  for (let i = 0; i < bytes.length; ++i) array[i] = bytes[i];
  return array;
}))JS";

// Calls one of those functions, made once per context; none when it threw.
JSCValue* call_engine(JSCContext* js, const char* source, JSCValue* argument,
                      JSCValue* second = nullptr) {
  auto* function = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(js), source));
  if (function == nullptr) {
    function = jsc_context_evaluate(js, source, -1);
    if (function == nullptr || !jsc_value_is_function(function)) {
      if (function != nullptr) g_object_unref(function);
      jsc_context_clear_exception(js);
      return nullptr;
    }
    g_object_set_data_full(G_OBJECT(js), source, function, g_object_unref);
  }
  JSCValue* result = second != nullptr
                         ? jsc_value_function_call(function, JSC_TYPE_VALUE, argument,
                                                   JSC_TYPE_VALUE, second, G_TYPE_NONE)
                         : jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
  if (jsc_context_get_exception(js) != nullptr) {
    jsc_context_clear_exception(js);
    if (result != nullptr) g_object_unref(result);
    return nullptr;
  }
  return result;
}

// A typed array over `size` bytes at `data`, which stay the caller's.
JSCValue* byte_view(JSCContext* js, std::uint8_t* data, std::size_t size) {
  JSCValue* buffer = jsc_value_new_array_buffer(js, data, size, nullptr, nullptr);
  JSCValue* view = jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, 0, -1);
  g_object_unref(buffer);
  return view;
}

// --- the masked exchange --------------------------------------------------------------------

// The bridge works out a request's keystreams before the request comes, so a request costs no
// crypto call of the engine's; no tag is needed, since no one but WebKit carries the bytes.

// The most keys one request for them gets.
constexpr int kMaxBatch = 64;

// Main thread only.
quick::MaskKeys& mask_keys() {
  static quick::MaskKeys keys;
  return keys;
}

// A number property; NaN when it is missing or not a number.
double number_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value == nullptr) return std::nan("");
  const double number = jsc_value_is_number(value) ? jsc_value_to_double(value) : std::nan("");
  g_object_unref(value);
  return number;
}

// --- one request ----------------------------------------------------------------------------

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
    set(object, "status", jsc_value_new_number(js_, response.status));
    set(object, "reason", text(response.reason_phrase));
    set(object, "headers", text(response.headers));
    // The body (a take's carries the secret) crosses masked, as byte values.
    secret::SecretBytes masked(response.body);
    JSCValue* body = shared_ && quick::mask_with_keystream(*shared_, "reply", masked.span())
                         ? bytes_value(masked.span())
                         : nullptr;
    if (body == nullptr) {
      g_object_unref(object);
      return false;
    }
    set(object, "body", body);
    // The bridge's next request can go without asking for a key first.
    if (more_) {
      if (JSCValue* next = issued_key()) set(object, "next", next);
    }
    webkit_script_message_reply_return_value(reply_, object);
    g_object_unref(object);
    answered_ = true;
    return true;
  }
  // Answers a request for keys with `count` fresh ones.
  void answer_keys(guint count) {
    JSCValue* keys = jsc_value_new_array(js_, G_TYPE_NONE);
    if (keys == nullptr) return;
    for (guint i = 0; i < count; ++i) {
      JSCValue* key = issued_key();
      if (key == nullptr) {
        g_object_unref(keys);
        return;
      }
      jsc_value_object_set_property_at_index(keys, i, key);
      g_object_unref(key);
    }
    JSCValue* object = jsc_value_new_object(js_, nullptr, nullptr);
    set(object, "keys", keys);
    webkit_script_message_reply_return_value(reply_, object);
    g_object_unref(object);
    answered_ = true;
  }
  // The request named a key that is gone: the bridge masks the body afresh with another.
  void answer_stale() {
    JSCValue* object = jsc_value_new_object(js_, nullptr, nullptr);
    set(object, "stale", jsc_value_new_boolean(js_, TRUE));
    webkit_script_message_reply_return_value(reply_, object);
    g_object_unref(object);
    answered_ = true;
  }
  // The page's fetch fails as a refused load does.
  void send_to_blank() override {
    if (answered_) return;
    webkit_script_message_reply_return_error_message(reply_, "refused");
    answered_ = true;
  }
  void complete() override {}

 private:
  JSCValue* text(std::string_view value) {
    GBytes* bytes = g_bytes_new(value.data(), value.size());
    JSCValue* made = jsc_value_new_string_from_bytes(js_, bytes);
    g_bytes_unref(bytes);
    return made;
  }
  // A fresh key as {id, key}; none when it cannot be made.
  JSCValue* issued_key() {
    const auto issued = mask_keys().issue();
    JSCValue* key = issued ? bytes_value(issued->public_key) : nullptr;
    if (key == nullptr) return nullptr;
    JSCValue* object = jsc_value_new_object(js_, nullptr, nullptr);
    set(object, "id", jsc_value_new_number(js_, issued->id));
    set(object, "key", key);
    return object;
  }
  // An array of byte values (no secret: public keys and masked bytes).
  JSCValue* bytes_value(std::span<const std::uint8_t> data) {
    secret::SecretBytes copy(data);
    JSCValue* view = byte_view(js_, copy.data(), copy.size());
    JSCValue* made = call_engine(js_, kGiveBytes, view);
    g_object_unref(view);
    return made;
  }
  static void set(JSCValue* object, const char* name, JSCValue* value) {
    jsc_value_object_set_property(object, name, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::optional<secret::SecretBytes> shared_;
  bool more_ = false;
  bool answered_ = false;
};

// A string property as UTF-8 in a wiping buffer, NUL characters included; none when it is
// missing or not a string.
std::optional<secret::SecretString> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value == nullptr) return std::nullopt;
  std::optional<secret::SecretString> out;
  if (jsc_value_is_string(value)) {
    if (GBytes* text = jsc_value_to_string_as_bytes(value)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(text, &size));
      out.emplace(data != nullptr ? data : "", data != nullptr ? size : 0);
      // The engine made this copy for us alone; it may hold the unlock secret.
      if (data != nullptr) secret::wipe(const_cast<char*>(data), size);
      g_bytes_unref(text);
    }
  }
  g_object_unref(value);
  return out;
}

// An array of byte values, copied into a wiping buffer of ours. None when the
// property is missing, longer than `limit` or not such an array.
std::optional<secret::SecretBytes> byte_array_property(JSCValue* object, const char* name,
                                                       std::size_t limit) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value == nullptr) return std::nullopt;
  std::optional<secret::SecretBytes> out;
  if (jsc_value_is_array(value)) {
    JSCContext* js = jsc_value_get_context(value);
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double count = jsc_value_to_double(length);
    g_object_unref(length);
    if (count >= 0 && count <= static_cast<double>(limit)) {
      out.emplace(static_cast<std::size_t>(count));
    }
    if (out && !out->empty()) {
      JSCValue* view = byte_view(js, out->data(), out->size());
      JSCValue* valid = call_engine(js, kTakeBytes, value, view);
      if (valid == nullptr || !jsc_value_to_boolean(valid)) out.reset();
      if (valid != nullptr) g_object_unref(valid);
      g_object_unref(view);
    }
  }
  g_object_unref(value);
  return out;
}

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

void answer_now(ScriptReplyRequest& request, const quick::EndpointReply& reply) {
  quick::build_bridge_response(request, reply.status, reply.body.bytes());
}

gboolean on_endpoint_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  auto request = std::make_unique<ScriptReplyRequest>(reply, jsc_value_get_context(message));
  const auto* target =
      static_cast<const quick::EndpointTarget*>(g_object_get_data(G_OBJECT(view), kTargetKey));
  if (target == nullptr || !jsc_value_is_object(message)) return TRUE;
  if (jsc_value_object_has_property(message, "keys")) {
    const double count = number_property(message, "keys");
    if (count >= 1 && count <= kMaxBatch && count == std::floor(count)) {
      request->answer_keys(static_cast<guint>(count));
    }
    return TRUE;
  }
  const auto peer = byte_array_property(message, "key", crypto::kX25519KeySize);
  auto shared = mask_keys().agree(number_property(message, "keyId"),
                                  peer ? peer->span() : std::span<const std::uint8_t>{});
  if (!shared) {
    if (shared.error() == quick::MaskKeyError::kGone) request->answer_stale();
    return TRUE;
  }
  JSCValue* more = jsc_value_object_get_property(message, "more");
  const bool wants_more =
      more != nullptr && jsc_value_is_boolean(more) && jsc_value_to_boolean(more);
  if (more != nullptr) g_object_unref(more);
  std::optional<secret::SecretString> uri = string_property(message, "uri");
  std::optional<secret::SecretString> method = string_property(message, "method");
  std::optional<secret::SecretBytes> body = body_property(message, *shared);
  request->set_shared(std::move(*shared), wants_more);
  if (!uri || !method || !body) {
    answer_now(*request, quick::failed_reply());
    return TRUE;
  }
  // The origin is the view's own: what the view shows now, never what the page says.
  std::string origin;
  if (const char* shown = webkit_web_view_get_uri(view)) {
    if (auto parsed = url::parse(shown)) origin = parsed->origin();
  }
  auto outcome = quick::serve_desktop_endpoint(
      *target, {uri->view(), method->view(), origin, std::move(*body)}, prox_endpoint(),
      quick_context);
  if (auto* deferred = std::get_if<quick::HelloDeferral>(&outcome)) {
    quick::defer_hello_request(deferred_path(), std::move(request), std::move(deferred->body));
  } else {
    answer_now(*request, std::get<quick::EndpointReply>(outcome));
  }
  return TRUE;
}

// --- the engine's block ---------------------------------------------------------------------

struct Install {
  GWeakRef view;
  std::function<void(WebKitWebView*)> load;
};

// Where the engine keeps the compiled block.
const std::string& filter_folder() {
  static const std::string path = [] {
    if (const auto folder = folders::local_data_folder()) {
      return (*folder / "webview-filters").string();
    }
    char* made = g_dir_make_tmp("pelmoran-filters-XXXXXX", nullptr);
    std::string temporary = made != nullptr ? made : "";
    g_free(made);
    return temporary;
  }();
  return path;
}

// A store whose compile failed is dropped: the engine does not make its folder again, so the
// next try needs a new one.
WebKitUserContentFilterStore*& store_slot() {
  static WebKitUserContentFilterStore* store = nullptr;
  return store;
}

WebKitUserContentFilterStore* filter_store() {
  auto& store = store_slot();
  if (store == nullptr) store = webkit_user_content_filter_store_new(filter_folder().c_str());
  return store;
}

// The block compiled once per start, while the vault view is built; the views that asked for it
// meanwhile wait (main thread only). A failed compilation is tried again by the next view.
struct Block {
  bool compiling = false;
  WebKitUserContentFilter* filter = nullptr;
  std::vector<std::unique_ptr<Install>> waiting;
};

Block& block() {
  static Block state;
  return state;
}

void put_in_force(Install& install, WebKitUserContentFilter* filter) {
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&install.view));
  g_weak_ref_clear(&install.view);
  if (view == nullptr) return;
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view), filter);
  g_object_set_data(G_OBJECT(view), kReadyKey, GINT_TO_POINTER(1));
  install.load(view);
  g_object_unref(view);
}

// The views waiting for a block that could not be made never load.
void give_up_waiting() {
  auto waiting = std::move(block().waiting);
  block().waiting.clear();
  for (auto& install : waiting) g_weak_ref_clear(&install->view);
}

void on_filter_saved(GObject* store, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  auto& state = block();
  state.compiling = false;
  if (filter == nullptr) {
    // The engine's own message names neither the block nor the folder that failed.
    diag::report(kStepLabel, "cannot compile the endpoint's block into " + filter_folder() + ": " +
                                 (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    g_clear_object(&store_slot());
    give_up_waiting();
    return;
  }
  state.filter = filter;
  auto waiting = std::move(state.waiting);
  state.waiting.clear();
  for (auto& install : waiting) put_in_force(*install, filter);
}

}  // namespace

std::optional<std::string> endpoint_block_rules() {
  const auto patterns = quick::folder_block_patterns(quick::kEndpointFolder);
  if (patterns.empty()) return std::nullopt;
  // No resource type is named, so every rule holds for every load: documents, frames, images,
  // scripts, fetches, workers, redirects and the rest.
  std::string rules = "[";
  for (const auto& pattern : patterns) {
    if (rules.size() > 1) rules += ',';
    rules += R"({"trigger":{"url-filter":")";
    for (const char c : pattern) {
      if (c == '\\' || c == '"') rules += '\\';
      rules += c;
    }
    rules += R"("},"action":{"type":"block"}})";
  }
  return rules + "]";
}

std::string endpoint_shim_script(std::string_view vault_origin) {
  return "(() => {\n\"use strict\";\nconst origin = " + js_string(vault_origin) + ";\n" + R"JS(
if (location.origin !== origin) return;
const folder = origin + "/app/__desktop/";
const nativeFetch = window.fetch;
const NativeRequest = window.Request;
const NativeResponse = window.Response;
const NativeHeaders = window.Headers;
const NativeURL = window.URL;
const NativeUint8Array = window.Uint8Array;
const NativeEvent = window.CustomEvent;
const dispatch = EventTarget.prototype.dispatchEvent;
const listen = EventTarget.prototype.addEventListener;
const parse = JSON.parse;
const stringify = JSON.stringify;
const fromCharCode = String.fromCharCode;
const waiting = new Map();
let next = 0;
listen.call(document, "pelmoran-endpoint-reply", (event) => {
  let reply;
  try { reply = parse(event.detail); } catch (e) { return; }
  const pending = reply && waiting.get(reply.id);
  if (!pending) return;
  waiting.delete(reply.id);
  if (!reply.ok) { pending.reject(new TypeError("Load failed")); return; }
  const headers = new NativeHeaders();
  for (const line of String(reply.headers).split("\r\n")) {
    const colon = line.indexOf(": ");
    if (colon > 0) headers.append(line.slice(0, colon), line.slice(colon + 2));
  }
  pending.resolve(new NativeResponse(new NativeUint8Array(reply.body),
      {status: reply.status, statusText: reply.reason, headers}));
});
window.fetch = function fetch(input, init) {
  // The address is read without touching the body: a request that goes on to the network
  // keeps its body unread.
  let url;
  try {
    url = input instanceof NativeRequest ? input.url : new NativeURL(String(input), document.baseURI).href;
  } catch (e) {
    return nativeFetch.apply(this, arguments);
  }
  if (!url.startsWith(folder)) return nativeFetch.apply(this, arguments);
  let request;
  try { request = new NativeRequest(input, init); } catch (e) { return Promise.reject(e); }
  return request.arrayBuffer().then((buffer) => new Promise((resolve, reject) => {
    const bytes = new NativeUint8Array(buffer, 0, Math.min(buffer.byteLength, 4097));
    let body = "";
    for (let i = 0; i < bytes.length; i += 1024) {
      body += fromCharCode.apply(null, bytes.subarray(i, i + 1024));
    }
    const id = ++next;
    waiting.set(id, {resolve, reject});
    dispatch.call(document, new NativeEvent("pelmoran-endpoint-request",
        {detail: stringify({id, uri: request.url, method: request.method, body})}));
  }));
};
})();
)JS";
}

std::string endpoint_bridge_script(std::string_view vault_origin) {
  return "(() => {\n\"use strict\";\nconst origin = " + js_string(vault_origin) + ";\n" +
         "const handler = window.webkit.messageHandlers." + kHandlerName + ";\n" +
         "const endpoint = origin + " + js_string(quick::kEndpointPath) + ";\n" +
         "const maxBody = " + std::to_string(quick::kMaxBodyBytes) + ";\n" +
         "const maxBatch = " + std::to_string(kMaxBatch) + ";\n" + R"JS(
if (location.origin !== origin) return;
const answer = (detail) => document.dispatchEvent(
    new CustomEvent("pelmoran-endpoint-reply", {detail: JSON.stringify(detail)}));
// Only what the gate could take crosses to the app. A URI or method longer than any it takes
// crosses as its first extra character, which the gate refuses alike; an oversized body crosses
// as its size alone, and a body that is not bytes as nothing. Bytes cross masked, as numbers:
// WebKit leaves unwiped copies of what crosses in the app's script engine.
const cut = (value, valid) => value.length > valid.length ? value.slice(0, valid.length + 1) : value;
const bytes = (text) => {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) {
    const code = text.charCodeAt(i);
    if (code > 0xFF) { out.fill(0); return null; }
    out[i] = code;
  }
  return out;
};
const numbers = (buffer) => Array.from(new Uint8Array(buffer));
// The bridge has one X25519 key pair; the app hands out single-use public keys ahead of time
// (a few on request, then one with each answer). Each request's body crosses masked both ways
// with keystreams derived from one of them, worked out before the request comes.
const subtle = crypto.subtle;
// WebKit's X25519 key generation now and then fails or never settles (about one call in a
// hundred or so): such a generation is abandoned for a fresh one.
const within = (promise, ms) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error("timed out")), ms);
  promise.then((value) => { clearTimeout(timer); resolve(value); },
               (error) => { clearTimeout(timer); reject(error); });
});
const keyPair = async () => {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await within(subtle.generateKey({name: "X25519"}, false, ["deriveBits"]), 250);
    } catch (e) {
      if (attempt === 8) throw e;
    }
  }
};
let own = null;
const ownKey = () => {
  if (own === null) {
    own = keyPair().then(async (pair) =>
        ({privateKey: pair.privateKey, key: numbers(await subtle.exportKey("raw", pair.publicKey))}));
    own.catch(() => { own = null; });
  }
  return own;
};
// A keystream: HKDF-SHA-256 blocks of the longest length it gives, numbered in the label.
const block = )JS" +
         std::to_string(crypto::kHkdfMaxOutput) + R"JS(;
const label = new TextEncoder();
const stream = async (ikm, name, length) => {
  const out = new Uint8Array(length);
  for (let i = 0; i * block < length; ++i) {
    const bits = await subtle.deriveBits({name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0),
                                          info: label.encode(name + " " + i)},
                                         ikm, Math.min(block, length - i * block) * 8);
    out.set(new Uint8Array(bits), i * block);
    new Uint8Array(bits).fill(0);
  }
  return out;
};
// Most bodies are short: that much of each keystream is worked out ahead, the rest when needed.
const ready = 1024;
const prepare = async (issued) => {
  const mine = await ownKey();
  const peer = await subtle.importKey("raw", new Uint8Array(issued.key), {name: "X25519"}, false, []);
  const bits = await subtle.deriveBits({name: "X25519", public: peer}, mine.privateKey, 256);
  const ikm = await subtle.importKey("raw", bits, "HKDF", false, ["deriveBits"]);
  new Uint8Array(bits).fill(0);
  const [request, reply] = await Promise.all([stream(ikm, "request", ready),
                                              stream(ikm, "reply", ready)]);
  return {id: issued.id, own: mine.key, ikm, request, reply};
};
const pad = (keys, name, length) =>
    length > keys[name].length ? stream(keys.ikm, name, length) : keys[name];
// Every key the app issued is kept until used: the app keeps few spare ones alive.
const spare = [];
const maxSpare = 8;
const keep = (issued) => {
  const prepared = prepare(issued);
  prepared.catch(() => {});
  spare.push(prepared);
};
// One request for keys at a time, for as many requests as wait for one.
let waiting = 0;
let refilling = null;
const refill = () => refilling ??= handler.postMessage({keys: Math.min(maxBatch, Math.max(4, waiting))})
    .then((reply) => reply.keys.forEach(keep)).finally(() => { refilling = null; });
const masked = (data, pad) => {
  const out = new Array(data.length);
  for (let i = 0; i < data.length; ++i) out[i] = data[i] ^ pad[i];
  return out;
};
// A key that failed to be prepared, or that the app no longer holds, is given up for the next.
const tries = 4;
const exchange = async (message, plain) => {
  try {
    for (let attempt = 1; ; ++attempt) {
      let keys;
      ++waiting;
      try {
        while (spare.length === 0) await refill();
        keys = await spare.shift();
      } catch (e) {
        if (attempt === tries) throw e;
        continue;
      } finally {
        --waiting;
      }
      try {
        message.keyId = keys.id;
        message.key = keys.own;
        message.more = spare.length < maxSpare;
        if (plain !== null) {
          const stream = await pad(keys, "request", plain.length);
          message.body = masked(plain, stream);
          stream.fill(0);
        }
        const reply = await handler.postMessage(message);
        if (reply.stale === true && attempt < tries) continue;
        if (reply.next) keep(reply.next);
        const stream = await pad(keys, "reply", reply.body.length);
        const body = masked(reply.body, stream);
        stream.fill(0);
        return {status: reply.status, reason: reply.reason, headers: reply.headers, body};
      } finally {
        keys.request.fill(0);
        keys.reply.fill(0);
      }
    }
  } finally {
    if (plain !== null) plain.fill(0);
  }
};

document.addEventListener("pelmoran-endpoint-request", (event) => {
  let request;
  try { request = JSON.parse(event.detail); } catch (e) { return; }
  if (typeof request !== "object" || request === null) return;
  const id = request.id;
  const message = {uri: cut(String(request.uri), endpoint), method: cut(String(request.method), "POST")};
  const body = String(request.body);
  let plain = null;
  if (body.length > maxBody) message.oversized = true; else plain = bytes(body);
  // Whatever else fails to settle, the page's fetch still fails in good time.
  within(exchange(message, plain), 10000).then(
      (reply) => answer({id, ok: true, status: reply.status, reason: reply.reason,
                         headers: reply.headers, body: reply.body}),
      () => answer({id, ok: false}));
});
})();
)JS";
}

bool desktop_endpoint_ready(WebKitWebView* view) {
  return g_object_get_data(G_OBJECT(view), kReadyKey) != nullptr;
}

bool load_in_vault_view(WebKitWebView* view, const std::string& uri) {
  if (!desktop_endpoint_ready(view)) return false;
  webkit_web_view_load_uri(view, uri.c_str());
  return true;
}

void install_desktop_endpoint(WebKitWebView* view, const url::Url& vault_url,
                              std::function<void(WebKitWebView*)> load) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::string origin = address::vault_origin(vault_url);
  g_object_set_data_full(G_OBJECT(view), kTargetKey,
                         new quick::EndpointTarget(quick::EndpointTarget::for_origin(origin)),
                         [](gpointer data) { delete static_cast<quick::EndpointTarget*>(data); });

  // The allow-list takes the host only (a pattern with a port never matches); each script checks
  // the whole origin itself.
  const std::string pattern = vault_url.scheme + "://" + vault_url.hostname() + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string shim = endpoint_shim_script(origin);
  const std::string bridge = endpoint_bridge_script(origin);
  WebKitUserScript* page_script =
      webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* world_script = webkit_user_script_new_for_world(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, page_script);
  webkit_user_content_manager_add_script(content, world_script);
  webkit_user_script_unref(page_script);
  webkit_user_script_unref(world_script);

  const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect_object(content, signal.c_str(), G_CALLBACK(on_endpoint_message), view,
                          GConnectFlags(0));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                              kBridgeWorld)) {
    diag::report(kStepLabel, "the message handler could not be registered");
  }

  // The vault loads only once the engine blocks the folder: without the block a request that
  // the shim does not serve would reach the network.
  auto install = std::make_unique<Install>(Install{{}, std::move(load)});
  g_weak_ref_init(&install->view, view);
  auto& state = block();
  if (state.filter != nullptr) {
    put_in_force(*install, state.filter);
    return;
  }
  state.waiting.push_back(std::move(install));
  prepare_endpoint_block();
}

void prepare_endpoint_block() {
  auto& state = block();
  if (state.filter != nullptr || state.compiling) return;
  const auto rules = endpoint_block_rules();
  if (!rules) {
    diag::report(kStepLabel, "cannot build the endpoint's block: ICU lists no case mappings");
    give_up_waiting();
    return;
  }
  state.compiling = true;
  GBytes* source = g_bytes_new(rules->data(), rules->size());
  webkit_user_content_filter_store_save(filter_store(), kFilterId, source, nullptr, on_filter_saved,
                                        nullptr);
  g_bytes_unref(source);
}

}  // namespace pelmoran::tray
