// Downloads of the vault view on a real WebKitGTK view under a private Xvfb, from a server on
// loopback, answered through the save dialog that the module opens.
#include "shell/downloads.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/endpoint.hpp"
#include "shell/hardening.hpp"
#include "support/helper_processes.hpp"
#include "support/planted_files.hpp"
#include "support/private_display.hpp"
#include "support/temp_folder.hpp"

// Holds the flush of a finished download, as a slow disk does for a large one: the app's own
// fsync of a file of ours (a hidden ".pelmoran-download-" name), or of `folder` when it is set,
// waits here while a row holds it.
// Every other fsync, and one on the main thread (which would hang the row), passes at once.
namespace held_flush {
std::mutex mutex;
std::condition_variable changed;
bool holding = false;
int waiting = 0;       // flushes held now
bool on_main = false;  // one was asked for on the main thread
int failing = 0;       // the error a flush of ours fails with, as a full or failing disk's
// A folder whose flush (the one after the rename) is held instead of the file's.
std::string folder;

bool ours(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string_view path(target, static_cast<std::size_t>(n));
  std::string held;
  {
    const std::lock_guard lock(mutex);
    held = folder;
  }
  if (!held.empty()) return path == held;
  return path.find("/.pelmoran-download-") != std::string_view::npos;
}
}  // namespace held_flush

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  if (held_flush::ours(fd)) {
    std::unique_lock lock(held_flush::mutex);
    if (::gettid() == ::getpid()) {
      held_flush::on_main = true;
    } else if (held_flush::holding) {
      ++held_flush::waiting;
      held_flush::changed.notify_all();
      held_flush::changed.wait_for(lock, std::chrono::seconds(60),
                                   [] { return !held_flush::holding; });
      --held_flush::waiting;
    }
    if (held_flush::failing != 0) {
      errno = held_flush::failing;
      return -1;
    }
  }
  return real(fd);
}

namespace pelmoran::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::spin_until;

constexpr std::string_view kBody = R"({"items":["exported"]})";
constexpr std::string_view kNotSaved = "The download was not saved\n";
constexpr std::string_view kKept =
    "\nThe file that was already there under this name is unchanged.";

testing::TempFolder& home() {
  static testing::TempFolder folder("pelmoran-downloads");
  return folder;
}

fs::path downloads() { return home() / "Downloads"; }

// Set before GLib first reads them: it keeps what it saw first.
[[maybe_unused]] const bool kHome = [] {
  fs::create_directories(downloads());
  fs::create_directories(home() / "config");
  std::ofstream(home() / "config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << downloads().string() << "\"\n";
  ::setenv("HOME", home().path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
  // No session bus: the dialog's file look-ups stay local instead of waiting for one.
  ::setenv("GIO_USE_VFS", "local", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home() / "no-bus").string()).c_str(), 1);
  return true;
}();

[[maybe_unused]] const auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay);

// An HTTP server on loopback: /NAME answers an attachment of kBody named by the table,
// /slow/NAME sends half of a larger body, then the rest once released, /drop/NAME sends the
// same half and drops the connection once released, /chunked/NAME sends kBody in chunks with no
// length, and /late/NAME sends nothing until released.
class AttachmentServer {
 public:
  AttachmentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(address.sin_port);
    accepter_ = std::thread([this] { accept_all(); });
  }

  ~AttachmentServer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    for (auto& t : connections_) t.join();
  }

  // The attachment /`key` is sent with this file name (as the header's quoted string).
  void name(const std::string& key, const std::string& file_name) {
    std::lock_guard lock(mutex_);
    names_[key] = file_name;
  }

  std::string url(const std::string& key) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + key;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Answers that come from now on wait for the next release.
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { answer(fd); });
    }
  }

  void answer(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string path = request.substr(0, request.find("\r\n"));
    path = path.substr(path.find(' ') + 2);
    path = path.substr(0, path.find(' '));
    const bool drop = path.starts_with("drop/");
    const bool slow = drop || path.starts_with("slow/");
    const bool late = path.starts_with("late/");
    const bool chunked = path.starts_with("chunked/");
    if (late) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 60s, [this] { return released_; });
    }
    std::string file_name;
    {
      std::lock_guard lock(mutex_);
      const auto found =
          names_.find(slow || late || chunked ? path.substr(path.find('/') + 1) : path);
      file_name = found != names_.end() ? found->second : path;
    }
    const std::string body = slow ? std::string(4 << 20, 'x') : std::string(kBody);
    if (chunked) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx", body.size());
      send_all(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"" +
                   file_name + "\"\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                   size + "\r\n" + body + "\r\n0\r\n\r\n");
      ::close(fd);
      return;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"" +
        file_name + "\"\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    send_all(fd, head);
    if (slow) {
      send_all(fd, body.substr(0, body.size() / 2));
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 60s, [this] { return released_; });
      lock.unlock();
      if (!drop) send_all(fd, body.substr(body.size() / 2));
    } else {
      send_all(fd, body);
    }
    ::close(fd);
  }

  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> names_;
  bool released_ = false;
};

// The shown top-level window of `type`, if any.
GtkWidget* shown(GType type) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_WIDGET(it->data);
  }
  g_list_free(windows);
  return found;
}

// The save dialog that the module opened, when one shows.
GtkFileChooser* open_dialog() {
  GtkWidget* dialog = shown(GTK_TYPE_FILE_CHOOSER_DIALOG);
  return dialog != nullptr ? GTK_FILE_CHOOSER(dialog) : nullptr;
}

// What the window's notice of a refused choice says, once one shows; it is then closed.
std::string take_notice() {
  GtkWidget* notice = nullptr;
  if (!spin_until([&] { return (notice = shown(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }, 10s)) {
    return "";
  }
  gchar* primary = nullptr;
  gchar* secondary = nullptr;
  g_object_get(notice, "text", &primary, "secondary-text", &secondary, nullptr);
  std::string said = std::string(primary != nullptr ? primary : "") + "\n" +
                     (secondary != nullptr ? secondary : "");
  g_free(primary);
  g_free(secondary);
  gtk_dialog_response(GTK_DIALOG(notice), GTK_RESPONSE_CLOSE);
  return said;
}

// WebKit signals "finished" after "failed" too.
struct Outcome {
  bool finished = false;
  bool failed = false;
  bool cancelled = false;
  std::string error;
};

void on_finished(WebKitDownload*, gpointer data) { static_cast<Outcome*>(data)->finished = true; }
void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* outcome = static_cast<Outcome*>(data);
  outcome->failed = true;
  outcome->cancelled =
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
  outcome->error = error != nullptr ? error->message : "";
}

// Lets the loop run for a while.
void turn(std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5'000);
  }
}

