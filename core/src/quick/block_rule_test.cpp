#include "quick/block_rule.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "quick/endpoint.hpp"
#include "url/url.hpp"

namespace pelmoran::quick {
namespace {

constexpr std::string_view kOrigin = "https://vault.example:8443";

// What a lenient server makes of a path: one layer of percent-decoding, a backslash for a slash,
// repeated slashes merged, dot segments removed, letter case ignored.
struct Decoded {
  std::string path;
  bool climbs = false;  // a ".." segment was there to remove
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

Decoded decode(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
        hex_value(raw[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    }
    if (c == '\\') c = '/';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '/' && !text.empty() && text.back() == '/') continue;
    text += c;
  }
  Decoded out;
  std::vector<std::string> kept;
  std::size_t start = 1;
  bool trailing = false;
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    const std::string segment = text.substr(start, end - start);
    const bool last = end == text.size();
    trailing = false;
    if (segment == "..") {
      out.climbs = true;
      if (!kept.empty()) kept.pop_back();
      trailing = true;
    } else if (segment == ".") {
      trailing = true;
    } else if (!last || !segment.empty()) {
      kept.push_back(segment);
    } else {
      trailing = true;
    }
    start = end + 1;
  }
  out.path = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out.path += kept[i];
    if (i + 1 < kept.size()) out.path += '/';
  }
  if (trailing && !kept.empty()) out.path += '/';
  return out;
}

// The engine's dialect is a subset of ECMAScript's; it matches case-insensitively, anywhere
// unless anchored.
class Rule {
 public:
  Rule() {
    for (const auto& pattern : folder_block_patterns(kEndpointFolder)) {
      patterns_.emplace_back(pattern, std::regex::ECMAScript | std::regex::icase);
    }
  }
  bool blocks(std::string_view href) const {
    for (const auto& pattern : patterns_) {
      if (std::regex_search(href.begin(), href.end(), pattern)) return true;
    }
    return false;
  }

 private:
  std::vector<std::regex> patterns_;
};

struct Verdict {
  std::string href;
  bool blocked = false;
  bool under = false;
  bool climbs = false;
};

// The URL as the engine holds it: parsed against the vault's page, dot segments it knows resolved.
Verdict judge(const Rule& rule, std::string_view spelling) {
  const auto base = url::parse(std::string(kOrigin) + "/app/index.html");
  const auto parsed = url::parse(spelling, &*base);
  EXPECT_TRUE(parsed.has_value()) << spelling;
  if (!parsed) return {};
  const auto decoded = decode(parsed->pathname());
  return {parsed->href(), rule.blocks(parsed->href()), decoded.path.starts_with(kEndpointFolder),
          decoded.climbs};
}

// Blocked exactly when under the folder; only a ".." that the engine did not resolve may block
// more, since no pattern can follow how far it climbs.
void expect_exact(const Verdict& v, std::string_view spelling) {
  if (v.under) {
    EXPECT_TRUE(v.blocked) << spelling << " -> " << v.href << " reaches the folder";
  } else if (!v.climbs) {
    EXPECT_FALSE(v.blocked) << spelling << " -> " << v.href << " is not under the folder";
  }
}

TEST(BlockRule, ReferenceDecoderNormalisesAsAServerDoes) {
  const struct {
    std::string_view raw;
    std::string_view path;
  } cases[] = {
      {"/app/__desktop/x", "/app/__desktop/x"},
      {"/%41PP%2f%5F_desktop%5Cx", "/app/__desktop/x"},
      {"//app///x/../__desktop/", "/app/__desktop/"},
      {"/../../app/./__desktop/.", "/app/__desktop/"},
      {"/app/__desktop/..", "/app/"},
      {"/app/%zz/%2", "/app/%zz/%2"},
      {"/app/%252f", "/app/%2f"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.raw).path, c.path) << c.raw;
}

TEST(BlockRule, EverySingleCharacterEncodingOfTheFolderIsBlocked) {
  const Rule rule;
  const std::string folder(kEndpointFolder);
  int tried = 0;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    const auto c = static_cast<unsigned char>(folder[i]);
    std::vector<std::string> spellings;
    for (const unsigned char form : {c, static_cast<unsigned char>(std::toupper(c))}) {
      char lower[4];
      char upper[4];
      std::snprintf(lower, sizeof lower, "%%%02x", form);
      std::snprintf(upper, sizeof upper, "%%%02X", form);
      spellings.emplace_back(1, static_cast<char>(form));
      // The path's first slash cannot be encoded: it would belong to the authority.
      if (i > 0) spellings.insert(spellings.end(), {lower, upper});
    }
    if (c == '/') spellings.insert(spellings.end(), {"\\", "//", "/./", "/%2e/"});
    if (c == '/' && i > 0) spellings.insert(spellings.end(), {"%5c", "%5C"});
    for (const auto& spelling : spellings) {
      const std::string path = std::string(kOrigin) + folder.substr(0, i) + spelling +
                               folder.substr(i + 1) + "quick-unlock";
      const auto v = judge(rule, path);
      EXPECT_TRUE(v.under) << path;
      EXPECT_TRUE(v.blocked) << path << " -> " << v.href;
      ++tried;
    }
  }
  EXPECT_GT(tried, 90);
}

