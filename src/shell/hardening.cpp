#include "shell/hardening.hpp"

#include <glib.h>

#include <array>
#include <string>

#include "address/address.hpp"
#include "diag/diag.hpp"
#include "quick/endpoint.hpp"
#include "shell/app_navigation_hook.hpp"
#include "shell/downloads.hpp"
#include "shell/endpoint.hpp"
#include "shell/failed_load.hpp"
#include "shell/identity.hpp"
#include "shell/links.hpp"
#include "shell/vault_window_handle.hpp"

namespace pelmoran::tray {
namespace {

struct Guarded {
  url::Url vault_url;
  std::string app_url;
};

std::optional<url::Url> parse_uri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  auto parsed = url::parse(uri);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const char* action_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

// The endpoint's folder is never loaded, in the window, in a frame or by the system's browser;
// the engine blocks it too.
bool in_endpoint_folder(const url::Url& target) {
  return std::string_view(target.pathname()).starts_with(quick::kEndpointFolder);
}

// A file that the vault page built itself and saves through an anchor with a download
// attribute: a blob: of the vault's own origin, or a data: URL.
bool page_made_file(const Guarded& guarded, const url::Url& target) {
  return target.scheme == "data" ||
         (target.scheme == "blob" && target.origin() == guarded.vault_url.origin());
}

// Nothing opens a second view; what is not blocked goes to the system.
void hand_new_window_on(const Guarded& guarded, const char* uri) {
  const auto target = parse_uri(uri);
  if (!target || in_endpoint_folder(*target)) return;
  if (address::classify_navigation(guarded.vault_url, *target) !=
      address::NavigationVerdict::kBlock) {
    open_external_link(uri);
  }
}

// The navigation and frame guard. WebKit asks the same question for the top frame and for
// frames and does not say which; both guards agree on what may load, so one answers for both.
// Only what the user asked for is handed to the system, so a frame's own load is just dropped.
gboolean navigation_guard(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto& guarded = *static_cast<Guarded*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A page-made file whose navigation carried no download attribute loads as a document:
    // here is where it stops, before anything of it shows.
    WebKitURIRequest* request =
        webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    const auto target =
        parse_uri(request != nullptr ? webkit_uri_request_get_uri(request) : nullptr);
    // Whatever is not plainly web content is stopped too; a download the page made with the
    // attribute never reaches this check, so it is not stopped here.
    if (!target || page_made_file(guarded, *target) ||
        (target->scheme != "http" && target->scheme != "https")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // Nothing loads in the vault view before the engine blocks the endpoint's folder: a reload
  // asked for meanwhile (a lock at start-up) must not run the page without it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !desktop_endpoint_ready(view)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = action_uri(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    hand_new_window_on(guarded, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const auto target = parse_uri(uri);
  if (!target) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (in_endpoint_folder(*target)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Our page's button: loaded afresh by the watch of the view's loads, past WebKit's cache.
  if (take_way_back(view, action)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (target->href() == guarded.app_url) app_navigation_started();
  // The page's exports and attachments: WebKit makes a download of a navigation that carries
  // the anchor's download attribute once it is let go on, and tells no one beforehand whether
  // it does; one that does not is stopped at its response above. The download then follows
  // every rule of the others (the save dialog, no write through a link, a lock cancels it).
  if (page_made_file(guarded, *target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  switch (address::classify_navigation(guarded.vault_url, *target)) {
    case address::NavigationVerdict::kAllow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case address::NavigationVerdict::kOpenExternally:
      if (webkit_navigation_action_is_user_gesture(action) ||
          webkit_navigation_action_get_navigation_type(action) ==
              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
        open_external_link(uri);
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case address::NavigationVerdict::kBlock:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open() reaches here without a policy decision.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  hand_new_window_on(*static_cast<Guarded*>(data), action_uri(action));
  return nullptr;
}

// Every certificate error fails the load, with no prompt and no way past it (the errors policy
// lets nothing through). Left unhandled, the failure goes on to load-failed, which shows why and
// tries again; handled here, the load would just finish, an empty window taken for a loaded one.
gboolean certificate_guard(WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags,
                           gpointer) {
  return FALSE;
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Keeps editing items; drops every item that navigates, opens, downloads or inspects.
gboolean filter_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                             WebKitHitTestResult*, gpointer) {
  static constexpr std::array kDropped = {
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
      WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
  };
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    const auto action = webkit_context_menu_item_get_stock_action(item);
    for (const auto dropped : kDropped) {
      if (action == dropped) webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return FALSE;
}

// A handler id of 0 means the signal was not connected.
bool connected(gulong id, const char* label) {
  if (id == 0) diag::report(label, "the handler could not be connected");
  return id != 0;
}

}  // namespace

std::string user_agent_with_token(std::string_view current) {
  if (current.find(kUserAgentMarker) != std::string_view::npos) return std::string(current);
  return std::string(current) + ' ' + kUserAgentMarker + std::string(shell::kVersion);
}

bool harden_vault_webview(GtkWindow* window, WebKitWebView* view, const url::Url& vault_url) {
  auto* guarded = new Guarded{vault_url, address::app_url(vault_url).href()};
  // Step 1: the certificate guard. The context's policy already fails every TLS error.
  bool secure = connected(
      g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(certificate_guard), nullptr),
      "certificate guard");
  // Step 2: the navigation guard, for top-level loads, frames and new windows.
  secure = connected(g_signal_connect_data(
                         view, "decide-policy", G_CALLBACK(navigation_guard), guarded,
                         [](gpointer data, GClosure*) { delete static_cast<Guarded*>(data); },
                         GConnectFlags(0)),
                     "navigation guard") &&
           connected(g_signal_connect(view, "create", G_CALLBACK(on_create), guarded),
                     "navigation guard") &&
           secure;
  // Every permission a page asks for is refused without a prompt; without this guard WebKit
  // would decide alone.
  secure =
      connected(g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr),
                "permission guard") &&
      secure;
  // Step 3: downloads go through our save dialog, one at a time.
  watch_downloads(window, view);
  // Step 4: the window handle for the prompts that must come to the front with it.
  set_vault_window_handle(window);
  // Step 5, the desktop endpoint, is installed by the caller (shell/endpoint.cpp): the vault
  // loads only once its block is in force.
  // Steps 6 to 11: settings. The engine has no status bar, password store or autofill to turn
  // off, and binds no browser keys of its own (the inspector's need developer extras): what is
  // left of the browser is its context menu, whose items would navigate, open, download or
  // inspect past the guards.
  secure =
      connected(g_signal_connect(view, "context-menu", G_CALLBACK(filter_context_menu), nullptr),
                "context menu") &&
      secure;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (settings == nullptr) {
    diag::report("settings", "the view has no settings");
  } else {
    const char* current = webkit_settings_get_user_agent(settings);
    webkit_settings_set_user_agent(
        settings, user_agent_with_token(current != nullptr ? current : "").c_str());
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  }
  return secure;
}

}  // namespace pelmoran::tray
