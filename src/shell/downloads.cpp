#include "shell/downloads.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "diag/diag.hpp"

namespace pelmoran::tray {
namespace {

constexpr auto kAbandoned = std::chrono::seconds(3600);

struct PendingDownload {
  WebKitDownload* download;  // a reference held
  std::chrono::steady_clock::time_point made;
};

std::map<std::uint64_t, PendingDownload> g_pending;  // main thread only
std::atomic<std::uint64_t> g_download_counter{1};
GWeakRef g_owner;  // the vault window, for the dialog
GWeakRef g_view;   // the vault view whose downloads are ours

void finish_download(std::uint64_t id, const std::optional<std::string>& path) {
  const auto found = g_pending.find(id);
  if (found == g_pending.end()) return;  // swept meanwhile
  WebKitDownload* download = found->second.download;
  g_pending.erase(found);
  if (path && std::filesystem::path(*path).is_absolute()) {
    webkit_download_set_allow_overwrite(download, TRUE);  // the dialog asked already
    webkit_download_set_destination(download, path->c_str());
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(download);
}

void sweep(std::chrono::steady_clock::time_point now) {
  for (auto it = g_pending.begin(); it != g_pending.end();) {
    const auto id = it->first;
    const bool old = now - it->second.made > kAbandoned;
    ++it;
    if (old) finish_download(id, std::nullopt);
  }
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = chosen;
      g_free(chosen);
    }
  }
  finish_download(id, path);
  g_object_unref(dialog);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  sweep(std::chrono::steady_clock::now());
  if (!g_pending.empty()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const std::uint64_t id = g_download_counter.fetch_add(1);
  g_pending.emplace(id, PendingDownload{WEBKIT_DOWNLOAD(g_object_ref(download)),
                                        std::chrono::steady_clock::now()});
  auto* owner = static_cast<GtkWindow*>(g_weak_ref_get(&g_owner));
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save as", owner, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  if (owner != nullptr) g_object_unref(owner);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (suggested != nullptr && *suggested != '\0') {
    gtk_file_chooser_set_current_name(chooser, std::filesystem::path(suggested).filename().c_str());
  }
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      folder != nullptr && g_file_test(folder, G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, folder);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response),
                   reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;  // the destination is set when the dialog answers
}

void on_failed(WebKitDownload*, GError* error, gpointer) {
  if (error != nullptr &&
      !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    diag::report("download failed", error->message);
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  auto* ours = static_cast<WebKitWebView*>(g_weak_ref_get(&g_view));
  const bool from_vault = ours != nullptr && webkit_download_get_web_view(download) == ours;
  if (ours != nullptr) g_object_unref(ours);
  // Nothing of the vault's context saves a file on its own: a download from anywhere but the
  // current vault view is cancelled.
  if (!from_vault) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
}

}  // namespace

void watch_downloads(GtkWindow* window, WebKitWebView* view) {
  g_weak_ref_set(&g_owner, window);
  g_weak_ref_set(&g_view, view);
  static bool connected = false;
  if (!connected) {
    connected = true;
    g_signal_connect(webkit_web_view_get_context(view), "download-started",
                     G_CALLBACK(on_download_started), nullptr);
  }
}

}  // namespace pelmoran::tray
