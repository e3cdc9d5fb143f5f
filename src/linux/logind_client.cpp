/*
 * Opens a private D-Bus connection and makes blocking calls to logind over it, where every failure
 * comes back as null, empty or nothing rather than as an error. call wraps one synchronous method
 * call in an owning VariantPtr. find_session chains such calls through three fallbacks to name
 * this process's session. read_property, read_session_flag and read_session_u64 unwrap a
 * Properties.Get reply once its type is checked. The caller's Connection owns the connection;
 * every other function only borrows the raw pointer.
 */
#include "linux/logind_client.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace pelmoran::logind {

void ConnectionClose::operator()(GDBusConnection* c) const {
  // Ends the connection and ignores any error, then drops the one reference that connect_bus took.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

Connection connect_bus(GBusType type) {
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  // The bus requires a client to authenticate and to register (Hello) before it may send calls,
  // which these two flags ask for.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (connection == nullptr) return nullptr;
  // Keeps the process running when the bus drops this connection.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

VariantPtr call(GDBusConnection* connection, const char* destination, const std::string& path,
                const char* interface, const char* method, GVariant* args, const char* reply_type,
                int timeout_ms) {
  // GDBus checks the reply against `reply_type` and returns null on a mismatch. The error is
  // dropped. A floating `args` is consumed by the call.
  return VariantPtr(g_dbus_connection_call_sync(
      connection, destination, path.c_str(), interface, method, args, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr));
}

std::string find_session(GDBusConnection* connection, const char* destination) {
  const auto object_path = [](const VariantPtr& reply) -> std::string {
    const gchar* path = nullptr;
    // "&o" borrows the path from the reply, so it is copied into the returned string while `reply`
    // is still alive.
    g_variant_get(reply.get(), "(&o)", &path);
    return path;
  };
  // Fails when logind places this process in no session.
  if (auto r = call(connection, destination, kManagerPath, kManagerInterface, "GetSessionByPID",
                    g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)")) {
    return object_path(r);
  }
  // An empty value counts as unset.
  if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') {
    if (auto r = call(connection, destination, kManagerPath, kManagerInterface, "GetSession",
                      g_variant_new("(s)", id), "(o)")) {
      return object_path(r);
    }
  }
  if (auto r = call(connection, destination, kManagerPath, kManagerInterface, "GetUser",
                    g_variant_new("(u)", static_cast<guint32>(::getuid())), "(o)")) {
    const std::string user = object_path(r);
    // The user's Display property is a (session id, object path) pair; "/" means the user has no
    // display session.
    if (auto d = call(connection, destination, user, kPropertiesInterface, "Get",
                      g_variant_new("(ss)", kUserInterface, "Display"), "(v)")) {
      // Unwraps the "(v)" tuple, then the variant inside it.
      VariantPtr display(g_variant_get_child_value(d.get(), 0));
      VariantPtr inner(g_variant_get_variant(display.get()));
      if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE("(so)"))) {
        const gchar* path = nullptr;
        g_variant_get(inner.get(), "(&s&o)", nullptr, &path);
        // `path` borrows from `inner` and is copied into the returned string before `inner` is
        // freed.
        if (g_strcmp0(path, "/") != 0) return path;
      }
    }
  }
  return {};
}

namespace {

// Null when the call fails or the property is not of `type`.
VariantPtr read_property(GDBusConnection* connection, const char* destination,
                         const std::string& session_path, const char* name,
                         const GVariantType* type) {
  auto r = call(connection, destination, session_path, kPropertiesInterface, "Get",
                g_variant_new("(ss)", kSessionInterface, name), "(v)");
  if (!r) return nullptr;
  VariantPtr boxed(g_variant_get_child_value(r.get(), 0));
  VariantPtr value(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(value.get(), type)) return nullptr;
  return value;
}

}  // namespace

std::optional<bool> read_session_flag(GDBusConnection* connection, const char* destination,
                                      const std::string& session_path, const char* name) {
  const auto value =
      read_property(connection, destination, session_path, name, G_VARIANT_TYPE_BOOLEAN);
  if (!value) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

std::optional<std::uint64_t> read_session_u64(GDBusConnection* connection, const char* destination,
                                              const std::string& session_path, const char* name) {
  const auto value =
      read_property(connection, destination, session_path, name, G_VARIANT_TYPE_UINT64);
  if (!value) return std::nullopt;
  return g_variant_get_uint64(value.get());
}

}  // namespace pelmoran::logind
