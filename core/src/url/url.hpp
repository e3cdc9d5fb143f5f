#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A URL parser that follows the WHATWG URL Standard: the basic URL parser (without state
// override), host parsing with UTS #46 through ICU, IPv4 and IPv6 addresses, the serializers and
// the ASCII serialization of origins. Only UTF-8 is spoken.
namespace pelmoran::url {

struct Host {
  enum class Kind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };
  Kind kind = Kind::kEmpty;
  std::string name;  // a domain or an opaque host
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  std::string serialize() const;
  friend bool operator==(const Host&, const Host&) = default;
};

enum class ParseError {
  kMissingScheme,  // a relative reference with no base to resolve it against
  kHost,           // a host that does not parse (IDNA, forbidden code points, empty)
  kIpv4,
  kIpv6,
  kPort,         // not digits, or above 65535
  kCredentials,  // an "@" with no host after it
};

std::string_view to_string(ParseError error);

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; when opaque_path, exactly one: the opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // The serializations that the Standard names: href, the path as a "pathname", the origin.
  std::string href() const;
  std::string pathname() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and a blob whose path is such a
  // URL); "null" for every opaque origin.
  std::string origin() const;
  std::string hostname() const { return host ? host->serialize() : std::string(); }

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` as a URL, resolved against `base` when given.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// The port that a special scheme drops; none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The application/x-www-form-urlencoded serializer: name=value pairs joined with "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace pelmoran::url