// Only the module's own lines: GTK and WebKit may write theirs.
std::string our_lines(const std::string& captured) {
  std::istringstream in(captured);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pelmoran: ")) out += line + "\n";
  }
  return out;
}

// What one line of ours says after its context "download failed", which the window's notice
// says in the same words; empty for anything else.
std::string failure_of(const std::string& line) {
  constexpr std::string_view kStart = "Pelmoran: download failed: ";
  if (!line.starts_with(kStart) || !line.ends_with('\n')) return "";
  return line.substr(kStart.size(), line.size() - kStart.size() - 1);
}

// The engine's temporary of the running download, once it has bytes; empty before.
fs::path being_written() {
  for (const auto& entry : fs::directory_iterator(downloads())) {
    std::error_code error;
    if (entry.path().extension() == ".wkdownload" && fs::file_size(entry.path(), error) > 0 &&
        !error) {
      return entry.path();
    }
  }
  return {};
}

bool writes_soon() {
  return spin_until([] { return !being_written().empty(); }, 30s);
}

// Ends WebKit's network process as a crash or the out-of-memory killer would; false when there
// was none to end.
bool kill_network_process() {
  const auto pids = testing::descendants_named(::getpid(), "WebKitNetworkP");
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  return !pids.empty();
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    watch_downloads(GTK_WINDOW(window_), view_);
    empty_downloads();
  }

  static void empty_downloads() {
    for (const auto& entry : fs::directory_iterator(downloads())) fs::remove_all(entry.path());
    std::error_code ignored;
    fs::remove(home() / "nowhere", ignored);
  }

  void TearDown() override {
    for (auto* download : downloads_) {
      g_signal_handlers_disconnect_matched(download, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(on_finished), nullptr);
      g_signal_handlers_disconnect_matched(download, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(on_failed), nullptr);
      g_object_unref(download);
    }
    cancel_vault_downloads();
    gtk_widget_destroy(window_);
  }

  // Starts the download of `key` and waits for its dialog. `outcome` must outlive the test.
  GtkFileChooser* start(const std::string& key, Outcome& outcome) {
    WebKitDownload* download = webkit_web_view_download_uri(view_, server_.url(key).c_str());
    downloads_.push_back(download);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), &outcome);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), &outcome);
    EXPECT_TRUE(spin_until([] { return open_dialog() != nullptr; }, 30s)) << "no save dialog";
    return open_dialog();
  }

  // Saves as `path` in Downloads as the dialog does once the user confirmed: its widget asks
  // for the answer, which skips the checks and the question that the dialog already made.
  // `meanwhile` runs before the name is typed. The dialog completes a typed name from what it
  // finds in the folder once it has read it ("linked.json" to "linked.json.wkdownload"), and on
  // a loaded machine that reading may end after the name looked kept: the name the dialog would
  // answer is read in the very turn that it answers, and typed again while it is another.
  static void save_as(GtkFileChooser* dialog, const fs::path& path,
                      const std::function<void()>& meanwhile = {}) {
    if (meanwhile) meanwhile();
    GtkWidget* widget = find_chooser_widget(GTK_WIDGET(dialog));
    ASSERT_NE(widget, nullptr);
    ASSERT_GT(stop_completing(widget), 0) << "no name entry that completes";
    wait_for_listing(widget, path.parent_path());
    const std::string name = path.filename().string();
    std::string answering;
    for (int tries = 0; tries < 20; ++tries) {
      type_name(dialog, name);
      answering = answered_name(dialog);
      if (answering == name) break;
    }
    ASSERT_EQ(answering, name) << "the dialog would answer another name";
    g_signal_emit_by_name(widget, "response-requested");
    EXPECT_TRUE(spin_until([&] { return open_dialog() == nullptr; }, 30s))
        << "the dialog did not answer";
  }

  // The dialog's name entry completes what was typed from the folder's files once it has read the
  // folder, at a time of its own: even while the widget answers. A row chooses its name itself.
  // How many entries it stopped.
  static int stop_completing(GtkWidget* widget) {
    int stopped = 0;
    if (GTK_IS_ENTRY(widget)) {
      if (GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(widget))) {
        g_object_set(completion, "inline-completion", FALSE, "popup-completion", FALSE, nullptr);
        ++stopped;
      }
    }
    if (!GTK_IS_CONTAINER(widget)) return stopped;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it != nullptr; it = it->next) {
      stopped += stop_completing(GTK_WIDGET(it->data));
    }
    g_list_free(children);
    return stopped;
  }

  // The dialog lists the folder in its own time, and a file it lists may take the name being
  // typed (a planted "linked.json.wkdownload" for "linked.json"): the name is typed once the
  // folder's files are listed.
  static void wait_for_listing(GtkWidget* widget, const fs::path& folder) {
    std::error_code error;
    bool shown_files = false;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      shown_files = shown_files || !entry.path().filename().string().starts_with(".");
    }
    if (!shown_files) return;
    GtkWidget* list = find_widget(widget, GTK_TYPE_TREE_VIEW);
    if (list == nullptr) return;
    spin_until([&] {
      GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(list));
      return model != nullptr && gtk_tree_model_iter_n_children(model, nullptr) > 0;
    });
  }

  static GtkWidget* find_widget(GtkWidget* widget, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
      found = find_widget(GTK_WIDGET(it->data), type);
    }
    g_list_free(children);
    return found;
  }

  // The file name that the dialog's answer carries: the entry's text may still read as typed
  // while the completion already made the chosen file another.
  static std::string answered_name(GtkFileChooser* dialog) {
    char* chosen = gtk_file_chooser_get_filename(dialog);
    const std::string name = chosen != nullptr ? fs::path(chosen).filename().string() : "";
    g_free(chosen);
    return name;
  }

  static void type_name(GtkFileChooser* dialog, const std::string& name) {
    for (int tries = 0; tries < 50; ++tries) {
      gtk_file_chooser_set_current_name(dialog, name.c_str());
      turn(200ms);
      char* current = gtk_file_chooser_get_current_name(dialog);
      const bool kept = current != nullptr && current == name && answered_name(dialog) == name;
      g_free(current);
      if (kept) break;
    }
  }

  static GtkWidget* find_chooser_widget(GtkWidget* widget) {
    if (GTK_IS_FILE_CHOOSER_WIDGET(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
      found = find_chooser_widget(GTK_WIDGET(it->data));
    }
    g_list_free(children);
    return found;
  }

  static void save_as(GtkFileChooser* dialog, const fs::path& path, Outcome& outcome,
                      const std::function<void()>& meanwhile = {}) {
    save_as(dialog, path, meanwhile);
    EXPECT_TRUE(spin_until([&] { return outcome.finished || outcome.failed; }, 30s));
    // A finished download takes its name a moment later, off the main thread.
    EXPECT_TRUE(spin_until([] { return !taking_its_name(); }, 30s));
  }

  // Whether a finished download's file is still under our hidden name, not yet under its own.
  static bool taking_its_name() {
    for (const auto& entry : fs::directory_iterator(downloads())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".pelmoran-download-") && !name.ends_with(".wkdownload") &&
          !fs::exists(entry.path().string() + ".wkdownload")) {
        return true;
      }
    }
    return false;
  }

  std::vector<fs::path> listing() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(downloads())) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  AttachmentServer server_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<WebKitDownload*> downloads_;
  std::deque<Outcome> outcomes_;
};

