#include "shell/downloads.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "diag/diag.hpp"
#include "shell/download_names.hpp"

namespace pelmoran::tray {
namespace {

constexpr auto kAbandoned = std::chrono::seconds(3600);
constexpr std::string_view kFailed = "download failed";
// WebKit writes a download to this sibling of its file and renames it into place at the end.
constexpr std::string_view kEngineTemporary = ".wkdownload";

struct PendingDownload {
  WebKitDownload* download;  // a reference held
  std::chrono::steady_clock::time_point made;
};

std::map<std::uint64_t, PendingDownload> g_pending;        // main thread only
std::map<std::uint64_t, GtkFileChooserNative*> g_dialogs;  // open ones, a reference held
std::map<WebKitDownload*, std::uint64_t> g_running;        // given a file; a reference held
// Started but not yet asked where to go (the answer's head has not come): a lock meanwhile
// cancels them, or their dialog would open after it. A reference held.
std::set<WebKitDownload*> g_starting;
std::atomic<std::uint64_t> g_download_counter{1};
GWeakRef g_owner;  // the vault window, for the dialog
GWeakRef g_view;   // the vault view whose downloads are ours

shell::EntryKind entry_at(const std::string& path, int& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = errno;
    return errno == ENOENT ? shell::EntryKind::kAbsent : shell::EntryKind::kUnreadable;
  }
  if (S_ISREG(st.st_mode)) return shell::EntryKind::kRegular;
  if (S_ISLNK(st.st_mode)) return shell::EntryKind::kSymlink;
  if (S_ISDIR(st.st_mode)) return shell::EntryKind::kDirectory;
  return shell::EntryKind::kOther;
}

// Clears `path` for a file that the engine then creates exclusively: what is there is removed
// itself (a link, not what it points to), never written through. The error text, or none.
std::optional<std::string> clear_entry(const std::string& path) {
  int error = 0;
  switch (shell::save_step(entry_at(path, error))) {
    case shell::SaveStep::kCreate:
      return std::nullopt;
    case shell::SaveStep::kRefuseFolder:
      return "cannot save " + path + ": a folder is in its place";
    case shell::SaveStep::kRefuseUnread:
      return "cannot save " + path + ": " + std::strerror(error);
    case shell::SaveStep::kRemoveFirst:
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
      return "cannot replace " + path + ": " + std::strerror(errno);
  }
  return "cannot save " + path;
}

// Lets go of a download that was given a file; false when it is not held.
bool release_running(WebKitDownload* download) {
  if (g_running.erase(download) == 0) return false;
  g_signal_handlers_disconnect_matched(download, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       &g_running);
  return true;
}

void on_running_ended(WebKitDownload* download, gpointer) {
  if (release_running(download)) g_object_unref(download);
}

void on_running_failed(WebKitDownload* download, GError*, gpointer data) {
  on_running_ended(download, data);
}

void finish_download(std::uint64_t id, const std::optional<std::string>& path) {
  const auto found = g_pending.find(id);
  if (found == g_pending.end()) return;  // swept meanwhile
  WebKitDownload* download = found->second.download;
  g_pending.erase(found);
  if (!path || !std::filesystem::path(*path).is_absolute()) {
    webkit_download_cancel(download);
    g_object_unref(download);
    return;
  }
  // The dialog asked before replacing; the engine never overwrites, so that it creates the file
  // exclusively and cannot be led through a link put in place after this check.
  std::optional<std::string> refused = clear_entry(*path);
  if (!refused) refused = clear_entry(*path + std::string(kEngineTemporary));
  if (refused) {
    diag::report(kFailed, *refused);
    webkit_download_cancel(download);
    g_object_unref(download);
    return;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  g_running.emplace(download, id);  // the reference moves here
  g_signal_connect(download, "finished", G_CALLBACK(on_running_ended), &g_running);
  g_signal_connect(download, "failed", G_CALLBACK(on_running_failed), &g_running);
  webkit_download_set_destination(download, path->c_str());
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
  g_dialogs.erase(id);
  finish_download(id, path);
  g_object_unref(dialog);
}

// What the folder takes, less the engine's temporary suffix, which must fit beside the name.
std::size_t name_room(const char* folder) {
  long most = folder != nullptr ? ::pathconf(folder, _PC_NAME_MAX) : -1;
  if (most <= 0) most = 255;
  const auto room = static_cast<std::size_t>(most);
  return room > kEngineTemporary.size() ? room - kEngineTemporary.size() : 1;
}

// Lets go of a download that has not been asked where to go; false when it is not held.
bool release_starting(WebKitDownload* download) {
  if (g_starting.erase(download) == 0) return false;
  g_signal_handlers_disconnect_matched(download, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       &g_starting);
  g_object_unref(download);
  return true;
}

void on_starting_ended(WebKitDownload* download, gpointer) { release_starting(download); }

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  if (!release_starting(download)) {
    // Cancelled by a lock before its answer came: no dialog opens for it.
    webkit_download_cancel(download);
    return TRUE;
  }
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
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder != nullptr && !g_file_test(folder, G_FILE_TEST_IS_DIR)) folder = nullptr;
  const std::string name =
      shell::proposed_download_name(suggested != nullptr ? suggested : "", name_room(folder));
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  if (folder != nullptr) gtk_file_chooser_set_current_folder(chooser, folder);
  g_dialogs.emplace(id, dialog);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response),
                   reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;  // the destination is set when the dialog answers
}

void on_failed(WebKitDownload*, GError* error, gpointer) {
  if (error != nullptr &&
      !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    diag::report(kFailed, error->message);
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
  g_starting.insert(WEBKIT_DOWNLOAD(g_object_ref(download)));
  g_signal_connect(download, "finished", G_CALLBACK(on_starting_ended), &g_starting);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
}

// The dialog's "Replace?" question runs a loop of its own and destroys itself after it: it is
// answered "no" here, never destroyed, and its dialog (its parent) goes only once the loop has
// ended, from an idle of the outer loop.
void refuse_replace_questions() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (!GTK_IS_MESSAGE_DIALOG(it->data)) continue;
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(it->data));
    if (parent != nullptr && GTK_IS_FILE_CHOOSER_DIALOG(parent)) {
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(windows);
}

gboolean destroy_dialog(gpointer dialog) {
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
  g_object_unref(dialog);
  return G_SOURCE_REMOVE;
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

void cancel_vault_downloads() {
  while (!g_starting.empty()) {
    WebKitDownload* download = WEBKIT_DOWNLOAD(g_object_ref(*g_starting.begin()));
    release_starting(download);
    webkit_download_cancel(download);
    g_object_unref(download);
  }
  for (auto& [id, dialog] : std::exchange(g_dialogs, {})) {
    g_signal_handlers_disconnect_by_func(
        dialog, reinterpret_cast<gpointer>(on_dialog_response),
        reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)));
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    g_idle_add_full(G_PRIORITY_DEFAULT, destroy_dialog, dialog, nullptr);
  }
  refuse_replace_questions();
  while (!g_pending.empty()) finish_download(g_pending.begin()->first, std::nullopt);
  // The engine removes the file and its temporary when it cancels a running download.
  while (!g_running.empty()) {
    WebKitDownload* download = g_running.begin()->first;
    release_running(download);
    webkit_download_cancel(download);
    g_object_unref(download);
  }
}

}  // namespace pelmoran::tray
