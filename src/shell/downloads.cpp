#include "shell/downloads.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "diag/diag.hpp"
#include "linux/fd.hpp"
#include "shell/download_names.hpp"
#include "shell/download_replace.hpp"

namespace pelmoran::tray {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAbandoned = std::chrono::seconds(3600);
constexpr std::string_view kFailed = "download failed";
constexpr std::string_view kNotSaved = "The download was not saved";
constexpr std::string_view kKeptNote =
    "The file that was already there under this name is unchanged.";
// WebKit writes a download to this sibling of the file it was given and renames it into place
// at the end; when the download fails or is cancelled, it removes both by name.
constexpr std::string_view kEngineTemporary = ".wkdownload";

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

// Whether a download may go to `path`: the error text, or none.
std::optional<std::string> refusal(const std::string& path) {
  int error = 0;
  switch (shell::save_step(entry_at(path, error))) {
    case shell::SaveStep::kWriteBeside:
      return std::nullopt;
    case shell::SaveStep::kRefuseFolder:
      return "cannot save " + path + ": a folder is in its place";
    case shell::SaveStep::kRefuseUnread:
      return "cannot save " + path + ": " + std::strerror(error);
  }
  return "cannot save " + path;
}

std::string folder_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// A name in the folder of `path` that neither the engine's file nor its temporary takes yet,
// for the engine to create exclusively; none when the folder cannot be looked into.
std::optional<std::string> fresh_beside(const std::string& path) {
  const std::string folder = folder_of(path);
  for (int tries = 0; tries < 16; ++tries) {
    char name[48];
    std::snprintf(name, sizeof name, "/.pelmoran-download-%08x%08x", g_random_int(),
                  g_random_int());
    const std::string fresh = folder + name;
    int error = 0;
    const auto here = entry_at(fresh, error);
    const auto temporary = entry_at(fresh + std::string(kEngineTemporary), error);
    if (here == shell::EntryKind::kUnreadable || temporary == shell::EntryKind::kUnreadable) break;
    if (here == shell::EntryKind::kAbsent && temporary == shell::EntryKind::kAbsent) return fresh;
  }
  return std::nullopt;
}

// The same name in the same folder, however the dialog spelled the folder.
std::string name_key(const std::string& path) {
  const std::filesystem::path p(path);
  char* folder = ::realpath(p.parent_path().c_str(), nullptr);
  std::string key = folder != nullptr ? std::string(folder) : p.parent_path().string();
  std::free(folder);
  return key + "/" + p.filename().string();
}

std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The finished file takes the chosen name by one rename in the folder the user chose, held
// open since the choice, whatever its path names by now (the user may have renamed it). It
// replaces what is there (a link itself, never what it points to) only now that the new file is
// complete and on disk. Runs off the main thread: flushing a large file takes seconds, which a
// lock or a suspend must never wait behind. The error text, or none.
std::optional<std::string> put_in_place(int folder, const std::string& written,
                                        const std::string& path) {
  // A folder removed meanwhile took the download with it: there is nothing left to point to.
  const auto failed = [&](int error) -> std::string {
    struct stat st {};
    if (::fstat(folder, &st) == 0 && st.st_nlink == 0) {
      return "cannot save " + path + ": its folder was removed, and the download with it";
    }
    return "cannot save " + path + ": " + std::generic_category().message(error) +
           "; the download is kept as " + written;
  };
  // A file whose flush failed may not hold what was written once the power goes: the user's
  // file keeps its place.
  const int file = ::openat(folder, name_of(written).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0 || ::fsync(file) != 0) {
    const int error = errno;
    if (file >= 0) ::close(file);
    return failed(error);
  }
  ::close(file);
  if (::renameat(folder, name_of(written).c_str(), folder, name_of(path).c_str()) != 0) {
    return failed(errno);
  }
  ::fsync(folder);
  return std::nullopt;
}

// The fresh file and the engine's temporary beside it, which are ours alone, in the folder
// chosen for them.
void remove_fresh(int folder, const std::string& written) {
  if (folder < 0 || written.empty()) return;
  for (const std::string& name :
       {name_of(written), name_of(written) + std::string(kEngineTemporary)}) {
    (void)::unlinkat(folder, name.c_str(), 0);
  }
}

// The exit's line for a download still taking its name at `path` from `written`. The thread
// may have renamed it after the wait gave up and before it said so: what the folder holds now
// is what is said.
std::string left_at_exit(const std::string& path, const std::string& written) {
  int error = 0;
  if (entry_at(written, error) != shell::EntryKind::kAbsent) {
    return path + ": the app quit before the download took this name; it is kept as " + written;
  }
  if (entry_at(path, error) == shell::EntryKind::kRegular) {
    return path + ": the download took this name as the app quit; the name may not be on disk yet";
  }
  return path + ": the app quit while the download took this name; neither it nor " + written +
         " is there";
}

// WebKit says "finished" also for a download whose connection ended before the length its
// answer announced: what came short of it, as the failure's text, or none. An encoded answer's
// length counts other bytes than those written, and one without a length says nothing.
std::optional<std::string> came_short(WebKitDownload* engine) {
  WebKitURIResponse* response = webkit_download_get_response(engine);
  if (response == nullptr) return std::nullopt;
  // WebKit hands its "unknown" (-1) through as the largest number, or 0 for a bad header.
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0 || announced > static_cast<guint64>(G_MAXINT64)) return std::nullopt;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* encoding =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (encoding != nullptr && g_ascii_strcasecmp(encoding, "identity") != 0) return std::nullopt;
  const guint64 received = webkit_download_get_received_data_length(engine);
  if (received >= announced) return std::nullopt;
  return "the connection ended after " + std::to_string(received) + " of " +
         std::to_string(announced) + " bytes";
}