// Whatever was at the chosen name, the file is saved as a new regular file in its place and
// nothing outside Downloads changes. What is at the name of the engine's temporary beside it is
// not the engine's: it stays as it was.
TEST_F(Downloads, SavedOverAnythingButAFolderReplacesTheEntryNeverWritesThroughIt) {
  const fs::path victim = home() / "victim.txt";
  const fs::path chosen = downloads() / "linked.json";
  const fs::path temporary = downloads() / "linked.json.wkdownload";
  for (const testing::Planted& c : testing::kPlanted) {
    for (const fs::path& at : {chosen, temporary}) {
      if (at == chosen && std::string_view(c.what) == "an empty folder") continue;  // see below
      SCOPED_TRACE(std::string(c.what) + " at " + at.filename().string());
      empty_downloads();
      std::ofstream(victim, std::ios::binary) << "untouched";
      Outcome& outcome = outcomes_.emplace_back();
      GtkFileChooser* dialog = start("linked.json", outcome);
      ASSERT_NE(dialog, nullptr);
      ::testing::internal::CaptureStderr();
      fs::file_type planted = fs::file_type::none;
      save_as(dialog, chosen, outcome, [&] {
        c.plant(at, victim);
        planted = fs::symlink_status(at).type();
      });
      EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()), "");
      EXPECT_TRUE(outcome.finished && !outcome.failed) << outcome.error;
      std::vector<fs::path> expected{chosen};
      if (at == temporary) expected.push_back(temporary);
      EXPECT_TRUE(spin_until([&] { return listing() == expected; }, 10s));
      EXPECT_EQ(read_bytes(victim), "untouched");
      EXPECT_FALSE(fs::exists(home() / "nowhere")) << "a dangling link made its target";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(chosen)));
      EXPECT_EQ(read_bytes(chosen), kBody);
      if (at == temporary) {
        EXPECT_EQ(fs::symlink_status(temporary).type(), planted);
      }
      EXPECT_EQ(listing(), expected);
    }
  }
}

TEST_F(Downloads, AFolderInThePlaceIsRefusedInOneLine) {
  const fs::path chosen = downloads() / "export.json";
  Outcome outcome;
  GtkFileChooser* dialog = start("export.json", outcome);
  ASSERT_NE(dialog, nullptr);
  ::testing::internal::CaptureStderr();
  save_as(dialog, chosen, outcome, [&] { fs::create_directories(chosen / "kept"); });
  EXPECT_EQ(
      our_lines(::testing::internal::GetCapturedStderr()),
      "Pelmoran: download failed: cannot save " + chosen.string() + ": a folder is in its place\n");
  EXPECT_EQ(take_notice(), "The download was not saved\ncannot save " + chosen.string() +
                               ": a folder is in its place");
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_TRUE(fs::is_directory(chosen / "kept"));
  EXPECT_EQ(listing(), std::vector<fs::path>{chosen});
}