TEST(BlockRule, DotSegmentsSlashesAndOrdinaryPaths) {
  const Rule rule;
  const struct {
    std::string_view spelling;
    bool blocked;
  } cases[] = {
      {"/x/../app/__desktop/quick-unlock", true},
      {"/app/./__desktop/", true},
      {"/app/%2E/__desktop/", true},
      {"/app/x/%2e%2E/__desktop/", true},
      {"/app%2f.%2f__desktop%2fquick-unlock", true},
      {"/x%2f..%2fapp/__desktop/", true},
      {"/..%2fapp/__desktop/", true},
      {"/.%2e%5capp%5c%5c__desktop%5c", true},
      {"https://vault.example:8443//APP//__DeskTop//", true},
      {"/app\\__desktop\\quick-unlock", true},
      {"/app/__desktop/", true},
      {"/app/index.html", false},
      {"/api/desktop", false},
      {"/app/desktop/", false},
      {"/app/__desktop", false},
      {"/app/__desktop?x=/", false},
      {"/app/__desktopx/quick-unlock", false},
      {"/app/_desktop/quick-unlock", false},
      {"/apps/__desktop/quick-unlock", false},
      {"/xapp/__desktop/quick-unlock", false},
      {"/app/x/__desktop/quick-unlock", false},
      {"/app/__desktop%3f/", false},
      {"/app/%252f__desktop/", false},
      {"/app/index.html?next=/app/__desktop/", false},
      {"/app/#/app/__desktop/", false},
      {"/api/ciphers/a%2Fb", false},
  };
  for (const auto& c : cases) {
    const auto v = judge(rule, c.spelling);
    EXPECT_EQ(v.blocked, c.blocked) << c.spelling << " -> " << v.href;
    expect_exact(v, c.spelling);
  }
}

// Every character spelled at random: itself, either case, encoded in either hex case; separators
// as slashes, backslashes, their encodings, repeats and dot segments. Half the paths are one edit
// away from the folder.
TEST(BlockRule, RandomSpellingsAreBlockedExactlyWhenUnderTheFolder) {
  const Rule rule;
  std::mt19937 random(20261214);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_-./%";
  const std::string tails[] = {"quick-unlock", "", "a/b", "..", "x/../y"};
  const std::string_view separators[] = {"/",      "//",         "\\",    "%2f",   "%2F",
                                         "%5c",    "%5C",        "/./",   "/%2e/", "/%2E/",
                                         "/x/../", "/x%2f..%2f", "/.%2e/"};
  int under = 0;
  int other = 0;
  for (int n = 0; n < 4000; ++n) {
    std::string target = std::string(kEndpointFolder) + tails[pick(std::size(tails))];
    if (n % 2 == 1) {
      const std::size_t at = 1 + pick(kEndpointFolder.size() - 1);
      const char c = alphabet[pick(alphabet.size())];
      switch (pick(3)) {
        case 0:
          target[at] = c;
          break;
        case 1:
          target.insert(target.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          target.erase(at, 1);
      }
    }
    std::string spelling;
    for (std::size_t i = 0; i < target.size(); ++i) {
      const char c = target[i];
      if (c == '/') {
        spelling += i == 0 ? std::string_view("/") : separators[pick(std::size(separators))];
        continue;
      }
      char encoded[4];
      const char form = pick(2) == 0 ? c : static_cast<char>(std::toupper(c));
      std::snprintf(encoded, sizeof encoded, pick(2) == 0 ? "%%%02x" : "%%%02X",
                    static_cast<unsigned char>(form));
      if (c == '%' || pick(3) == 0) {
        spelling += encoded;
      } else {
        spelling += form;
      }
    }
    const auto v = judge(rule, spelling);
    expect_exact(v, spelling);
    ++(v.under ? under : other);
  }
  // Both sides of the line are well trodden.
  EXPECT_GT(under, 1000);
  EXPECT_GT(other, 1000);
}

}  // namespace
}  // namespace pelmoran::quick
