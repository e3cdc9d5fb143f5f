#pragma once

#include <string_view>

// Fixed labels of the extension bridge. Records and wrapped values made under one label open only
// under the same label: never change one while a record file or an extension's wrapped key may
// still exist.
namespace pelmoran::ext_unlock {

// HKDF info of the key that seals the bridge's secret key in its record.
inline constexpr std::string_view kRecordSealLabel = "pelmoran/v1/bridge-record-seal-key";
// HKDF info of the key that wraps the extension's key.
inline constexpr std::string_view kWrapKeyLabel = "pelmoran/v1/bridge-wrap-key";
// AES-GCM associated data of the wrapped extension key, the same in both directions.
inline constexpr std::string_view kWrapAadLabel = "pelmoran/v1/bridge-aad";

static_assert(kRecordSealLabel.size() == 34);
static_assert(kWrapKeyLabel.size() == 27);
static_assert(kWrapAadLabel.size() == 22);

}  // namespace pelmoran::ext_unlock
