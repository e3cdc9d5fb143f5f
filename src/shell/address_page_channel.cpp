/*
 * Answers the setup page's "pelmoran" script messages. Each message is decoded against the view's
 * URI and whether the view sits in the setup window. A rejected decode is answered at once with
 * its error text. A decoded address goes to set_vault_address, and its completion callback
 * finishes the reply through answer.
 */
#include "shell/address_page_channel.hpp"

#include <optional>
#include <string>

#include "shell/set_vault_address.hpp"
#include "shell/set_vault_address_worker.hpp"
#include "shell/windows.hpp"

namespace pelmoran::tray {
namespace {

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

// Finishes the reply with the error text, or with a JavaScript null on success, then drops the two
// references taken in on_setup_command; it must run exactly once per pending reply.
void answer(PendingReply pending, const std::optional<std::string>& error) {
  if (error) {
    webkit_script_message_reply_return_error_message(pending.reply, error->c_str());
  } else {
    JSCValue* null = jsc_value_new_null(pending.js);
    webkit_script_message_reply_return_value(pending.reply, null);
    g_object_unref(null);
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.js);
}

// The vault view has no handler at all; this one also checks the page its view shows.
gboolean on_setup_command(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  const char* uri = webkit_web_view_get_uri(view);
  GtkWindow* setup = find_window(kSetupLabel);
  // False when no setup window exists or this view's toplevel is some other window; decode_command
  // decides with it.
  const bool in_setup =
      setup != nullptr && gtk_widget_get_toplevel(GTK_WIDGET(view)) == GTK_WIDGET(setup);
  char* text = jsc_value_to_json(message, 0);
  const auto address =
      shell::decode_command(uri != nullptr ? uri : "", in_setup, text != nullptr ? text : "");
  g_free(text);
  if (!address) {
    webkit_script_message_reply_return_error_message(reply, address.error().c_str());
    return TRUE;
  }
  // The reply outlives this handler, so it and its context are referenced; the callback's copy of
  // pending carries both to answer.
  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  set_vault_address(*address,
                    [pending](const std::optional<std::string>& error) { answer(pending, error); });
  return TRUE;
}

}  // namespace

void connect_setup_commands(WebKitUserContentManager* content, GtkWidget* view) {
  g_signal_connect_object(content, "script-message-with-reply-received::pelmoran",
                          G_CALLBACK(on_setup_command), view, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pelmoran",
                                                                         nullptr);
}

}  // namespace pelmoran::tray
