#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmoran::address {

// Whether a fetched page is the vault app. `content_type` is absent when the response had none
// or its value held bytes other than visible ASCII and tabs. Markers are compared byte for byte,
// with no HTML parsing, so that a page cannot pass by looking similar.
bool is_vault_page(int status, std::optional<std::string_view> content_type, std::string_view text);

}  // namespace pelmoran::address
