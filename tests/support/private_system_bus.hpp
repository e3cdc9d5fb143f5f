#pragma once

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/keyring_session.hpp"

// A system bus of the tests' own with logind's stand-in (python-dbusmock's logind template) on it,
// holding one active local session "c1" of the test's user; other stand-ins (BlueZ's, in
// support/bluez_bus.hpp) can join the same bus. Its address goes into this process's environment;
// each process is started and stopped by its process id.
namespace pelmoran::testing {

inline constexpr const char* kLogind = "org.freedesktop.login1";
inline constexpr const char* kManager = "/org/freedesktop/login1";
inline constexpr const char* kSession = "/org/freedesktop/login1/session/c1";

// Points the process at our session "c1", at settings under `folder` and at a session bus where
// nothing listens (no Secret Service: sealed files cannot be opened), as tests of the phone-nearby
// thread want it.
inline void use_session_without_keyring(const std::filesystem::path& folder) {
  ::setenv("XDG_SESSION_ID", "c1", 1);
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "none").string()).c_str(), 1);
}

class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(const std::filesystem::path& folder) : folder_(folder) {
    const auto socket = folder / "system_bus_socket";
    std::ofstream(folder / "system.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << socket.string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow send_type=\"*\"/><allow receive_sender=\"*\"/><allow receive_type=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    address_ = "unix:path=" + socket.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSystemBus() { stop(); }
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  const std::string& address() const { return address_; }

  // The bus with logind's stand-in.
  bool start() { return start_daemon() && start_logind(); }
  // The bus alone.
  bool start_daemon() {
    daemon_ = spawn_process(
        {"dbus-daemon", "--config-file=" + (folder_ / "system.conf").string(), "--nofork"}, -1);
    return daemon_ > 0 && wait_until([&] { return connect() != nullptr; });
  }
  void stop() {
    stop_logind();
    stop_process(daemon_);
  }

  // logind's stand-in with one active local session "c1" of ours.
  bool start_logind() {
    logind_ = spawn_process({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, -1,
                            {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    if (logind_ <= 0 || !wait_until([&] { return !owner_of(kLogind).empty(); })) {
      return false;
    }
    return call(
        kManager, "org.freedesktop.DBus.Mock", "AddSession",
        g_variant_new("(ssusb)", "c1", "seat0", static_cast<guint32>(::getuid()), "tester", TRUE));
  }
  void stop_logind() { stop_process(logind_); }
  // Stops logind's stand-in where it stands (SIGSTOP), its bus name kept, or lets it go on.
  bool pause_logind(bool paused) {
    return logind_ > 0 && ::kill(logind_, paused ? SIGSTOP : SIGCONT) == 0;
  }

  PrivateSessionBus::Connection connect() const {
    return PrivateSessionBus::Connection(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
  }

  bool call(const char* path, const char* interface, const char* method, GVariant* args,
            GVariant** reply_out = nullptr) {
    const auto c = connect();
    if (!c) return false;
    GVariant* reply =
        g_dbus_connection_call_sync(c.get(), kLogind, path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    if (reply_out != nullptr) {
      *reply_out = reply;
    } else {
      g_variant_unref(reply);
    }
    return true;
  }

  bool emit_from_logind(const char* path, const char* interface, const char* member,
                        GVariant* args) {
    // The mock wants the arguments' signature without the tuple's parentheses.
    std::string signature = g_variant_get_type_string(args);
    signature = signature.substr(1, signature.size() - 2);
    GVariant* values = variant_array(args);
    return call(path, "org.freedesktop.DBus.Mock", "EmitSignal",
                g_variant_new("(sss@av)", interface, member, signature.c_str(), values));
  }

  bool set_session(const char* property, bool value) {
    GVariantBuilder changes;
    g_variant_builder_init(&changes, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changes, "{sv}", property, g_variant_new_boolean(value));
    return call(kSession, "org.freedesktop.DBus.Mock", "UpdateProperties",
                g_variant_new("(sa{sv})", "org.freedesktop.login1.Session", &changes));
  }

  // How often logind's stand-in was asked `method` on the object at `path`.
  std::size_t calls_of(const char* path, const char* method) {
    GVariant* reply = nullptr;
    if (!call(path, "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", method),
              &reply)) {
      return 0;
    }
    GVariant* calls = g_variant_get_child_value(reply, 0);
    const std::size_t n = g_variant_n_children(calls);
    g_variant_unref(calls);
    g_variant_unref(reply);
    return n;
  }

  std::string owner_of(const char* name) const {
    const auto c = connect();
    if (!c) return {};
    GVariant* reply = g_dbus_connection_call_sync(
        c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply == nullptr) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string result = owner;
    g_variant_unref(reply);
    return result;
  }

  // Whether the session watch's sleep delay lock is among logind's inhibitors.
  bool inhibiting() { return has_inhibitor("sleep", "Pelmoran", "lock the vault first", "delay"); }

  // Whether one of logind's inhibitors matches all four.
  bool has_inhibitor(std::string_view what_wanted, std::string_view who_wanted,
                     std::string_view why_wanted, std::string_view mode_wanted) {
    GVariant* reply = nullptr;
    if (!call(kManager, "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply)) {
      return false;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    bool found = false;
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
      found = found || (what == what_wanted && who == who_wanted && why == why_wanted &&
                        mode == mode_wanted);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
  }

 private:
  static GVariant* variant_array(GVariant* args) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    GVariantIter iter;
    g_variant_iter_init(&iter, args);
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
      g_variant_builder_add(&b, "v", child);
      g_variant_unref(child);
    }
    g_variant_unref(g_variant_ref_sink(args));
    return g_variant_builder_end(&b);
  }

  std::filesystem::path folder_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t logind_ = -1;
};

}  // namespace pelmoran::testing
