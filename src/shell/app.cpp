// The tray application: assembled on GTK, WebKitGTK and AppIndicator, and loaded by the entry
// only in this role.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"
#include "linux/journal.hpp"
#include "services/services.hpp"
#include "shell/app_context.hpp"
#include "shell/app_navigation_hook.hpp"
#include "shell/downloads.hpp"
#include "shell/flows.hpp"
#include "shell/identity.hpp"
#include "shell/main_loop.hpp"
#include "shell/startup.hpp"
#include "shell/window_state.hpp"
#include "shell/windows.hpp"
#include "thread/thread.hpp"

namespace pelmoran::tray {
namespace {

constexpr int kStartupFailure = 101;
constexpr std::size_t kContextStack = 8u << 20;

struct Run {
  AppContext context;
  std::vector<std::string_view> args;
  bool ready = false;
  bool failed = false;
};

// The longest that the rest of the start-up waits for the vault's first load: a vault that does
// not answer must not keep the bridge's socket away for long.
constexpr auto kFirstLoadWait = std::chrono::seconds(3);
// A 1 GiB file flushes in about a second on a disk; a slow stick may take far longer.
constexpr auto kFinishingDownloadsWait = std::chrono::milliseconds(30'000);

// The first activation is the loop becoming ready; every later one is a second launch, whose
// arguments do not matter: it only brings the main window forward.
void on_activate(GApplication* application, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->ready) {
    show_main_window();
    return;
  }
  run->ready = true;
  auto* app = GTK_APPLICATION(application);
  set_loop_alive(true);
  if (auto setup = setup_app(app, run->context, run->args); !setup) {
    diag::report("start-up", "Failed to setup app: " + setup.error());
    run->failed = true;
    g_application_quit(application);
    return;
  }
  // The rest competes with the web processes' start for the processors: it waits until the page
  // is there. Not the tray item: built after the window was drawn, it costs a second
  // shared-memory image of the window (some 4 MiB).
  after_first_vault_load(kFirstLoadWait, start_background_services);
}

// A session that ends the program with a signal still gets the orderly exit.
gboolean on_quit_signal(gpointer application) {
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_CONTINUE;
}

// Our icons are PNG files: told so, GdkPixbuf need not guess their type through the shared MIME
// database, whose cache would otherwise stay mapped in the process for good.
GdkPixbuf* load_png(const std::string& path) {
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &bytes, &size, nullptr)) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* image = nullptr;
  if (loader != nullptr) {
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes), size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      image = gdk_pixbuf_loader_get_pixbuf(loader);
      if (image != nullptr) g_object_ref(image);
    } else {
      (void)gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  g_free(bytes);
  return image;
}

// The window's icon: the file beside the program, or the installed theme's image of the same
// size; by the theme's name only when that cannot be read.
void set_window_icon(const DefaultIcon& icon) {
  const std::string file = !icon.file.empty() ? icon.file
                           : icon.name.empty()
                               ? std::string()
                               : icon.theme_folder + "/hicolor/128x128/apps/" + icon.name + ".png";
  if (!file.empty()) {
    if (GdkPixbuf* image = load_png(file)) {
      gtk_window_set_default_icon(image);
      g_object_unref(image);
      return;
    }
  }
  if (!icon.name.empty()) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon.theme_folder.c_str());
    gtk_window_set_default_icon_name(icon.name.c_str());
  }
}

void on_startup(GApplication* application, gpointer data) {
  const auto& context = static_cast<Run*>(data)->context;
  g_set_application_name(context.package.name.c_str());
  set_window_icon(context.icon);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal, on_quit_signal, application);
}

