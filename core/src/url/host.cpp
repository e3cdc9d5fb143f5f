/*
 * Parses the host part of a URL into one of the Host kinds and serializes it back. A bracketed
 * input goes to the IPv6 parser. A non-special scheme keeps an opaque host, percent-encoded.
 * Anything else is percent-decoded, lossily decoded, passed through UTS #46 ToASCII (by
 * lowercasing alone when that gives the same result), and then read as IPv4 when its last label is
 * numeric.
 */
#include "url/host.hpp"

#include <unicode/uidna.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "url/percent.hpp"

namespace pelmoran::url::detail {
namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only called once is_ascii_hex has accepted c.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// An opaque host containing any of these fails.
bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied to the ASCII result of ToASCII, adding C0 controls, '%' and DEL to the host set.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Never returns an empty vector, so callers may use back(): "" gives {""} and "a..b." gives
// {"a","","b",""}. When no dot is found, dot - start overflows and substr clamps it to the end.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Saturates far above any value an IPv4 address can hold, so long digit runs cannot overflow.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// A prefix "0x" reads hex and a leading 0 reads octal, while a lone "0" stays decimal. "0x" alone
// is 0, "010" is 8, and "09" fails because 9 is not below 8.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (const char ch : s) {
    const char32_t c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // A clamped value still exceeds every limit parse_ipv4 applies, so it is rejected rather than
    // wrapped.
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored: "1.2.3.4." is judged by "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // "09" counts as a number though it does not parse, so "a.09" fails as an IPv4 address instead
  // of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// "192.168.1" gives 192, 168 and 1. The last number may take the remaining 256^2 range, so the
// address is 192<<24 + 168<<16 + 1, that is 192.168.0.1.
std::expected<Host, ParseError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ParseError::kIpv4);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(ParseError::kIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(ParseError::kIpv4);
  }
  std::uint64_t limit = 1;
  // numbers holds 1 to 4 entries, so the limit runs from 256^4 down to 256.
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::unexpected(ParseError::kIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  Host host;
  host.kind = Host::Kind::kIpv4;
  host.ipv4 = static_cast<std::uint32_t>(address);
  return host;
}

// in excludes the brackets. "::" reserves one zero piece and sets compress after it, and the tail
// is moved into place at the end. For "1::2": piece 0 is 1, compress is 2, piece 2 is 2, and one
// swap moves it to piece 7, giving 1:0:0:0:0:0:0:2.
std::expected<Host, ParseError> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : 0xFFFFFFFF; };
  constexpr char32_t kEof = 0xFFFFFFFF;
  const auto fail = std::unexpected(ParseError::kIpv6);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Nine or more pieces cannot fit.
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // For an embedded dotted quad, the hex digits just read are reparsed as decimal, and two
    // pieces must remain.
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_ascii_digit(at(p))) return fail;
        while (is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1:", fails.
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  Host host;
  host.kind = Host::Kind::kIpv6;
  host.ipv6 = address;
  return host;
}

// Opened once on first use and kept for the life of the process; a failure to open ends the
// process.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) {
      std::fprintf(stderr, "Pelmoran: url: ICU IDNA: %s\n", u_errorName(status));
      std::abort();
    }
    return made;
  }();
  return idna;
}

// The URL Standard's shortcut: for an ASCII domain none of whose labels starts with "xn--",
// UTS #46 ToASCII is ASCII lowercasing. It keeps ICU's IDNA tables unloaded (some 1 MiB resident)
// for the addresses that nearly every vault has.
bool lowercasing_suffices(std::string_view domain) {
  std::size_t label = 0;
  // Reaching the end counts as a final dot, so the last label is checked too: "a.XN--b" needs ICU,
  // while "a.xn-b" does not.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i < domain.size() && static_cast<unsigned char>(domain[i]) >= 0x80) return false;
    if (i != domain.size() && domain[i] != '.') continue;
    const auto text = domain.substr(label, i - label);
    if (text.size() >= 4 && (text[0] | 0x20) == 'x' && (text[1] | 0x20) == 'n' && text[2] == '-' &&
        text[3] == '-') {
      return false;
    }
    label = i + 1;
  }
  return true;
}

