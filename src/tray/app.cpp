// The tray application: assembled on GTK, WebKitGTK and AppIndicator, and loaded by the entry
// only in this role.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/window_state.hpp"
#include "services/services.hpp"
#include "shell/identity.hpp"
#include "thread/thread.hpp"
#include "tray/app_context.hpp"
#include "tray/flows.hpp"
#include "tray/hardening.hpp"
#include "tray/main_loop.hpp"
#include "tray/setup_step.hpp"
#include "tray/tray_menu.hpp"
#include "tray/windows.hpp"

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
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    run->failed = true;
    g_application_quit(application);
  }
}

// A session that ends the program with a signal still gets the orderly exit.
gboolean on_quit_signal(gpointer application) {
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication* application, gpointer data) {
  const auto* run = static_cast<Run*>(data);
  if (!run->context.icon_path.empty()) {
    gtk_window_set_default_icon_from_file(run->context.icon_path.c_str(), nullptr);
  }
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal, on_quit_signal, application);
}

void on_shutdown(GApplication*, gpointer) {
  save_window_state();
  services::quick_unlock().clear_kept_entry();
  set_loop_alive(false);
}

}  // namespace

int run_tray(int argc, char** argv) {
  std::expected<AppContext, std::string> built = std::unexpected(std::string());
  auto context_thread =
      thread::start({"", kContextStack}, [&built] { built = create_generated_context(); });
  if (!context_thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 std::strerror(context_thread.error()));
    return kStartupFailure;
  }
  context_thread->join();
  if (!built) {
    std::fprintf(stderr, "%s\nthe generated application context failed during its creation\n",
                 built.error().c_str());
    return kStartupFailure;
  }

  Run run{std::move(*built), std::vector<std::string_view>(argv, argv + argc)};
  GtkApplication* app =
      gtk_application_new(std::string(shell::kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (app == nullptr) {
    std::fprintf(stderr, "error while building Pelmoran: could not create the application\n");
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
  g_object_unref(app);
  return run.failed ? kStartupFailure : status;
}

}  // namespace pelmoran::tray

extern "C" __attribute__((visibility("default"))) int pelmoran_tray_run(int argc, char** argv) {
  return pelmoran::tray::run_tray(argc, argv);
}