// Replace keeps the user's file until the new one is complete: a lock, a connection that
// drops and a network process that ends while the new one writes each leave it with its bytes,
// and nothing else; a failure says which file in one line.
TEST_F(Downloads, ReplaceKeepsTheUsersFileUntilTheNewOneIsComplete) {
  enum class Cut { kLock, kDrop, kKill };
  struct Case {
    const char* what;
    const char* key;
    Cut cut;
  };
  const fs::path chosen = downloads() / "export.json";
  const Case cases[] = {
      {"a lock", "slow/export.json", Cut::kLock},
      {"a dropped connection", "drop/export.json", Cut::kDrop},
      {"an ended network process", "slow/export.json", Cut::kKill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    empty_downloads();
    server_.hold();
    std::ofstream(chosen, std::ios::binary) << "the user's own file";
    Outcome& outcome = outcomes_.emplace_back();
    GtkFileChooser* dialog = start(c.key, outcome);
    ASSERT_NE(dialog, nullptr);
    // Only the engine and the app hold the download, as for a download the page starts.
    g_object_unref(downloads_.back());
    downloads_.pop_back();
    ::testing::internal::CaptureStderr();
    save_as(dialog, chosen);
    ASSERT_TRUE(writes_soon()) << "the download did not start writing";
    EXPECT_EQ(read_bytes(chosen), "the user's own file") << "gone while the new one writes";
    switch (c.cut) {
      case Cut::kLock:
        cancel_vault_downloads();
        break;
      case Cut::kDrop:
        server_.release();
        break;
      case Cut::kKill:
        ASSERT_TRUE(kill_network_process());
        break;
    }
    EXPECT_TRUE(spin_until([&] { return listing() == std::vector<fs::path>{chosen}; }, 30s));
    server_.release();
    turn(1s);
    const std::string said = our_lines(::testing::internal::GetCapturedStderr());
    // Each failure is said in the window in the words of its line; a lock is the user's own.
    const std::string told = c.cut == Cut::kLock ? "" : take_notice();
    EXPECT_EQ(shown(GTK_TYPE_MESSAGE_DIALOG), nullptr);
    if (c.cut != Cut::kLock) {
      EXPECT_EQ(told, std::string(kNotSaved) + failure_of(said) + std::string(kKept));
    }
    EXPECT_TRUE(read_bytes(chosen) == "the user's own file")
        << read_bytes(chosen).size() << " bytes in its place";
    EXPECT_EQ(listing(), std::vector<fs::path>{chosen});
    // WebKit says "finished" for the connection that dropped before its announced length.
    if (c.cut != Cut::kDrop) {
      EXPECT_FALSE(outcome.finished && !outcome.failed);
    }
    switch (c.cut) {
      case Cut::kLock:
        EXPECT_EQ(said, "");
        break;
      case Cut::kDrop:
        EXPECT_TRUE(said.starts_with("Pelmoran: download failed: " + chosen.string() + ": ") &&
                    said.find('\n') == said.size() - 1)
            << said;
        break;
      case Cut::kKill:
        EXPECT_EQ(said, "Pelmoran: download failed: " + chosen.string() +
                            ": the network process ended\n");
        break;
    }
  }
}

// An answer that announces no length (chunked) is complete when it ends: it replaces the file.
TEST_F(Downloads, AnAnswerWithoutALengthReplacesTheFile) {
  const fs::path chosen = downloads() / "export.json";
  std::ofstream(chosen, std::ios::binary) << "the user's own file";
  Outcome outcome;
  GtkFileChooser* dialog = start("chunked/export.json", outcome);
  ASSERT_NE(dialog, nullptr);
  ::testing::internal::CaptureStderr();
  save_as(dialog, chosen, outcome);
  EXPECT_TRUE(outcome.finished && !outcome.failed) << outcome.error;
  EXPECT_TRUE(spin_until([&] { return read_bytes(chosen) == kBody; }, 10s));
  EXPECT_EQ(listing(), std::vector<fs::path>{chosen});
  EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()), "");
}