// Fails on an empty result or any forbidden domain byte.
std::optional<std::string> checked_domain(std::string out) {
  if (out.empty()) return std::nullopt;
  for (const char c : out) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return out;
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off: ICU checks both always, so their
// errors are masked here.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (lowercasing_suffices(domain)) {
    std::string out = domain;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return checked_domain(std::move(out));
  }
  // The length and hyphen errors ICU always reports; any other error fails the host.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // When the first guess is too small, ICU reports the needed length and the second attempt sizes
  // the buffer to it.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return checked_domain(std::move(out));
  }
  // Reached only if the second attempt overflows as well.
  return std::nullopt;
}

// Works on UTF-8 bytes, so "%41b" gives "Ab" while "%4g" and a trailing "%" stay literal. The
// result may be invalid UTF-8, which parse_host then decodes lossily.
std::string percent_decode(const std::u32string& input) {
  std::string bytes;
  for (const char32_t c : input) text::append_utf8(bytes, c);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char32_t h1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const char32_t h2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    if (bytes[i] == '%' && is_ascii_hex(h1) && is_ascii_hex(h2)) {
      out += static_cast<char>(hex_value(h1) * 16 + hex_value(h2));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

}  // namespace

std::expected<Host, ParseError> parse_host(const std::u32string& input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(ParseError::kIpv6);
    return parse_ipv6(std::u32string_view(input).substr(1, input.size() - 2));
  }
  if (not_special) {
    Host host;
    // An empty opaque host is kEmpty; an empty special host reaches checked_domain and fails.
    host.kind = input.empty() ? Host::Kind::kEmpty : Host::Kind::kOpaque;
    for (const char32_t c : input) {
      if (is_forbidden_host(c)) return std::unexpected(ParseError::kHost);
      append_encoded(host.name, c, EncodeSet::kC0Control);
    }
    return host;
  }
  std::string domain;
  for (const char32_t c : text::decode_utf8_lossy(percent_decode(input))) {
    text::append_utf8(domain, c);
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ParseError::kHost);
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  Host host;
  host.kind = Host::Kind::kDomain;
  host.name = std::move(*ascii);
  return host;
}

}  // namespace pelmoran::url::detail

namespace pelmoran::url {

std::string Host::serialize() const {
  switch (kind) {
    case Kind::kIpv4:
      // The high byte comes first: 0xC0A80001 gives 192.168.0.1.
      return std::to_string(ipv4 >> 24) + '.' + std::to_string((ipv4 >> 16) & 255) + '.' +
             std::to_string((ipv4 >> 8) & 255) + '.' + std::to_string(ipv4 & 255);
    case Kind::kIpv6: {
      // Compress the first longest run of two or more zero pieces.
      std::optional<std::size_t> compress;
      // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison keeps the
      // first of equal runs.
      std::size_t best = 1;
      for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        if (j - i > best) {
          best = j - i;
          compress = i;
        }
        i = j == i ? i + 1 : j;
      }
      std::string out = "[";
      // For [1,0,0,2,0,0,0,3] the run at 4 wins, giving [1:0:0:2::3]. The previous piece already
      // wrote one ':', except at the start, which needs "::".
      bool ignore0 = false;
      for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && ipv6[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
          out += i == 0 ? "::" : ":";
          ignore0 = true;
          continue;
        }
        char buf[8];
        // Lowercase hex without leading zeros; four digits and the terminator fit in buf.
        std::snprintf(buf, sizeof buf, "%x", ipv6[i]);
        out += buf;
        if (i != 7) out += ':';
      }
      return out + "]";
    }
    case Kind::kDomain:
    case Kind::kOpaque:
    case Kind::kEmpty:
      return name;
  }
  return name;
}

}  // namespace pelmoran::url
