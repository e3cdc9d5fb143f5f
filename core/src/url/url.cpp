/*
 * Turns text into a Url with a single-pass state machine. preprocess trims and cleans the input,
 * then parse walks its code points through State values. Along the way it fills the scheme,
 * credentials, host, port, path segments, query and fragment, and consults an optional base for
 * relative input. Hosts go to detail::parse_host, and every other component is percent-encoded as
 * it is appended. href, pathname and origin serialize those fields back, and form_urlencode reuses
 * the same encoder for name/value pairs.
 */
#include "url/url.hpp"

#include "text/utf8.hpp"
#include "url/host.hpp"
#include "url/percent.hpp"

namespace pelmoran::url {
namespace {

using detail::append_encoded;
using detail::EncodeSet;

// Sentinel for the end of input; it lies above every Unicode code point, so it never equals a
// decoded character, and states treat it as the end of whatever they are reading.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t to_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Accepts both "C:" and "C|"; is_normalized_drive_letter accepts only the colon form, which kPath
// writes after converting.
bool is_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// A drive letter counts only when it is the whole remainder or is followed by a path, query or
// fragment delimiter: "C:/x" qualifies, "C:x" does not.
bool starts_with_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
// Dot segments may arrive percent-encoded in either case, so "%2E" and ".%2e" count as dots too.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequal(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") ||
         ascii_iequal(s, "%2e%2e");
}

// Drops the last segment, except that a file URL whose only segment is a drive letter such as "C:"
// keeps it, so ".." cannot climb above the drive; an empty path stays empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::u32string preprocess(std::string_view input) {
  const std::u32string all = text::decode_utf8_lossy(input);
  std::size_t begin = 0;
  std::size_t end = all.size();
  while (begin < end && all[begin] <= 0x20) ++begin;
  while (end > begin && all[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = all[i];
    // Tab, LF and CR are removed even in the middle of the text; other controls stay and are
    // percent-encoded later.
    if (c != 0x09 && c != 0x0A && c != 0x0D) out += c;
  }
  return out;
}

// When a state hands a character on, it sets the next state and decrements p, so the loop's
// increment makes the new state read the same character again.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Used when a relative reference keeps the base's authority; the caller decides what happens to
// the path and query.
void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

}  // namespace

std::string_view to_string(ParseError error) {
  switch (error) {
    case ParseError::kMissingScheme:
      return "missing scheme";
    case ParseError::kHost:
      return "invalid host";
    case ParseError::kIpv4:
      return "invalid IPv4 address";
    case ParseError::kIpv6:
      return "invalid IPv6 address";
    case ParseError::kPort:
      return "invalid port";
    case ParseError::kCredentials:
      return "credentials without a host";
  }
  return "unknown";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme); }

