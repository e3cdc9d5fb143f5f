#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

// Small synchronous helpers for talking to systemd-logind over a D-Bus connection of our own.
namespace pelmoran::logind {

inline constexpr const char* kLogindName = "org.freedesktop.login1";
inline constexpr const char* kManagerPath = "/org/freedesktop/login1";
inline constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
inline constexpr const char* kUserInterface = "org.freedesktop.login1.User";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr int kCallTimeoutMs = 5'000;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ConnectionClose {
  void operator()(GDBusConnection* c) const;
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionClose>;

// A private connection to the bus, never GLib's shared one, which ends the process when its bus
// goes away. Null when the bus cannot be reached.
Connection connect_bus(GBusType type);

// A method call to `destination` without auto-starting it; null on any failure or on a reply of
// another type.
VariantPtr call(GDBusConnection* connection, const char* destination, const std::string& path,
                const char* interface, const char* method, GVariant* args, const char* reply_type,
                int timeout_ms = kCallTimeoutMs);

// The object path of our own session: the one of this process, else the one the login named in
// XDG_SESSION_ID, else the user's display session. Empty when logind names none.
std::string find_session(GDBusConnection* connection, const char* destination);

// A boolean or a 64-bit unsigned property of the session.
std::optional<bool> read_session_flag(GDBusConnection* connection, const char* destination,
                                      const std::string& session_path, const char* name);
std::optional<std::uint64_t> read_session_u64(GDBusConnection* connection, const char* destination,
                                              const std::string& session_path, const char* name);

}  // namespace pelmoran::logind