// What the folder takes.
std::size_t name_room(const char* folder) {
  const long most = folder != nullptr ? ::pathconf(folder, _PC_NAME_MAX) : -1;
  return most > 0 ? static_cast<std::size_t>(most) : 255;
}

// Where the engine's message names our hidden file (a folder renamed under a running download has
// it fail to rename its temporary), what happened in the user's terms; its message otherwise.
std::string engine_words(int folder, const std::string& written, const std::string& path,
                         const std::string& message) {
  if (written.empty() || message.find(name_of(written)) == std::string::npos) return message;
  struct stat held {};
  struct stat named {};
  if (folder >= 0 && ::fstat(folder, &held) == 0) {
    if (held.st_nlink == 0) return "its folder was removed during the download";
    if (::stat(folder_of(path).c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      return "its folder was renamed or moved during the download";
    }
  }
  // The system's reason, after the engine's last colon, when it names nothing of ours.
  const auto colon = message.rfind(": ");
  const std::string reason = colon != std::string::npos ? message.substr(colon + 2) : "";
  if (reason.empty() || reason.find(name_of(written)) != std::string::npos) {
    return "the download could not be written into its folder";
  }
  return "the download could not be written into its folder: " + reason;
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

// Every download of the vault view from the engine's "download-started" to its end, in one
// table, one state each. The table holds a toggle reference on each download and no other: the
// engine's own reference is then the only other one, and its going is the one sign that WebKit
// gives of a network process that ended under a download (it drops the download without
// "failed" or "finished", and any later call on it crashes inside WebKit).
class VaultDownloads {
 public:
  static VaultDownloads& instance() {
    static auto* downloads = new VaultDownloads;  // signals hold it to the end of the process
    return *downloads;
  }

  void watch(GtkWindow* window, WebKitWebView* view, std::chrono::milliseconds stall_bound) {
    g_weak_ref_set(&owner_, window);
    g_weak_ref_set(&view_, view);
    if (std::exchange(stall_bound_, stall_bound) != stall_bound && stall_timer_ != 0) {
      g_source_remove(std::exchange(stall_timer_, 0));
      watch_for_stalls();
    }
    if (!connected_) {
      connected_ = true;
      g_signal_connect(webkit_web_view_get_context(view), "download-started",
                       G_CALLBACK(on_download_started), this);
    }
  }

  // A lock: every download that is not over yet is cancelled, its dialog closed.
  void cancel_all() {
    cancel_each([](const Download&) { return true; });
    refuse_replace_questions();
  }

  // The app's exit: no finish is cut off with the file under our hidden name. What is left.
  std::vector<std::string> await_finishing(std::chrono::milliseconds bound) {
    std::unique_lock lock(finishing_mutex_);
    finishing_ended_.wait_for(lock, bound, [this] { return finishing_.empty(); });
    std::vector<std::string> left;
    for (const auto& [id, names] : finishing_)
      left.push_back(left_at_exit(names.first, names.second));
    return left;
  }

 private:
  enum class State {
    kStarting,    // the answer's head has not come: not yet asked where to go
    kAsking,      // its save dialog is open
    kWriting,     // given a fresh name of ours, which the engine writes
    kCancelling,  // cancelled; the engine has not said "finished" yet
    kFinishing,   // complete: the engine let go of it, and it takes its name off the main thread
    kDropped,     // the engine let go of it without an end: no call into WebKit ever again
  };

  struct Download {
    WebKitDownload* engine = nullptr;  // the toggle reference
    State state = State::kStarting;
    Clock::time_point asked{};               // when its dialog opened
    GtkFileChooserNative* dialog = nullptr;  // while asking, a reference held
    std::string name;                        // the name proposed, to say which one failed
    std::optional<std::string> path;         // the file chosen for it, once writing
    std::string key;                         // the chosen name, however spelled
    std::string written;                     // the fresh name the engine writes
    io::Fd folder;                           // the chosen folder, once writing
    bool failed = false;                     // the engine said "failed"
    Clock::time_point last_data{};           // while writing: when data last came
  };

  using Table = std::map<std::uint64_t, Download>;

  Table::iterator find(WebKitDownload* engine) {
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->second.engine == engine) return it;
    }
    return table_.end();
  }

  bool someone_asking() const {
    for (const auto& [id, download] : table_) {
      if (download.state == State::kAsking) return true;
    }
    return false;
  }

  static gpointer id_data(std::uint64_t id) {
    return reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id));
  }

  // --- the engine's events

  static void on_download_started(WebKitWebContext*, WebKitDownload* engine, gpointer data) {
    auto& self = *static_cast<VaultDownloads*>(data);
    auto* ours = static_cast<WebKitWebView*>(g_weak_ref_get(&self.view_));
    const bool from_vault = ours != nullptr && webkit_download_get_web_view(engine) == ours;
    if (ours != nullptr) g_object_unref(ours);
    // Nothing of the vault's context saves a file on its own: a download from anywhere but the
    // current vault view is cancelled.
    if (!from_vault) {
      webkit_download_cancel(engine);
      return;
    }
    const std::uint64_t id = self.counter_.fetch_add(1);
    self.table_[id].engine = engine;
    g_object_add_toggle_ref(G_OBJECT(engine), on_toggle, data);
    g_signal_connect(engine, "decide-destination", G_CALLBACK(on_decide_destination), data);
    g_signal_connect(engine, "failed", G_CALLBACK(on_failed), data);
    g_signal_connect(engine, "finished", G_CALLBACK(on_finished), data);
    g_signal_connect(engine, "received-data", G_CALLBACK(on_received_data), data);
  }

  static void on_received_data(WebKitDownload* engine, guint64, gpointer data) {
    auto& self = *static_cast<VaultDownloads*>(data);
    const auto it = self.find(engine);
    if (it != self.table_.end()) it->second.last_data = Clock::now();
  }

  // A download that gets no data for the bound (a server or proxy that keeps the connection and
  // sends nothing more) would hold its name for good: it is ended and said, which frees the name
  // for the same export asked again. The user's file keeps its place all along.
  static gboolean on_stall_check(gpointer data) {
    auto& self = *static_cast<VaultDownloads*>(data);
    const auto now = Clock::now();
    std::vector<std::uint64_t> stalled;
    bool writing = false;
    for (const auto& [id, download] : self.table_) {
      if (download.state != State::kWriting) continue;
      writing = true;
      if (now - download.last_data >= self.stall_bound_) stalled.push_back(id);
    }
    for (const std::uint64_t id : stalled) {
      const auto it = self.table_.find(id);
      if (it == self.table_.end() || it->second.state != State::kWriting) continue;
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(self.stall_bound_).count();
      self.say_failed(it->second, *it->second.path + ": no data came for " +
                                      std::to_string(seconds) +
                                      " seconds, so the download was stopped");
      self.cancel(id, it->second);
    }
    if (writing) return G_SOURCE_CONTINUE;
    self.stall_timer_ = 0;
    return G_SOURCE_REMOVE;
  }

  void watch_for_stalls() {
    if (stall_timer_ != 0) return;
    // A quarter of the bound: a stall is said at most a quarter late.
    const auto every = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(stall_bound_).count() / 4);
    stall_timer_ = g_timeout_add(static_cast<guint>(every), on_stall_check, this);
  }

  static gboolean on_decide_destination(WebKitDownload* engine, const char* suggested,
                                        gpointer data) {
    auto& self = *static_cast<VaultDownloads*>(data);
    const auto it = self.find(engine);
    // A cancelled download is never asked (the engine checks first); there is nothing to
    // answer, and no dialog opens after a lock.
    if (it == self.table_.end() || it->second.state != State::kStarting) return TRUE;
    self.sweep(Clock::now());
    if (self.someone_asking()) {
      self.cancel(it->first, it->second);  // one download waits for the user at a time
      return TRUE;
    }
    self.ask(it->first, it->second, suggested != nullptr ? suggested : "");
    return TRUE;  // the destination is set when the dialog answers
  }

  static void on_failed(WebKitDownload* engine, GError* error, gpointer data) {
    auto& self = *static_cast<VaultDownloads*>(data);
    const auto it = self.find(engine);
    if (it != self.table_.end()) it->second.failed = true;
    if (error == nullptr ||
        g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
      return;
    }
    if (it == self.table_.end()) {
      diag::report(kFailed, std::string("a download: ") + error->message);
      return;
    }
    const Download& download = it->second;
    self.say_failed(download, self.which(download) + ": " +
                                  engine_words(download.folder.get(), download.written,
                                               download.path.value_or(""), error->message));
  }

  // The end of every download that the engine ends ("failed" comes before it too). The engine
  // removed its files of one that failed or was cancelled; one that finished takes its name.
  static void on_finished(WebKitDownload* engine, gpointer data) {
    auto& self = *static_cast<VaultDownloads*>(data);
    const auto it = self.find(engine);
    if (it == self.table_.end()) return;
    Download& download = it->second;
    std::optional<std::string> short_by;
    if (download.state == State::kWriting && !download.failed && download.path) {
      short_by = came_short(engine);
    }
    if (short_by) self.say_failed(download, *download.path + ": " + *short_by);
    const bool complete =
        download.state == State::kWriting && !download.failed && download.path && !short_by;
    if (!complete) {
      // A cancel that crossed the engine's finish, or a download that came short, leaves the
      // fresh file: ours alone, it goes.
      remove_fresh(download.folder.get(), download.written);
    }
    self.close_dialog(it->first, it->second);
    g_signal_handlers_disconnect_by_data(engine, data);
    // The engine still holds its own reference here: this one goes without a toggle.
    g_object_remove_toggle_ref(G_OBJECT(engine), on_toggle, data);
    if (!complete) {
      self.table_.erase(it);
      return;
    }
    // The entry stays until the file has its name, so that no second download is given that
    // name meanwhile; nothing of WebKit's is touched again.
    download.engine = nullptr;
    download.state = State::kFinishing;
    self.finish(it->first, download);
  }

  struct Finishing {
    std::uint64_t id;
    int folder;
    std::string written;
    std::string path;
    std::optional<std::string> error;
  };

  // A lock during it changes nothing: the file is complete, and the user's file gives way to it.
  void finish(std::uint64_t id, Download& download) {
    auto* work = new Finishing{id, download.folder.get(), download.written, *download.path, {}};
    GTask* task = g_task_new(nullptr, nullptr, on_finish_done, nullptr);
    g_task_set_task_data(task, work, [](gpointer data) { delete static_cast<Finishing*>(data); });
    {
      const std::lock_guard lock(finishing_mutex_);
      finishing_[id] = {*download.path, download.written};
    }
    g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
      auto& finishing = *static_cast<Finishing*>(data);
      finishing.error = put_in_place(finishing.folder, finishing.written, finishing.path);
      // Said here: after the app's last loop no reply reaches the main thread.
      if (finishing.error) diag::report(kFailed, *finishing.error);
      auto& self = instance();
      const std::lock_guard lock(self.finishing_mutex_);
      self.finishing_.erase(finishing.id);
      self.finishing_ended_.notify_all();
    });
    g_object_unref(task);
  }

  // Back on the main thread, once the file has its name or could not take it.
  static void on_finish_done(GObject*, GAsyncResult* result, gpointer) {
    auto& self = instance();
    const auto& work = *static_cast<Finishing*>(g_task_get_task_data(G_TASK(result)));
    // The download ended well in the user's eyes: a name it could not take is said where they
    // look.
    if (work.error) self.tell_in_window(*work.error + kept_note(work.path));
    // The folder closes with the entry, after the thread that used it is done.
    self.table_.erase(work.id);
  }

  // Only ours is left: the engine let go. After "finished" there is no toggle reference any
  // more, so this is a download that the engine dropped without an end.
  static void on_toggle(gpointer data, GObject* object, gboolean is_last_ref) {
    if (!is_last_ref) return;
    auto& self = *static_cast<VaultDownloads*>(data);
    const auto it = self.find(WEBKIT_DOWNLOAD(object));
    if (it != self.table_.end() && it->second.state != State::kDropped) {
      self.drop(it->first, it->second);
    }
  }

  // --- what the app does to a download

  void ask(std::uint64_t id, Download& download, const char* suggested) {
    auto* owner = static_cast<GtkWindow*>(g_weak_ref_get(&owner_));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Save as", owner, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    if (owner != nullptr) g_object_unref(owner);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (folder != nullptr && !g_file_test(folder, G_FILE_TEST_IS_DIR)) folder = nullptr;
    const std::string name = shell::proposed_download_name(suggested, name_room(folder));
    download.name = name;
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    if (folder != nullptr) gtk_file_chooser_set_current_folder(chooser, folder);
    download.state = State::kAsking;
    download.asked = Clock::now();
    download.dialog = dialog;
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), id_data(id));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& self = instance();
    const auto it =
        self.table_.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data)));
    // Its dialog is closed (and this handler gone) whenever a download stops asking.
    if (it == self.table_.end() || it->second.dialog != GTK_FILE_CHOOSER_NATIVE(dialog)) return;
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = chosen;
        g_free(chosen);
      }
    }
    it->second.dialog = nullptr;
    self.answer(it->first, it->second, path);
    g_object_unref(dialog);
  }

  // The user's choice: none, or a file that cannot be made, cancels the download.
  void answer(std::uint64_t id, Download& download, const std::optional<std::string>& path) {
    if (!path || !std::filesystem::path(*path).is_absolute()) {
      cancel(id, download);
      return;
    }
    // The engine writes a fresh name of ours, created exclusively so that it cannot be led
    // through a link, and removes it by name when the download fails: it never touches the
    // chosen name, which stays the user's until the download finished. One download at a time
    // saves to a name, so that neither's end undoes the other's.
    const std::string key = name_key(*path);
    std::optional<std::string> refused = refusal(*path);
    if (!refused && someone_saving_to(key)) {
      refused = "cannot save " + *path + ": another download is saving to it";
    }
    io::Fd folder;
    if (!refused) {
      folder = io::Fd(::open(folder_of(*path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!folder) refused = "cannot save " + *path + ": " + std::strerror(errno);
    }
    std::optional<std::string> fresh;
    if (!refused) {
      fresh = fresh_beside(*path);
      if (!fresh) refused = "cannot save " + *path + ": its folder cannot be written";
    }
    if (refused) {
      diag::report(kFailed, *refused);
      tell_in_window(*refused);
      cancel(id, download);
      return;
    }
    download.state = State::kWriting;
    download.path = path;
    download.key = key;
    download.written = *fresh;
    download.folder = std::move(folder);
    download.last_data = Clock::now();
    watch_for_stalls();
    webkit_download_set_allow_overwrite(download.engine, FALSE);
    webkit_download_set_destination(download.engine, fresh->c_str());
  }

  bool someone_saving_to(const std::string& key) const {
    for (const auto& [id, download] : table_) {
      if ((download.state == State::kWriting || download.state == State::kFinishing) &&
          download.key == key) {
        return true;
      }
    }
    return false;
  }

  // The save dialog closed on the user's choice, so a choice refused is said in the window too:
  // the line on stderr reaches no one who just clicked "Save".
  void tell_in_window(const std::string& refused) {
    auto* owner = static_cast<GtkWindow*>(g_weak_ref_get(&owner_));
    GtkWidget* notice =
        gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                               GTK_BUTTONS_CLOSE, "%s", kNotSaved.data());
    if (owner != nullptr) g_object_unref(owner);
    gtk_window_set_title(GTK_WINDOW(notice), kNotSaved.data());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice), "%s", refused.c_str());
    g_signal_connect(notice, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(notice);
  }

  // A download that ended without its file in place, at any step after the user's choice or
  // before it: said on stderr and in the window, whose save dialog the user saw close (or open
  // and vanish), so that an old file under the name is not taken for the new one.
  void say_failed(const Download& download, const std::string& said) {
    diag::report(kFailed, said);
    tell_in_window(download.path ? said + kept_note(*download.path) : said);
  }

  // What the user's file at `path` is now, when it is there: the one from before.
  static std::string kept_note(const std::string& path) {
    int error = 0;
    if (entry_at(path, error) != shell::EntryKind::kRegular) return "";
    return "\n" + std::string(kKeptNote);
  }

  // The file a download's line names: the one chosen, else the one proposed.
  static std::string which(const Download& download) {
    if (download.path) return *download.path;
    return download.name.empty() ? std::string("a download") : download.name;
  }

  void cancel(std::uint64_t id, Download& download) {
    switch (download.state) {
      case State::kStarting:
      case State::kAsking:
      case State::kWriting:
        close_dialog(id, download);
        download.state = State::kCancelling;
        // The engine removes the file and its temporary when it cancels a running download.
        webkit_download_cancel(download.engine);
        return;
      case State::kCancelling:
      case State::kFinishing:
      case State::kDropped:
        return;
    }
  }

  // Its network process ended: WebKit forgot the download, and any call on it would crash.
  // The fresh file and its temporary are the engine's own (it created them exclusively), left
  // as they were; they go, and the chosen name keeps what it had. The object stays ours,
  // untouched, to the end of the process: its last reference would have WebKit answer a
  // destination question on a connection that is gone.
  void drop(std::uint64_t id, Download& download) {
    close_dialog(id, download);
    g_signal_handlers_disconnect_by_data(download.engine, this);
    // Cancelled (by the user or a lock) before WebKit said so: nothing the user expects was
    // lost, and a notice would open over a locked window.
    const bool cancelled = download.state == State::kCancelling;
    download.state = State::kDropped;
    std::string said = which(download) + ": the network process ended";
    if (download.folder && !download.written.empty()) {
      for (const std::string& file :
           {download.written, download.written + std::string(kEngineTemporary)}) {
        if (::unlinkat(download.folder.get(), name_of(file).c_str(), 0) != 0 && errno != ENOENT) {
          said += "; cannot remove " + file + ": " + std::strerror(errno);
        }
      }
    }
    download.folder.reset();
    if (cancelled) {
      diag::report(kFailed, said);
    } else {
      say_failed(download, said);
    }
  }

  void close_dialog(std::uint64_t id, Download& download) {
    GtkFileChooserNative* dialog = std::exchange(download.dialog, nullptr);
    if (dialog == nullptr) return;
    g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_dialog_response),
                                         id_data(id));
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    g_idle_add_full(G_PRIORITY_DEFAULT, destroy_dialog, dialog, nullptr);
  }

  // A dialog left open for over an hour gives way to a new download.
  void sweep(Clock::time_point now) {
    cancel_each([now](const Download& download) {
      return download.state == State::kAsking && now - download.asked > kAbandoned;
    });
  }

  // By id: a cancel may end a download, and take it out of the table, before it returns.
  template <typename Which>
  void cancel_each(Which which) {
    std::vector<std::uint64_t> chosen;
    for (const auto& [id, download] : table_) {
      if (which(download)) chosen.push_back(id);
    }
    for (const std::uint64_t id : chosen) {
      if (const auto it = table_.find(id); it != table_.end()) cancel(id, it->second);
    }
  }

  Table table_;  // main thread only
  // Finishes whose thread has not ended, which the app's exit waits for.
  std::mutex finishing_mutex_;
  std::condition_variable finishing_ended_;
  std::map<std::uint64_t, std::pair<std::string, std::string>> finishing_;  // path, written
  std::atomic<std::uint64_t> counter_{1};
  std::chrono::milliseconds stall_bound_{kDownloadStallBound};
  guint stall_timer_ = 0;  // while a download is writing
  GWeakRef owner_{};       // the vault window, for the dialog
  GWeakRef view_{};        // the vault view whose downloads are ours
  bool connected_ = false;
};

}  // namespace

void watch_downloads(GtkWindow* window, WebKitWebView* view,
                     std::chrono::milliseconds stall_bound) {
  VaultDownloads::instance().watch(window, view, stall_bound);
}

void cancel_vault_downloads() { VaultDownloads::instance().cancel_all(); }

std::vector<std::string> await_finishing_downloads(std::chrono::milliseconds bound) {
  return VaultDownloads::instance().await_finishing(bound);
}

}  // namespace pelmoran::tray
