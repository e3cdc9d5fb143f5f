// The floor that the tray application's start-up and memory are measured against: one GtkWindow
// with one sandboxed WebKitWebView on the same GTK and WebKitGTK generation as the app, keeping
// its web data in a folder of its own, loading the address it is given, and nothing else.
//
// Usage: bare_view URL
// Web data lives in $XDG_DATA_HOME/pelmoran-bare-view (default ~/.local/share/...); delete that
// folder for a fresh profile.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_view URL\n");
    return 2;
  }
  const std::string url = argv[1];
  gtk_init(&argc, &argv);

  const std::string base = std::string(g_get_user_data_dir()) + "/pelmoran-bare-view";
  const std::string data = base + "/webview";
  const std::string cache = base + "/webview-cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(context, TRUE);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
