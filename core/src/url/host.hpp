#pragma once

#include <expected>
#include <string>

#include "url/url.hpp"

namespace pelmoran::url::detail {

// The host parser, given the host's code points as the URL parser gathered them.
std::expected<Host, ParseError> parse_host(const std::u32string& input, bool not_special);

}  // namespace pelmoran::url::detail
