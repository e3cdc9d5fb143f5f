#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// The objects the Bluetooth LE worker exports to BlueZ: their interfaces and property values,
// and the tree BlueZ reads before it accepts the application.
namespace pelmoran::ble {

inline constexpr std::string_view kServiceUuid = "3b9d41c2-8e57-4a1f-b6d0-5c2e91f7a843";
inline constexpr std::string_view kWriteCharacteristicUuid = "a74e0c19-d23b-4f85-9e61-0b8f3d5c2a76";
inline constexpr std::string_view kIndicateCharacteristicUuid =
    "6c1f8b3e-7a42-4d09-85b3-e2d94a0f1c58";

// The objects the worker exports while its service exists.
inline constexpr std::string_view kAppPath = "/org/pelmoran/desktop/ble";
inline constexpr std::string_view kServicePath = "/org/pelmoran/desktop/ble/service0";
inline constexpr std::string_view kWritePath = "/org/pelmoran/desktop/ble/service0/char0";
inline constexpr std::string_view kIndicatePath = "/org/pelmoran/desktop/ble/service0/char1";
inline constexpr std::string_view kAdvertisementPath = "/org/pelmoran/desktop/ble/advertisement0";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

GVariant* byte_array(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> bytes_of(GVariant* ay);
// Whether an a{sa{sv}} of BlueZ's objects holds `name`.
bool has_interface(GVariant* interfaces, const char* name);

// What changes on the indicate characteristic.
struct GattObjectState {
  bool notifying = false;
  std::span<const std::uint8_t> value;
};

// One interface of the application root, the service, the characteristics or the advertisement,
// from introspection data parsed once and kept for the process's life.
GDBusInterfaceInfo* exported_interface(const char* name);
// One property of one of our objects (a floating value), or null when it has none.
GVariant* gatt_property(std::string_view path, std::string_view name, const GattObjectState& state);
// The reply to GetManagedObjects on the application root: the service and its characteristics.
GVariant* gatt_managed_objects(const GattObjectState& state);

}  // namespace pelmoran::ble