// A second download saved to the name that a first one is writing is refused in one line; the
// first finishes, and the user's file gives way only to it.
TEST_F(Downloads, TwoDownloadsToOneNameLoseNeither) {
  const fs::path chosen = downloads() / "same.bin";
  std::ofstream(chosen, std::ios::binary) << "the user's own file";
  Outcome first;
  GtkFileChooser* dialog = start("slow/same.bin", first);
  ASSERT_NE(dialog, nullptr);
  save_as(dialog, chosen);
  ASSERT_TRUE(writes_soon()) << "the first download did not start writing";

  ::testing::internal::CaptureStderr();
  Outcome second;
  dialog = start("same.bin", second);
  ASSERT_NE(dialog, nullptr);
  // The same name as the dialog may spell it: through a link to the folder.
  fs::create_directory_symlink(downloads(), home() / "also-downloads");
  gtk_file_chooser_set_current_folder(dialog, (home() / "also-downloads").c_str());
  save_as(dialog, home() / "also-downloads" / "same.bin", second);
  fs::remove(home() / "also-downloads");
  const std::string said = our_lines(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(second.cancelled);
  EXPECT_TRUE(said.starts_with("Pelmoran: download failed: cannot save ") &&
              said.ends_with("same.bin: another download is saving to it\n"))
      << said;
  // The user, whose dialog just closed, is told in the window too.
  const std::string told = take_notice();
  EXPECT_TRUE(told.starts_with("The download was not saved\ncannot save ") &&
              told.ends_with("same.bin: another download is saving to it"))
      << told;
  EXPECT_EQ(read_bytes(chosen), "the user's own file");

  server_.release();
  EXPECT_TRUE(spin_until([&] { return first.finished; }, 30s));
  EXPECT_FALSE(first.failed) << first.error;
  EXPECT_TRUE(spin_until([&] { return listing() == std::vector<fs::path>{chosen}; }, 10s));
  EXPECT_EQ(read_bytes(chosen), std::string(4 << 20, 'x'));
}

// A finished download is flushed and takes its name off the main thread: while its flush is
// held (a large file on a slow disk), the main loop runs, a lock is not held up and changes
// nothing, the user's file keeps its bytes and its name is still taken; once the flush ends, the
// complete file takes the name.
TEST_F(Downloads, AFinishNeverHoldsUpTheMainThread) {
  const fs::path chosen = downloads() / "large.bin";
  std::ofstream(chosen, std::ios::binary) << "the user's own file";
  {
    std::lock_guard lock(held_flush::mutex);
    held_flush::holding = true;
    held_flush::on_main = false;
  }
  Outcome outcome;
  GtkFileChooser* dialog = start("slow/large.bin", outcome);
  ASSERT_NE(dialog, nullptr);
  save_as(dialog, chosen);
  server_.release();
  EXPECT_TRUE(spin_until(
      [&] {
        std::lock_guard lock(held_flush::mutex);
        return held_flush::waiting > 0 || held_flush::on_main;
      },
      30s));
  {
    std::lock_guard lock(held_flush::mutex);
    EXPECT_FALSE(held_flush::on_main) << "the finished file was flushed on the main thread";
  }
  // An exit that could not wait says which file is left, and where.
  const auto left = await_finishing_downloads(0ms);
  ASSERT_EQ(left.size(), 1u) << "the app's exit would not wait for it";
  EXPECT_TRUE(left[0].starts_with(chosen.string() +
                                  ": the app quit before the download took this name; it is "
                                  "kept as " +
                                  downloads().string() + "/.pelmoran-download-"))
      << left[0];
  EXPECT_TRUE(outcome.finished && !outcome.failed) << outcome.error;
  EXPECT_EQ(read_bytes(chosen), "the user's own file");

  // The main loop still turns, and a lock returns at once and cancels nothing of a complete file.
  bool turned = false;
  g_idle_add(
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &turned);
  EXPECT_TRUE(spin_until([&] { return turned; }, 5s));
  ::testing::internal::CaptureStderr();
  cancel_vault_downloads();

  // The name is still being taken: a second download to it is refused.
  Outcome second;
  dialog = start("large.bin", second);
  ASSERT_NE(dialog, nullptr);
  save_as(dialog, chosen);
  EXPECT_TRUE(spin_until([&] { return second.cancelled; }, 30s));
  EXPECT_TRUE(take_notice().ends_with("large.bin: another download is saving to it"));

  {
    std::lock_guard lock(held_flush::mutex);
    held_flush::holding = false;
  }
  held_flush::changed.notify_all();
  // The app's exit waits for the finish, which needs no turn of the main loop to take the name.
  EXPECT_EQ(await_finishing_downloads(30s), std::vector<std::string>{});
  EXPECT_EQ(listing(), std::vector<fs::path>{chosen});
  EXPECT_EQ(read_bytes(chosen), std::string(4 << 20, 'x'));
  const std::string said = our_lines(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(said.ends_with("large.bin: another download is saving to it\n") &&
              said.find('\n') == said.size() - 1)
      << said;
}

// The exit's wait may give up after the file took its name and before its folder's flush ended:
// the line says that it has its name, not that it is kept under the hidden one.
TEST_F(Downloads, AnExitDuringTheFoldersFlushSaysTheFileHasItsName) {
  const fs::path chosen = downloads() / "renamed.bin";
  std::ofstream(chosen, std::ios::binary) << "the user's own file";
  {
    std::lock_guard lock(held_flush::mutex);
    held_flush::holding = true;
    held_flush::on_main = false;
    held_flush::folder = fs::canonical(downloads()).string();
  }
  Outcome outcome;
  GtkFileChooser* dialog = start("renamed.bin", outcome);
  ASSERT_NE(dialog, nullptr);
  save_as(dialog, chosen);
  EXPECT_TRUE(spin_until(
      [&] {
        std::lock_guard lock(held_flush::mutex);
        return held_flush::waiting > 0;
      },
      30s));
  EXPECT_EQ(await_finishing_downloads(0ms),
            std::vector<std::string>{chosen.string() +
                                     ": the download took this name as the app quit; the name "
                                     "may not be on disk yet"});
  EXPECT_EQ(read_bytes(chosen), kBody);
  {
    std::lock_guard lock(held_flush::mutex);
    held_flush::holding = false;
    held_flush::folder.clear();
  }
  held_flush::changed.notify_all();
  EXPECT_EQ(await_finishing_downloads(30s), std::vector<std::string>{});
  EXPECT_EQ(listing(), std::vector<fs::path>{chosen});
}

// A flush that fails (a full or failing disk) leaves the file unproven: the user's file keeps
// its name and bytes, and the download, complete as far as the app can tell, is kept under its
// hidden name, said on stderr and in the window, where the user just saw the download end.
TEST_F(Downloads, AFlushThatFailsNeverReplacesTheUsersFile) {
  const fs::path chosen = downloads() / "flushed.bin";
  std::ofstream(chosen, std::ios::binary) << "the user's own file";
  {
    std::lock_guard lock(held_flush::mutex);
    held_flush::failing = EIO;
  }
  Outcome outcome;
  GtkFileChooser* dialog = start("flushed.bin", outcome);
  ASSERT_NE(dialog, nullptr);
  ::testing::internal::CaptureStderr();
  save_as(dialog, chosen);
  const std::string told = take_notice();
  {
    std::lock_guard lock(held_flush::mutex);
    held_flush::failing = 0;
  }
  EXPECT_TRUE(outcome.finished && !outcome.failed) << outcome.error;
  const std::string expected_start = "cannot save " + chosen.string() +
                                     ": Input/output error; the download is kept as " +
                                     downloads().string() + "/.pelmoran-download-";
  EXPECT_TRUE(told.starts_with("The download was not saved\n" + expected_start)) << told;
  const std::string said = our_lines(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(said.starts_with("Pelmoran: download failed: " + expected_start) &&
              said.find('\n') == said.size() - 1)
      << said;
  EXPECT_EQ(read_bytes(chosen), "the user's own file");
  const auto left = listing();
  ASSERT_EQ(left.size(), 2u);
  for (const auto& file : left) {
    if (file != chosen) {
      EXPECT_EQ(read_bytes(file), kBody);
    }
  }
}

// The user renames or removes the folder while a download writes into it: WebKit, which
// finishes by path, fails the download, which is said in the window; a renamed folder keeps the
// user's file with its bytes, and nothing of ours is left in it under a hidden name.
TEST_F(Downloads, AFolderRenamedOrRemovedDuringItsDownloadKeepsOnlyTheUsersFile) {
  const fs::path folder = downloads() / "project";
  const fs::path renamed = downloads() / "project-renamed";
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "renamed");
    empty_downloads();
    server_.hold();
    fs::create_directory(folder);
    std::ofstream(folder / "same.bin", std::ios::binary) << "the user's own file";
    Outcome& outcome = outcomes_.emplace_back();
    GtkFileChooser* dialog = start("slow/same.bin", outcome);
    ASSERT_NE(dialog, nullptr);
    gtk_file_chooser_set_current_folder(dialog, folder.c_str());
    save_as(dialog, folder / "same.bin");
    const auto entries = [&](const fs::path& in) {
      std::vector<fs::path> out;
      for (const auto& entry : fs::directory_iterator(in)) out.push_back(entry.path().filename());
      std::sort(out.begin(), out.end());
      return out;
    };
    ASSERT_TRUE(spin_until(
        [&] {
          std::error_code error;
          for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().extension() == ".wkdownload" && fs::file_size(entry.path(), error) > 0)
              return true;
          }
          return false;
        },
        30s))
        << "the download did not start writing";
    ::testing::internal::CaptureStderr();
    if (remove) {
      fs::remove_all(folder);
    } else {
      fs::rename(folder, renamed);
    }
    server_.release();
    EXPECT_TRUE(spin_until([&] { return outcome.finished; }, 30s));
    turn(1s);
    const std::string said = our_lines(::testing::internal::GetCapturedStderr());
    // Said of the user's file, never in the engine's words about our hidden one.
    EXPECT_EQ(said, "Pelmoran: download failed: " + (folder / "same.bin").string() +
                        ": its folder was " + (remove ? "removed" : "renamed or moved") +
                        " during the download\n");
    // Nothing is at the chosen name any more: the notice does not speak of a file kept there.
    EXPECT_EQ(take_notice(), std::string(kNotSaved) + failure_of(said));
    if (remove) {
      EXPECT_EQ(listing(), std::vector<fs::path>{});
      continue;
    }
    EXPECT_EQ(read_bytes(renamed / "same.bin"), "the user's own file");
    EXPECT_EQ(entries(renamed), std::vector<fs::path>{"same.bin"});
    EXPECT_EQ(listing(), std::vector<fs::path>{renamed});
  }
}