void on_shutdown(GApplication*, gpointer) {
  save_window_state();
  services::extension_bridge().release_ext_socket();
  services::quick_unlock().end_at_quit();
  set_loop_alive(false);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string display_named() {
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// GLib and libdbus (the accessibility bridge's) find the session bus by DBUS_SESSION_BUS_ADDRESS,
// else by the socket "bus" in the runtime folder, and else start a bus of their own through
// dbus-launch where an X display is set: one with none of the session's services, which outlives
// the app. Without either the app ends before any of them looks. The socket found is named in
// the variable, so that every library of the process and the web processes use that one bus.
std::optional<std::string> missing_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return std::nullopt;
  // The line names the cause that holds: each of these is a different fault of the session.
  std::string cause = "no session bus: DBUS_SESSION_BUS_ADDRESS is ";
  cause += address == nullptr ? "not set" : "empty";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return cause + ", and XDG_RUNTIME_DIR is not set";
  if (*runtime == '\0') return cause + ", and XDG_RUNTIME_DIR is empty";
  if (*runtime != '/') {
    return cause + ", and XDG_RUNTIME_DIR (" + runtime + ") is not an absolute path";
  }
  const std::string socket = std::string(runtime) + "/bus";
  struct stat found {};
  // As GLib takes it: a socket of this user's.
  if (::stat(socket.c_str(), &found) == 0 && S_ISSOCK(found.st_mode) &&
      found.st_uid == ::geteuid()) {
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", (std::string("unix:path=") + escaped).c_str(), 1);
    g_free(escaped);
    return std::nullopt;
  }
  return cause + ", and XDG_RUNTIME_DIR holds no bus socket of yours";
}

// The desktop that the application cannot be built without. Without a display GTK would end the
// process with its own exit code; without a session bus there is no single instance, and WebKit
// aborts the process when the web process's sandbox cannot reach the bus, or when the runtime
// folder cannot hold the sockets of its bus proxies.
std::optional<std::string> missing_desktop(char* program, GDBusConnection** bus) {
  if (auto no_bus = missing_session_bus()) return no_bus;
  // The windows' WM_CLASS, which the desktop entry's StartupWMClass names, whatever the program
  // file is called.
  g_set_prgname(std::string(shell::kPackageName).c_str());
  int argc = 1;
  char* args[] = {program, nullptr};
  char** argv = args;
  if (!gtk_init_check(&argc, &argv)) {
    const std::string name = display_named();
    if (name.empty()) return "no display: neither WAYLAND_DISPLAY nor DISPLAY is set";
    return "cannot open display " + name;
  }
  if (auto unusable =
          folders::unusable_runtime_folder(std::getenv("XDG_RUNTIME_DIR"), ::geteuid())) {
    return unusable;
  }
  GError* error = nullptr;
  *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (*bus != nullptr) return std::nullopt;
  std::string cause = "no session bus: ";
  cause += error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return cause;
}

// The settings name the vault and the paired phone: their folder is the user's alone, also when
// an older version or a umask of 022 made it readable by others.
void make_config_folder_private() {
  const auto folder = folders::config_folder();
  if (!folder) return;
  if (auto made = files::make_private_folder(*folder); !made) {
    diag::report("settings",
                 "cannot make " + folder->string() + " private: " + files::describe(made.error()));
  }
}

}  // namespace

int run_tray(int argc, char** argv) {
  diag::set_extra_sink(journal_event);
  std::expected<AppContext, std::string> built = std::unexpected(std::string());
  auto context_thread =
      thread::start({"", kContextStack}, [&built] { built = create_generated_context(); });
  if (!context_thread) {
    diag::report("start-up", std::string("unable to create thread with 8MiB stack: ") +
                                 std::strerror(context_thread.error()));
    return kStartupFailure;
  }
  context_thread->join();
  // The thread's own message first, then the fixed line, each a line of its own.
  if (!built) {
    diag::report("start-up", one_line(built.error()));
    diag::report("start-up", "the generated application context failed during its creation");
    return kStartupFailure;
  }

  // The application shares this connection; it is held until the application is gone.
  GDBusConnection* bus = nullptr;
  if (const auto cause = missing_desktop(argv[0], &bus)) {
    diag::report("start-up", "error while building Pelmoran: " + one_line(*cause));
    return kStartupFailure;
  }
  make_config_folder_private();

  Run run{std::move(*built), std::vector<std::string_view>(argv, argv + argc)};
  GtkApplication* app =
      gtk_application_new(std::string(shell::kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (app == nullptr) {
    diag::report("start-up", "error while building Pelmoran: could not create the application");
    g_object_unref(bus);
    return kStartupFailure;
  }
  init_windows(app, &run.context);
  init_flows(app);
  set_app_navigation_hook([] { lock_flow().on_app_navigation_started(); });
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), &run);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &run);
  g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  // Our own arguments ("--hidden") are read from `run.args`; GApplication sees none of them.
  char* no_args[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, no_args);
  // The process ends with _exit, which would cut a finished download's flush and rename short
  // and leave it complete under a hidden name; a flush that takes longer than this is given up.
  for (const std::string& left : await_finishing_downloads(kFinishingDownloadsWait)) {
    diag::report("download failed", left);
  }
  g_object_unref(app);
  g_object_unref(bus);
  return run.failed ? kStartupFailure : status;
}

}  // namespace pelmoran::tray

extern "C" __attribute__((visibility("default"))) int pelmoran_tray_run(int argc, char** argv) {
  return pelmoran::tray::run_tray(argc, argv);
}
