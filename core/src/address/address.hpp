#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

// The rules about the one address that the program trusts: the user's vault.
namespace pelmoran::address {

enum class AddressError { kEmpty, kNotHttps, kMalformed, kExtraParts };

// The reason code that the setup page receives: "empty", "not_https", "malformed", "extra_parts".
std::string_view to_string(AddressError error);

enum class NavigationVerdict { kAllow, kOpenExternally, kBlock };

// Turns a typed or stored address into the vault URL: https, a host, maybe a port, path "/".
std::expected<url::Url, AddressError> check_vault_address(std::string_view text);

// "https://" host [":" port], as stored in the settings and compared with Origin headers.
std::string vault_origin(const url::Url& vault_url);

// The vault origin followed by "/app/".
url::Url app_url(const url::Url& vault_url);

// Whether the vault window may load `target`, must hand it to the system, or must drop it.
NavigationVerdict classify_navigation(const url::Url& vault_url, const url::Url& target);

}  // namespace pelmoran::address