// A download whose server keeps the connection and sends nothing more is ended at the bound and
// said, the user's file under its name keeps its bytes, and the same export asked again saves.
TEST_F(Downloads, AStalledDownloadIsEndedAndItsNameFreed) {
  watch_downloads(GTK_WINDOW(window_), view_, 2s);
  const fs::path chosen = downloads() / "export.json";
  std::ofstream(chosen, std::ios::binary) << "the user's own file";
  server_.hold();
  Outcome& stalled = outcomes_.emplace_back();
  GtkFileChooser* dialog = start("slow/export.json", stalled);
  ASSERT_NE(dialog, nullptr);
  save_as(dialog, chosen);
  ASSERT_TRUE(writes_soon()) << "the download did not start writing";
  ::testing::internal::CaptureStderr();
  const std::string why =
      chosen.string() + ": no data came for 2 seconds, so the download was stopped";
  EXPECT_EQ(take_notice(), std::string(kNotSaved) + why + std::string(kKept));
  EXPECT_TRUE(spin_until([&] { return stalled.finished; }, 30s));
  EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()),
            "Pelmoran: download failed: " + why + "\n");
  EXPECT_TRUE(stalled.cancelled) << stalled.error;
  EXPECT_EQ(listing(), std::vector<fs::path>{chosen});
  EXPECT_EQ(read_bytes(chosen), "the user's own file");

  // Asked again while the first answer still hangs: the name is free, and this one saves.
  Outcome& again = outcomes_.emplace_back();
  dialog = start("export.json", again);
  ASSERT_NE(dialog, nullptr);
  ::testing::internal::CaptureStderr();
  save_as(dialog, chosen, again);
  EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()), "");
  EXPECT_TRUE(again.finished && !again.failed) << again.error;
  EXPECT_EQ(read_bytes(chosen), kBody);
  EXPECT_EQ(listing(), std::vector<fs::path>{chosen});
  server_.release();
  watch_downloads(GTK_WINDOW(window_), view_);
}

// The folder is removed while a complete download is flushed into it: the download went with the
// folder, and the notice says so rather than naming a hidden file that is gone.
TEST_F(Downloads, AFolderRemovedDuringItsFinishIsSaidAsSo) {
  const fs::path folder = downloads() / "project";
  fs::create_directory(folder);
  {
    std::lock_guard lock(held_flush::mutex);
    held_flush::holding = true;
  }
  Outcome outcome;
  GtkFileChooser* dialog = start("slow/held.bin", outcome);
  ASSERT_NE(dialog, nullptr);
  gtk_file_chooser_set_current_folder(dialog, folder.c_str());
  save_as(dialog, folder / "held.bin");
  server_.release();
  EXPECT_TRUE(spin_until(
      [&] {
        std::lock_guard lock(held_flush::mutex);
        return held_flush::waiting > 0;
      },
      30s));
  ::testing::internal::CaptureStderr();
  fs::remove_all(folder);
  {
    std::lock_guard lock(held_flush::mutex);
    held_flush::holding = false;
  }
  held_flush::changed.notify_all();
  const std::string expected = "cannot save " + (folder / "held.bin").string() +
                               ": its folder was removed, and the "
                               "download with it";
  EXPECT_EQ(take_notice(), std::string(kNotSaved) + expected);
  EXPECT_EQ(await_finishing_downloads(30s), std::vector<std::string>{});
  EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()),
            "Pelmoran: download failed: " + expected + "\n");
  EXPECT_EQ(listing(), std::vector<fs::path>{});
}

// The proposal fits the folder and is saved as proposed; a name the user makes too long fails
// in one line and leaves nothing.
TEST_F(Downloads, NamesAreProposedAsTheFolderTakesThem) {
  struct Case {
    const char* what;
    std::string header_name;
    std::string proposed;
  };
  const Case cases[] = {
      {"a plain name", "export.json", "export.json"},
      {"305 bytes", std::string(300, 'a') + ".json", std::string(250, 'a') + ".json"},
      {"dot dot after a folder", "foo/..", "download"},
      {"dot dot", "..", "download"},
      {"dot", ".", "download"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    empty_downloads();
    const std::string key = "name" + std::to_string(++n);
    server_.name(key, c.header_name);
    Outcome& outcome = outcomes_.emplace_back();
    GtkFileChooser* dialog = start(key, outcome);
    ASSERT_NE(dialog, nullptr);
    char* proposed = gtk_file_chooser_get_current_name(dialog);
    EXPECT_EQ(std::string(proposed != nullptr ? proposed : ""), c.proposed);
    g_free(proposed);
    ::testing::internal::CaptureStderr();
    save_as(dialog, downloads() / c.proposed, outcome);
    EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()), "");
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(read_bytes(downloads() / c.proposed), kBody);
  }

  empty_downloads();
  Outcome outcome;
  GtkFileChooser* dialog = start("export.json", outcome);
  ASSERT_NE(dialog, nullptr);
  ::testing::internal::CaptureStderr();
  save_as(dialog, downloads() / (std::string(251, 'b') + ".json"), outcome);
  const std::string said = our_lines(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(said.starts_with("Pelmoran: download failed: ") && said.find('\n') == said.size() - 1)
      << said;
  EXPECT_EQ(take_notice(), std::string(kNotSaved) + failure_of(said));
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(listing(), std::vector<fs::path>{});
}