std::expected<Url, ParseError> parse(std::string_view text, const Url* base) {
  const std::u32string in = preprocess(text);
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  Url url;
  State state = State::kSchemeStart;
  std::u32string buffer;  // scheme, authority and host states
  std::string segment;    // path state: already percent-encoded
  // at_sign_seen makes a later "@" carry the earlier one into the credentials; inside_brackets
  // stops a colon inside an IPv6 literal from starting the port; password_token_seen sends
  // everything after the first credentials colon to the password.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Signed because states step p back to -1 to restart, and rewind it over the host buffer.
  std::ptrdiff_t p = 0;

  // Looks at the code point after p, not at p itself.
  const auto remaining_starts_with = [&](char32_t c) { return p + 1 < n && in[p + 1] == c; };
  // The query is engaged but empty, which separates "h?" from "h", because href writes '?'
  // whenever query is set.
  const auto start_query = [&] {
    url.query = std::string();
    state = State::kQuery;
  };
  const auto start_fragment = [&] {
    url.fragment = std::string();
    state = State::kFragment;
  };
  // "//" moves on to the authority past both slashes; anything else is read again in `fallback`.
  const auto two_slashes_or = [&](State fallback) {
    // When both slashes match, this ++p plus the loop's increment moves past the second slash.
    if (p < n && in[p] == '/' && remaining_starts_with('/')) {
      state = State::kSpecialAuthorityIgnoreSlashes;
      ++p;
    } else {
      state = fallback;
      --p;
    }
  };

  // Every state reads c at p; afterwards p advances unless it has reached n, so the end is seen as
  // kEof and can flush pending host, port or segment text before the loop stops.
  for (;;) {
    const char32_t c = p < n ? in[p] : kEof;
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer += to_lower(c);
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // Input that does not start with a letter has no scheme; stepping back lets kNoScheme
          // see the same character.
          --p;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(c);
        } else if (c == ':') {
          // Already lowercase, because each code point was lowered as it was buffered.
          url.scheme.assign(buffer.begin(), buffer.end());
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::kPathOrAuthority;
            // Skips the slash just checked; kPathOrAuthority then tests the character after it for
            // a second slash.
            ++p;
          } else {
            // A non-special scheme with no slash after the colon, such as "data:text/plain,x",
            // keeps everything up to ? or # as one opaque segment.
            url.opaque_path = true;
            url.path = {std::string()};
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: the input is reread from its first code point (p becomes 0
          // after the increment) as a scheme-less reference; this also happens at the end of input
          // when no colon appeared.
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;

      case State::kNoScheme:
        // With no base, or against an opaque-path base, only a bare fragment can be resolved.
        if (!base || (base->opaque_path && c != '#')) {
          return std::unexpected(ParseError::kMissingScheme);
        }
        // For example, "#x" against "data:a" keeps the base's scheme, path and query and replaces
        // only the fragment.
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          start_fragment();
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        two_slashes_or(State::kRelative);
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        // Special schemes treat a backslash as a slash.
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // A single slash followed by a non-slash, as in "/app/", keeps the base authority and
          // starts a new absolute path.
          copy_authority(url, *base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        two_slashes_or(State::kSpecialAuthorityIgnoreSlashes);
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // A second "@" means the first belonged to the credentials: with "a@b@c" the buffer "b"
          // becomes "%40b", and '%' is not in the userinfo set, so the username ends as "a%40b".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t cp : buffer) {
            // Only the first colon separates the two; later colons go into the password and are
            // encoded.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, cp,
                           EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(ParseError::kCredentials);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += c;
        }
        break;

      case State::kHost:
        // Brackets hide IPv6 colons, so "[::1]:443" splits only at the colon after ']'.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(ParseError::kHost);
          auto host = detail::parse_host(buffer, !url.is_special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.is_special() && c == '\\')) {
          // Stepped back so that kPathStart sees the delimiter.
          --p;
          // Only special schemes refuse an empty host here; for others the empty buffer goes on to
          // parse_host.
          if (url.is_special() && buffer.empty()) return std::unexpected(ParseError::kHost);
          auto host = detail::parse_host(buffer, !url.is_special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url.is_special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char32_t d : buffer) {
              // Checked after each digit so the value never grows far past 65535: "65536" fails at
              // its last digit, while "08080" yields 8080.
              port = port * 10 + (d - '0');
              if (port > 65535) return std::unexpected(ParseError::kPort);
            }
            // A port equal to the scheme default is stored as none; a bare ':' with no digits also
            // leaves the port unset.
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          // Any other character, such as a letter, makes the port invalid.
          return std::unexpected(ParseError::kPort);
        }
        break;

      case State::kFile:
        url.scheme = "file";
        url.host = Host{};
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query.reset();
            // Input that begins with its own drive letter, such as "C:/x", replaces the base path
            // entirely; otherwise the base's last segment is dropped as for any relative path.
            if (!starts_with_drive_letter(std::u32string_view(in).substr(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(std::u32string_view(in).substr(p)) &&
                !base->path.empty() && is_normalized_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // A drive letter is not a host: it carries over into the path.
            segment.assign(buffer.begin(), buffer.end());
            buffer.clear();
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = Host{};
            state = State::kPathStart;
          } else {
            auto host = detail::parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            if (host->kind == Host::Kind::kDomain && host->name == "localhost") host = Host{};
            url.host = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::kPathStart:
        if (url.is_special()) {
          state = State::kPath;
          // Special paths always begin with a slash: one leading slash or backslash is consumed,
          // and anything else is reread as segment text; for non-special URLs, EOF here leaves the
          // path empty.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#') {
          // slash tells whether more segments follow, which decides whether a trailing dot segment
          // leaves an empty last segment.
          const bool slash = c == '/' || (url.is_special() && c == '\\');
          if (is_double_dot(segment)) {
            shorten_path(url);
            // A trailing ".." keeps directory form: "/a/b/.." becomes ["a",""], written "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(segment)) {
            // The first segment of a file path, such as "C|", is normalized to "C:".
            if (url.scheme == "file" && url.path.empty() && segment.size() == 2 &&
                is_alpha(static_cast<unsigned char>(segment[0])) &&
                (segment[1] == ':' || segment[1] == '|')) {
              segment[1] = ':';
            }
            url.path.push_back(segment);
          }
          segment.clear();
          if (c == '?') {
            start_query();
          }
          if (c == '#') {
            start_fragment();
          }
        } else {
          append_encoded(segment, c, EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          // Opaque paths escape only controls and non-ASCII, so spaces and punctuation stay as
          // typed.
          append_encoded(url.path[0], c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          // Special schemes also escape the apostrophe in queries.
          append_encoded(*url.query, c,
                         url.is_special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        // The fragment takes everything to the end, including further '#'.
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::kFragment);
        break;
    }
    // By this point the end has already been handled as kEof.
    if (p >= n) break;
    ++p;
  }
  return url;
}

std::string Url::pathname() const {
  // An opaque path is returned as its single segment; otherwise each segment gets a leading '/',
  // so ["a",""] gives "/a/" and an empty vector gives "".
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& s : path) {
    out += '/';
    out += s;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ':';
  // Credentials and port are written only when there is a host, and '@' only when the username or
  // password is non-empty.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += host->serialize();
    if (port) out += ':' + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    const auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    // Default ports are already absent from port, so no check is needed here.
    std::string out = scheme + "://" + hostname();
    if (port) out += ':' + std::to_string(*port);
    return out;
  }
  return "null";
}

// Strings are read as UTF-8 with invalid bytes replaced; a space becomes '+', and anything in the
// form set is escaped byte by byte; an empty list gives "".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto encode = [](std::string& out, std::string_view s) {
    for (const char32_t c : text::decode_utf8_lossy(s)) {
      if (c == ' ') {
        out += '+';
      } else {
        append_encoded(out, c, EncodeSet::kForm);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The separator goes before every pair but the first.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace pelmoran::url
