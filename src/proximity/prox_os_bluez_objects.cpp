/*
 * Builds the GVariant values BlueZ reads from the exported objects: byte arrays in both
 * directions, the introspection data used to export each interface, single properties looked up by
 * object path and name, and the GetManagedObjects tree. gatt_managed_objects walks the service and
 * both characteristics, and properties_of asks gatt_property for each listed name, so a property
 * added in gatt_property reaches the tree only if properties_of lists it too. Only Notifying and
 * Value change, and both come from the GattObjectState passed in.
 */
#include "proximity/prox_os_bluez_objects.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace pelmoran::ble {

GVariant* byte_array(std::span<const std::uint8_t> bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// An empty array may hand back a null pointer, so n == 0 yields an empty vector rather than
// building a range from p.
std::vector<std::uint8_t> bytes_of(GVariant* ay) {
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(ay, &n, 1));
  return n == 0 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(p, p + n);
}

// g_variant_lookup_value returns a new reference or null; VariantPtr drops it at once, since only
// its presence matters.
bool has_interface(GVariant* interfaces, const char* name) {
  VariantPtr found(g_variant_lookup_value(interfaces, name, nullptr));
  return found != nullptr;
}

namespace {

// Every property is read-only. WriteValue's second argument is BlueZ's options dictionary, and
// ObjectManager is served on the application root.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <method name="Confirm"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
    <property name="Notifying" type="b" access="read"/>
    <property name="Value" type="ay" access="read"/>
  </interface>
  <interface name="org.bluez.LEAdvertisement1">
    <method name="Release"/>
    <property name="Type" type="s" access="read"/>
    <property name="ServiceUUIDs" type="as" access="read"/>
    <property name="Discoverable" type="b" access="read"/>
  </interface>
</node>)";

// Any path other than the service's is treated as a characteristic. Value is not listed, so the
// tree omits it, while a direct Get of Value still answers.
GVariant* properties_of(std::string_view path, const GattObjectState& state) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const char* name) {
    if (GVariant* v = gatt_property(path, name, state))
      g_variant_builder_add(&props, "{sv}", name, v);
  };
  if (path == kServicePath) {
    add("UUID");
    add("Primary");
  } else {
    add("UUID");
    add("Service");
    add("Flags");
    if (path == kIndicatePath) add("Notifying");
  }
  return g_variant_builder_end(&props);
}

}  // namespace

GDBusInterfaceInfo* exported_interface(const char* name) {
  // Parsed on the first call and never freed; a name absent from the XML gives null.
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return g_dbus_node_info_lookup_interface(node, name);
}

GVariant* gatt_managed_objects(const GattObjectState& state) {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  // The advertisement is not part of this tree.
  const std::pair<std::string_view, const char*> entries[] = {
      {kServicePath, "org.bluez.GattService1"},
      {kWritePath, "org.bluez.GattCharacteristic1"},
      {kIndicatePath, "org.bluez.GattCharacteristic1"},
  };
  for (const auto& [path, interface] : entries) {
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    // The "@" formats take the floating values, so the builders end up owning them.
    g_variant_builder_add(&interfaces, "{s@a{sv}}", interface, properties_of(path, state));
    g_variant_builder_add(&objects, "{o@a{sa{sv}}}", std::string(path).c_str(),
                          g_variant_builder_end(&interfaces));
  }
  // Wrapped in a tuple because it is the method reply's out-argument list.
  return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects));
}

GVariant* gatt_property(std::string_view path, std::string_view name,
                        const GattObjectState& state) {
  const auto strings = [](std::initializer_list<const char*> items) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const char* s : items) g_variant_builder_add(&b, "s", s);
    return g_variant_builder_end(&b);
  };
  // A string_view need not end in a null byte, so UUIDs and paths are copied into std::string
  // before reaching the C calls.
  const std::string service(kServiceUuid);
  if (path == kServicePath) {
    if (name == "UUID") return g_variant_new_string(service.c_str());
    if (name == "Primary") return g_variant_new_boolean(TRUE);
  } else if (path == kWritePath || path == kIndicatePath) {
    const bool write = path == kWritePath;
    if (name == "UUID") {
      return g_variant_new_string(
          std::string(write ? kWriteCharacteristicUuid : kIndicateCharacteristicUuid).c_str());
    }
    if (name == "Service") return g_variant_new_object_path(std::string(kServicePath).c_str());
    // Plain protection: no encrypt or authenticate flags; nothing readable.
    if (name == "Flags") return strings({write ? "write" : "indicate"});
    // Only the indicate characteristic has these two; asking the write characteristic falls
    // through to null.
    if (!write && name == "Notifying") return g_variant_new_boolean(state.notifying);
    if (!write && name == "Value") return byte_array(state.value);
  } else if (path == kAdvertisementPath) {
    if (name == "Type") return g_variant_new_string("peripheral");
    if (name == "ServiceUUIDs") return strings({service.c_str()});
    if (name == "Discoverable") return g_variant_new_boolean(TRUE);
  }
  // Unknown paths or names get null, which properties_of skips.
  return nullptr;
}

}  // namespace pelmoran::ble