// A lock closes the dialog of a waiting download, and cancels a running one, whose file and
// temporary go; nothing is written later, and nothing is said.
TEST_F(Downloads, CancellingClosesTheDialogAndRemovesWhatARunningDownloadWrote) {
  ::testing::internal::CaptureStderr();
  Outcome waiting;
  ASSERT_NE(start("export.json", waiting), nullptr);
  cancel_vault_downloads();
  EXPECT_EQ(open_dialog(), nullptr);
  EXPECT_TRUE(spin_until([&] { return waiting.failed; }, 30s));
  EXPECT_TRUE(waiting.cancelled);

  Outcome running;
  GtkFileChooser* dialog = start("slow/export.json", running);
  ASSERT_NE(dialog, nullptr);
  const fs::path chosen = downloads() / "export.json";
  save_as(dialog, chosen);
  ASSERT_TRUE(writes_soon()) << "the download did not start writing";
  cancel_vault_downloads();
  EXPECT_TRUE(spin_until([&] { return running.failed; }, 30s));
  EXPECT_TRUE(running.cancelled);
  server_.release();
  EXPECT_TRUE(spin_until([&] { return listing().empty(); }, 10s));
  (void)spin_until([] { return false; }, 1s);
  EXPECT_EQ(listing(), std::vector<fs::path>{});
  EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()), "");
}

// A lock that comes before the answer's head (no dialog yet) cancels the download: no dialog
// opens once the answer comes.
TEST_F(Downloads, CancellingBeforeTheAnswerComesOpensNoDialogLater) {
  ::testing::internal::CaptureStderr();
  Outcome outcome;
  WebKitDownload* download =
      webkit_web_view_download_uri(view_, server_.url("late/x.json").c_str());
  downloads_.push_back(download);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), &outcome);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), &outcome);
  turn(500ms);
  cancel_vault_downloads();
  server_.release();
  EXPECT_TRUE(spin_until([&] { return outcome.failed; }, 30s));
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(spin_until([] { return open_dialog() != nullptr; }, 3s)) << "a dialog opened";
  EXPECT_EQ(listing(), std::vector<fs::path>{});
  EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()), "");
}

// A lock while the dialog asks whether to replace a file (a loop nested in the dialog's answer)
// closes both; the file stays as it was and nothing is written.
TEST_F(Downloads, CancellingWhileTheReplaceQuestionIsOpen) {
  const fs::path chosen = downloads() / "export.json";
  std::ofstream(chosen, std::ios::binary) << "kept";
  Outcome outcome;
  GtkFileChooser* dialog = start("export.json", outcome);
  ASSERT_NE(dialog, nullptr);
  type_name(dialog, "export.json");
  ::testing::internal::CaptureStderr();
  bool asked = false;
  const guint timer = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        if (shown(GTK_TYPE_MESSAGE_DIALOG) == nullptr) return G_SOURCE_CONTINUE;
        *static_cast<bool*>(data) = true;
        cancel_vault_downloads();
        return G_SOURCE_REMOVE;
      },
      &asked);
  // The dialog looks the file up first, then asks in a loop of its own.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (!spin_until([&] { return asked; }, 30s)) g_source_remove(timer);
  EXPECT_TRUE(asked) << "no replace question";
  EXPECT_TRUE(spin_until([&] { return outcome.failed; }, 30s));
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(open_dialog(), nullptr);
  EXPECT_EQ(shown(GTK_TYPE_MESSAGE_DIALOG), nullptr);
  turn(1s);
  EXPECT_EQ(read_bytes(chosen), "kept");
  EXPECT_EQ(listing(), std::vector<fs::path>{chosen});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
  EXPECT_EQ(our_lines(said), "");
}

// The network process ends under a download that waits in its dialog or writes its file: WebKit
// drops the download without a word. The app drops it too, in one line: its dialog closes, the
// files it chose go, and a lock afterwards makes no call on it (one used to crash inside WebKit).
TEST_F(Downloads, ANetworkProcessThatEndsDropsItsDownloadAndALockAfterItLives) {
  struct Case {
    const char* what;
    bool writing;
  };
  for (const Case c : {Case{"waiting in its dialog", false}, Case{"writing its file", true}}) {
    SCOPED_TRACE(c.what);
    empty_downloads();
    Outcome& outcome = outcomes_.emplace_back();
    GtkFileChooser* dialog = start("slow/export.json", outcome);
    ASSERT_NE(dialog, nullptr);
    // Only the engine and the app hold the download, as for a download the page starts.
    g_object_unref(downloads_.back());
    downloads_.pop_back();
    if (c.writing) {
      save_as(dialog, downloads() / "export.json");
      ASSERT_TRUE(writes_soon()) << "the download did not start writing";
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(kill_network_process());
    EXPECT_TRUE(spin_until([&] { return open_dialog() == nullptr && listing().empty(); }, 30s))
        << "dialog or files left";
    cancel_vault_downloads();
    turn(1s);
    const std::string which = c.writing ? (downloads() / "export.json").string() : "export.json";
    EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()),
              "Pelmoran: download failed: " + which + ": the network process ended\n");
    EXPECT_EQ(take_notice(), std::string(kNotSaved) + which + ": the network process ended");
    EXPECT_FALSE(outcome.finished) << "WebKit now ends such a download itself";
    EXPECT_EQ(listing(), std::vector<fs::path>{});
  }
  // A new network process serves the next download as before.
  empty_downloads();
  Outcome outcome;
  GtkFileChooser* dialog = start("export.json", outcome);
  ASSERT_NE(dialog, nullptr);
  save_as(dialog, downloads() / "export.json", outcome);
  EXPECT_TRUE(outcome.finished && !outcome.failed) << outcome.error;
  EXPECT_TRUE(spin_until([&] { return read_bytes(downloads() / "export.json") == kBody; }, 10s));
}

// The page builds a file and saves it through an anchor with a download attribute. The vault's
// blob: and a data: URL go through the save dialog with the page's bytes, the download's name
// proposed; the same blob: without the attribute, a blob: of another origin and new windows to
// them stay blocked, and the page stays.
constexpr char kExportPage[] = R"(<!doctype html><title>vault</title><body><script>
const bytes = '{"items":["page-made"]}';
const blobUrl = URL.createObjectURL(new Blob([bytes], {type: "application/json"}));
const dataUrl = "data:application/json;base64," + btoa(bytes);
function save(href, name) {
  const a = document.createElement("a");
  a.href = href;
  if (name !== undefined) a.download = name;
  a.click();
}
function blocked(href) {
  save(href);
  location.href = href;
  window.open(href);
  const a = document.createElement("a");
  a.href = href;
  a.target = "_blank";
  a.click();
}
</script></body>)";

