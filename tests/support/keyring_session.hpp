#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

// A Secret Service of the tests' own: a private session bus that activates nothing, and on it a
// gnome-keyring-daemon whose login keyring is created and unlocked with a known password given
// on its standard input. Each process is started and stopped by its process id.
namespace pelmoran::testing {

// `env` holds "NAME=value" entries that replace or extend this process's environment.
// `death_signal` reaches the child when the test process ends.
inline pid_t spawn_process(const std::vector<std::string>& argv, int stdin_fd,
                           const std::vector<std::string>& env = {}, int death_signal = SIGTERM) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& mine : env) replaced = replaced || std::string_view(mine).starts_with(name);
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child dies with the test process, however that ends (a sanitizer abort included), so no
  // daemon outlives a test run.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;  // -1 on failure
  ::prctl(PR_SET_PDEATHSIG, death_signal);
  if (::getppid() != parent) ::_exit(127);
  if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

inline void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);  // one that a test paused ends too
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A service's start-up (a Python interpreter importing D-Bus bindings) can take tens of seconds
// on a loaded machine; the deadline only bounds how long a start that failed takes to show.
template <class Ready>
bool wait_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The session bus. Its address goes into this process's environment, so that start it before the
// first D-Bus use of the process; it lives until the process ends.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& folder) {
    const auto socket = folder / "bus";
    const auto config = folder / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    address_ = "unix:path=" + socket.string();
    pid_ = spawn_process({"dbus-daemon", "--config-file=" + config.string(), "--nofork"}, -1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ready_ = pid_ > 0 && wait_until([&] { return connect() != nullptr; });
  }
  ~PrivateSessionBus() {
    // GLib's shared session connection ends the process when its bus goes away.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
    stop_process(pid_);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ready() const { return ready_; }

  // A connection of the harness's own, never GLib's shared one.
  struct ConnectionUnref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
  };
  using Connection = std::unique_ptr<GDBusConnection, ConnectionUnref>;
  Connection connect() const {
    return Connection(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One keyring daemon on the bus, its files under `home`.
class KeyringDaemon {
 public:
  static constexpr const char* kPassword = "test-login-password";

  KeyringDaemon(const PrivateSessionBus& bus, std::filesystem::path home)
      : bus_(bus), home_(std::move(home)) {}
  ~KeyringDaemon() { stop(); }
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // Creates the login keyring on first start and unlocks it; waits until it is the default.
  bool start() {
    std::filesystem::create_directories(home_ / "runtime");
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    const std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
    };
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    pid_ =
        spawn_process({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                      pipe_fds[0], env);
    ::close(pipe_fds[0]);
    const std::string password = kPassword;
    const bool written = pid_ > 0 && ::write(pipe_fds[1], password.data(), password.size()) ==
                                         static_cast<ssize_t>(password.size());
    ::close(pipe_fds[1]);
    return pid_ > 0 && written && wait_until([&] { return !default_collection().empty(); });
  }

  void stop() { stop_process(pid_); }
  // Stops the daemon where it stands (SIGSTOP), its bus name kept, or lets it go on.
  bool pause(bool paused) { return pid_ > 0 && ::kill(pid_, paused ? SIGSTOP : SIGCONT) == 0; }

  // Whether the Secret Service's name is held by this daemon's process. The bus answers, so this
  // holds while the daemon is stopped too; false once it has died or lost the name.
  bool owns_name() const {
    const auto connection = bus_.connect();
    if (!connection || pid_ <= 0) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 owner = 0;
    g_variant_get(reply, "(u)", &owner);
    g_variant_unref(reply);
    return static_cast<pid_t>(owner) == pid_;
  }

  // Locks the default collection as a screen locker or the user would; no prompt is needed.
  bool lock() {
    const auto path = default_collection();
    if (path.empty()) return false;
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", path.c_str());
    GVariant* reply = call("Lock", g_variant_new("(ao)", &objects));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // The object path of the collection behind the alias "default", empty while there is none.
  std::string default_collection() {
    GVariant* reply = call("ReadAlias", g_variant_new("(s)", "default"));
    if (reply == nullptr) return {};
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string result = std::string(path) == "/" ? "" : path;
    g_variant_unref(reply);
    return result;
  }

 private:
  GVariant* call(const char* method, GVariant* args) {
    const auto connection = bus_.connect();
    if (!connection) {
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    return g_dbus_connection_call_sync(connection.get(), "org.freedesktop.secrets",
                                       "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                       method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                       nullptr, nullptr);
  }

  const PrivateSessionBus& bus_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
};

}  // namespace pelmoran::testing