class PageMadeDownloads : public Downloads {
 protected:
  void SetUp() override {
    Downloads::SetUp();
    vault_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    vault_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(vault_window_), GTK_WIDGET(vault_view_));
    gtk_widget_show_all(vault_window_);
    const auto vault = url::parse("https://vault.example:8443/");
    ASSERT_TRUE(harden_vault_webview(GTK_WINDOW(vault_window_), vault_view_, *vault));
    install_desktop_endpoint(vault_view_, *vault, [](WebKitWebView* ready) {
      webkit_web_view_load_html(ready, kExportPage, "https://vault.example:8443/app/");
    });
    ASSERT_TRUE(spin_until([&] { return run("typeof blobUrl") == "\"string\""; }, 30s));
  }

  void TearDown() override {
    cancel_vault_downloads();
    gtk_widget_destroy(vault_window_);
    Downloads::TearDown();
  }

  // The script's result as JSON, or "" when it failed.
  std::string run(const std::string& script) {
    std::optional<std::string> result;
    webkit_web_view_evaluate_javascript(
        vault_view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* async, gpointer data) {
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), async, nullptr);
          char* json = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
          *static_cast<std::optional<std::string>*>(data) = json != nullptr ? json : "";
          g_free(json);
          if (value != nullptr) g_object_unref(value);
        },
        &result);
    EXPECT_TRUE(spin_until([&] { return result.has_value(); }, 10s));
    return result.value_or("");
  }

  // Has the page save its export of `kind` and waits for the dialog.
  GtkFileChooser* export_dialog(const char* kind) {
    empty_downloads();
    run(std::string("save(") + kind + ", 'vault-export.json')");
    EXPECT_TRUE(spin_until([] { return open_dialog() != nullptr; }, 30s)) << "no save dialog";
    return open_dialog();
  }

  GtkWidget* vault_window_ = nullptr;
  WebKitWebView* vault_view_ = nullptr;
};

TEST_F(PageMadeDownloads, ExportsReachTheSaveDialogWithThePagesBytes) {
  for (const char* kind : {"blobUrl", "dataUrl"}) {
    SCOPED_TRACE(kind);
    GtkFileChooser* dialog = export_dialog(kind);
    ASSERT_NE(dialog, nullptr);
    char* proposed = gtk_file_chooser_get_current_name(dialog);
    EXPECT_STREQ(proposed, "vault-export.json");
    g_free(proposed);
    save_as(dialog, downloads() / "vault-export.json");
    EXPECT_TRUE(spin_until(
        [&] {
          return listing() == std::vector<fs::path>{downloads() / "vault-export.json"} &&
                 read_bytes(downloads() / "vault-export.json") == R"({"items":["page-made"]})";
        },
        30s));
  }
}

TEST_F(PageMadeDownloads, ALockDuringTheDialogLeavesNothing) {
  for (const char* kind : {"blobUrl", "dataUrl"}) {
    SCOPED_TRACE(kind);
    ASSERT_NE(export_dialog(kind), nullptr);
    cancel_vault_downloads();
    EXPECT_EQ(open_dialog(), nullptr);
    turn(1s);
    EXPECT_EQ(listing(), std::vector<fs::path>{});
  }
}

TEST_F(PageMadeDownloads, NavigationsAndNewWindowsToThemStayBlocked) {
  ::testing::internal::CaptureStderr();
  const std::string others[] = {
      "blobUrl",
      "dataUrl",
      "'about:blank'",
      "'blob:https://other.example/0e8a4d5e-55b2-4f53-9c44-7a4c1b1d39a6'",
  };
  // One at a time: a later navigation would end an earlier one that got through.
  for (const std::string& href : others) {
    SCOPED_TRACE(href);
    run("blocked(" + href + ")");
    EXPECT_FALSE(spin_until([] { return open_dialog() != nullptr; }, 2s)) << "a dialog opened";
    EXPECT_STREQ(webkit_web_view_get_uri(vault_view_), "https://vault.example:8443/app/");
    EXPECT_EQ(run("document.title"), "\"vault\"");
  }
  // A blob: of another origin is blocked even as a download.
  run("save('blob:https://other.example/0e8a4d5e-55b2-4f53-9c44-7a4c1b1d39a6', 'x.json')");
  EXPECT_FALSE(spin_until([] { return open_dialog() != nullptr; }, 2s)) << "a dialog opened";
  EXPECT_EQ(listing(), std::vector<fs::path>{});
  EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()), "");
}

// A page-made HTML file never runs as a page, whichever road loads it: its script, which would
// post to the vault page, sends nothing, and the vault page stays.
TEST_F(PageMadeDownloads, PageMadeHtmlRunsOnNoRoad) {
  ::testing::internal::CaptureStderr();
  run(R"(window.messages = [];
addEventListener("message", (e) => messages.push(String(e.data)));
const leak = "<script>parent.postMessage('leaked', '*'); top.postMessage('leaked', '*')<\/script>";
const htmlBlob = URL.createObjectURL(new Blob([leak], {type: "text/html"}));
const htmlData = "data:text/html," + encodeURIComponent(leak);
function embed(tag, attribute, href) {
  const element = document.createElement(tag);
  if (tag === "object") element.type = "text/html";
  element[attribute] = href;
  document.body.appendChild(element);
})");
  const std::pair<const char*, const char*> roads[] = {
      {"the top frame", "location.href = %s"},
      {"an anchor without the attribute", "save(%s)"},
      {"an iframe", "embed('iframe', 'src', %s)"},
      {"an object", "embed('object', 'data', %s)"},
  };
  for (const auto& [road, form] : roads) {
    for (const char* file : {"htmlBlob", "htmlData"}) {
      SCOPED_TRACE(std::string(road) + ", " + file);
      std::string script = form;
      script.replace(script.find("%s"), 2, file);
      run(script);
      // Its own outcome before the next: a frame that got through posts within this time.
      EXPECT_FALSE(spin_until([] { return open_dialog() != nullptr; }, 2s)) << "a dialog opened";
      EXPECT_STREQ(webkit_web_view_get_uri(vault_view_), "https://vault.example:8443/app/");
      EXPECT_EQ(run("document.title"), "\"vault\"");
      EXPECT_EQ(run("messages"), "[]");
      run("document.querySelectorAll('iframe, object').forEach((e) => e.remove())");
    }
  }
  EXPECT_EQ(our_lines(::testing::internal::GetCapturedStderr()), "");
}

}  // namespace
}  // namespace pelmoran::tray
