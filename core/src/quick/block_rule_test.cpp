#include "quick/block_rule.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quick/endpoint.hpp"
#include "url/url.hpp"

namespace pelmoran::quick {
namespace {

constexpr std::string_view kOrigin = "https://vault.example:8443";

// What a lenient server makes of a path: one layer of percent-decoding ("%XX" bytes, and "%uXXXX"
// code points as Windows' HTTP stacks read them), a backslash for a slash,
// letter case ignored (Unicode's simple case mappings included), ";" parameters dropped per segment
// (so that "..;" reads as ".."), trailing dots and spaces dropped, repeated slashes merged, dot
// segments removed.
struct Decoded {
  std::string path;
  bool climbs = false;     // a ".." segment was there to remove
  bool parameter = false;  // a ";" parameter was there to drop
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The ASCII letter, lower case, that `c` reads as through a simple case mapping, or 0.
char case_mapped_letter(UChar32 c) {
  for (const UChar32 mapped : {u_tolower(c), u_toupper(c)}) {
    if (mapped < 0x80 && std::isalpha(static_cast<int>(mapped))) {
      return static_cast<char>(std::tolower(static_cast<int>(mapped)));
    }
  }
  return 0;
}

std::string utf8(UChar32 c) {
  char bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  return {bytes, static_cast<std::size_t>(length)};
}

// Whether the path is the folder or lies under it.
bool under_folder(std::string_view path) {
  return path.starts_with(kEndpointFolder) ||
         path == kEndpointFolder.substr(0, kEndpointFolder.size() - 1);
}

Decoded decode(std::string_view raw) {
  std::string bytes;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 5 < raw.size() && (raw[i + 1] == 'u' || raw[i + 1] == 'U') &&
        std::all_of(&raw[i + 2], &raw[i + 6], [](char d) { return hex_value(d) >= 0; })) {
      UChar32 point = 0;
      for (std::size_t j = i + 2; j < i + 6; ++j) point = point * 16 + hex_value(raw[j]);
      bytes += point == '\\' ? "/" : utf8(point);
      i += 5;
      continue;
    }
    if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
        hex_value(raw[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    }
    bytes += c == '\\' ? '/' : c;
  }
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    UChar32 c = 0;
    const auto at = static_cast<int32_t>(i);
    int32_t next = at;
    U8_NEXT(bytes.data(), next, static_cast<int32_t>(bytes.size()), c);
    const char letter = c >= 0x80 ? case_mapped_letter(c) : 0;
    if (letter != 0) {
      text += letter;
    } else {
      for (auto j = at; j < next; ++j) {
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(bytes[j])));
      }
    }
    i = static_cast<std::size_t>(next);
  }
  Decoded out;
  std::vector<std::string> kept;
  bool directory = false;  // the path ends in a slash
  std::size_t start = 1;
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    std::string segment = text.substr(start, end - start);
    if (const auto at = segment.find(';'); at != std::string::npos) {
      out.parameter = true;
      segment.erase(at);
    }
    if (segment.find_first_not_of(". ") != std::string::npos) {
      segment.erase(segment.find_last_not_of(". ") + 1);
    }
    if (segment == "..") {
      out.climbs = true;
      if (!kept.empty()) kept.pop_back();
      directory = true;
    } else if (segment == "." || segment.empty()) {
      directory = true;
    } else {
      kept.push_back(segment);
      directory = false;
    }
    start = end + 1;
  }
  out.path = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out.path += kept[i];
    if (i + 1 < kept.size()) out.path += '/';
  }
  if (directory && !kept.empty()) out.path += '/';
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
  bool loose = false;  // a ".." or a parameter, which no pattern follows exactly
};

// The URL as the engine holds it: parsed against the vault's page, dot segments it knows resolved.
Verdict judge(const Rule& rule, std::string_view spelling) {
  const auto base = url::parse(std::string(kOrigin) + "/app/index.html");
  const auto parsed = url::parse(spelling, &*base);
  EXPECT_TRUE(parsed.has_value()) << spelling;
  if (!parsed) return {};
  const auto decoded = decode(parsed->pathname());
  return {parsed->href(), rule.blocks(parsed->href()), under_folder(decoded.path),
          decoded.climbs || decoded.parameter};
}

// Every code point outside ASCII that reads as an ASCII letter, with that letter.
const std::vector<std::pair<UChar32, char>>& case_mapped_code_points() {
  static const auto points = [] {
    std::vector<std::pair<UChar32, char>> out;
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
      if (const char letter = case_mapped_letter(c)) out.emplace_back(c, letter);
    }
    return out;
  }();
  return points;
}

std::string percent_encoded(std::string_view bytes, const char* format) {
  std::string out;
  for (const char b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, format, static_cast<unsigned char>(b));
    out += hex;
  }
  return out;
}

// Blocked exactly when under the folder; only a ".." that the engine did not resolve, or a
// parameter, may block more: no pattern follows how far the one climbs or where the other ends.
void expect_exact(const Verdict& v, std::string_view spelling) {
  if (v.under) {
    EXPECT_TRUE(v.blocked) << spelling << " -> " << v.href << " reaches the folder";
  } else if (!v.loose) {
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
      {"/app;x/__desktop;y=/z", "/app/__desktop/z"},
      {"/x/..;/app/%3b/__desktop%3B", "/app/__desktop"},
      {"/app./__desktop.%2E./...;x/", "/app/__desktop/.../"},
      {"/app%20/__desktop.%20./%20x%20/", "/app/__desktop/ x/"},
      {"/APP/__DES%E2%84%AAtop/__de%C5%BFktop/%C4%B0%C4%B1", "/app/__desktop/__desktop/ii"},
      {"/app/%E2%84", "/app/\xE2\x84"},
      {"/%u0061PP%U002f%u005F_desktop%u005cx", "/app/__desktop/x"},
      {"/x/%u002E%U002e/app/__de%U017F%u212atop%u003bx%u0020/", "/app/__desktop/"},
      {"/app/%u00zz/%u12/%u", "/app/%u00zz/%u12/%u"},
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
      char wide[8];
      for (const char* format : {"%%u%04x", "%%U%04X", "%%u%04X", "%%U%04x"}) {
        std::snprintf(wide, sizeof wide, format, form);
        if (i > 0) spellings.emplace_back(wide);
      }
    }
    for (const auto& [form, letter] : case_mapped_code_points()) {
      if (letter != c) continue;
      spellings.push_back(utf8(form));  // the engine encodes it
      spellings.push_back(percent_encoded(utf8(form), "%%%02x"));
      spellings.push_back(percent_encoded(utf8(form), "%%%02X"));
      char wide[8];
      for (const char* format : {"%%u%04x", "%%U%04X"}) {
        std::snprintf(wide, sizeof wide, format, static_cast<unsigned>(form));
        spellings.emplace_back(wide);
      }
    }
    if (c == '/') spellings.insert(spellings.end(), {"\\", "//", "/./", "/%2e/"});
    if (c == '/' && i > 0) spellings.insert(spellings.end(), {"%5c", "%5C", "%u005c", "%U005C"});
    for (const auto& spelling : spellings) {
      const std::string path = std::string(kOrigin) + folder.substr(0, i) + spelling +
                               folder.substr(i + 1) + "quick-unlock";
      const auto v = judge(rule, path);
      EXPECT_TRUE(v.under) << path;
      EXPECT_TRUE(v.blocked) << path << " -> " << v.href;
      ++tried;
    }
  }
  EXPECT_GT(tried, 150);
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
      // The folder's own name: routers that mount a handler there, redirects to it.
      {"/app/__desktop", true},
      {"/app/__desktop?x=1", true},
      {"/app/__desktop#x", true},
      {"/app/__desktop%2f", true},
      // Path parameters, which servlet containers drop per segment ("..;" reads as "..").
      {"/app;x/__desktop/quick-unlock", true},
      {"/app/__desktop;x/quick-unlock", true},
      {"/x/..;/app/__desktop/quick-unlock", true},
      {"/app%3Bx/__desktop;/", true},
      {"/;x/app/.;y/__desktop", true},
      {"/..;x/app/__desktop;jsessionid=1?x", true},
      {"/app;x%2f/__desktop/", true},
      {"/app/__desktop%3bx", true},
      // Where a parameter ends depends on the server: one before, or on, a segment read as the
      // folder's last blocks the path whatever comes before it.
      {"/app/x;y/__desktop/", true},
      {"/apps;x/__desktop/", true},
      {"/x/__desktop;y", true},
      {"/x;y/__desktopx/", false},
      {"/x;y/__desktop.x", false},
      // Unicode case mappings: KELVIN SIGN lowercases to "k", LONG S uppercases to "S".
      {"/app/__des%E2%84%AAtop/quick-unlock", true},
      {"/app/__de%c5%bfktop/quick-unlock", true},
      {"/app/__DE\u017F\u212ATOP/", true},
      // Trailing dots and spaces, which Windows drops.
      {"/app/__desktop./quick-unlock", true},
      {"/app./__desktop%2e%2E/", true},
      {"/app/__desktop..", true},
      {"/app/__desktop%20/quick-unlock", true},
      {"/app%20./__desktop.%20", true},
      {"/app/__desktop /", true},
      // "%uXXXX", which Windows' HTTP stacks decode: each construct, "u" and digits in either case.
      {"/app/%u005f%u005fdesktop/quick-unlock", true},
      {"/app/__desk%u0074op/quick-unlock", true},
      {"/%u0061pp/__desktop/quick-unlock", true},
      {"/app%u002f__desktop/quick-unlock", true},
      {"/app/__desktop%u0020/quick-unlock", true},
      {"/%U0041%U0050p%U005C__DESKTOP%u002E%U002e", true},
      {"/app/__de%u017F%U212Atop", true},
      {"/x/%u002e%u002E/app/__desktop/", true},
      {"/%u002e%u002e%u002fapp/__desktop/", true},
      {"/app/.%u002F__desktop%u002f", true},
      {"/app%u003bx/__desktop/", true},
      {"/app/__desktop%U003B", true},
      {"/app/__desktop%u002e", true},
      {"/app/__desktop%u0078", false},
      {"/app/__desktop%u003f/", false},
      {"/app/%u0020__desktop/", false},
      {"/app/__des%u212btop/", false},
      {"/app/__des%u0130top/", false},
      {"/app/__desktop%u00/", false},
      {"/app/__desktop%u002/", false},
      {"/app/%u25%u5f__desktop/", false},
      // Near misses.
      {"/app/index.html", false},
      {"/api/desktop", false},
      {"/app/desktop/", false},
      {"/app/__desktopx/quick-unlock", false},
      {"/app/__desktopx", false},
      {"/app/__desktop_/", false},
      {"/app/__desktop-", false},
      {"/app/__desktop%3f", false},
      {"/app/__desktop.x/", false},
      {"/app/__desktop%20x/", false},
      {"/app/%20__desktop/", false},
      {"/app/.../__desktop/", false},
      {"/app/__des%E2%84%ABtop/", false},
      {"/app/__des%C4%B0top/", false},
      {"/app/__desk%E2%84%AA/", false},
      {"/app/_desktop/quick-unlock", false},
      {"/apps/__desktop/quick-unlock", false},
      {"/xapp/__desktop/quick-unlock", false},
      {"/app/x/__desktop/quick-unlock", false},
      {"/app/__desktop%3f/", false},
      {"/app/%252f__desktop/", false},
      {"/app/index.html?next=/app/__desktop/", false},
      {"/app/#/app/__desktop/", false},
      {"/api/ciphers/a%2Fb", false},
      // Parameters on ordinary paths.
      {"/app/main.js;v=2", false},
      {"/api/x;y/z%3b", false},
      {"/app/x;y?next=/app/__desktop/", false},
  };
  for (const auto& c : cases) {
    const auto v = judge(rule, c.spelling);
    EXPECT_EQ(v.blocked, c.blocked) << c.spelling << " -> " << v.href;
    expect_exact(v, c.spelling);
  }
}

// Every character spelled at random: itself, either case, a code point that case-maps to it,
// encoded in either hex case, as UTF-8 bytes or as "%uXXXX"; separators as slashes, backslashes,
// their encodings, repeats, dot segments, parameters and trailing dots and spaces. Half the paths
// are one edit away from the folder, some are the folder's bare name.
TEST(BlockRule, RandomSpellingsAreBlockedExactlyWhenUnderTheFolder) {
  const Rule rule;
  std::mt19937 random(20261214);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::u32string alphabet = U"abcdefghijklmnopqrstuvwxyz0123456789_-./%; ";
  std::map<char32_t, std::vector<UChar32>> mapped;
  for (const auto& [form, letter] : case_mapped_code_points()) {
    alphabet += static_cast<char32_t>(form);
    mapped[static_cast<char32_t>(letter)].push_back(form);
  }
  const std::u32string folder(kEndpointFolder.begin(), kEndpointFolder.end());
  const std::u32string tails[] = {U"quick-unlock", U"", U"a/b", U"..", U"x/../y"};
  const std::string_view separators[] = {
      "/", "//", "\\", "%2f", "%2F", "%5c", "%5C", "/./", "/%2e/", "/%2E/", "/x/../", "/x%2f..%2f",
      "/.%2e/", ";/", ";x=1/", "%3bx/", "%3B/", "./", "%2e/", ".;x/", "/.;/", "/;x/", "/x/..;/",
      "/x/..%3b/", " /", "%20./", ". %2f",
      // The same in "%uXXXX".
      "%u002f", "%U005C", "/%u002e/", "/x%u002f..%U002F", "/x/%u002E%u002e/", "%u003bx/",
      "/x/%u002E.%u003b/", "%u0020./", ".%u0020%U002F", "%u002e/"};
  int under = 0;
  int other = 0;  // not under the folder, and must pass
  int loose = 0;
  constexpr int kSpellings = 6000;
  for (int n = 0; n < kSpellings; ++n) {
    const bool bare = pick(6) == 0;
    std::u32string target =
        bare ? folder.substr(0, folder.size() - 1) : folder + tails[pick(std::size(tails))];
    if (n % 2 == 1) {
      const std::size_t at = 1 + pick(folder.size() - 1);
      const char32_t c = alphabet[pick(alphabet.size())];
      const auto edit = at < target.size() ? pick(3) : 1;
      if (edit == 0) {
        target[at] = c;
      } else if (edit == 1) {
        target.insert(target.begin() + static_cast<std::ptrdiff_t>(at), c);
      } else {
        target.erase(at, 1);
      }
    }
    std::string spelling;
    for (std::size_t i = 0; i < target.size(); ++i) {
      const char32_t c = target[i];
      if (c == U'/') {
        spelling += i == 0 ? std::string_view("/") : separators[pick(std::size(separators))];
        continue;
      }
      UChar32 form = pick(2) == 0 ? c : static_cast<UChar32>(std::toupper(static_cast<int>(c)));
      if (c < 0x80 && mapped.contains(c) && pick(4) == 0) {
        form = mapped[c][pick(mapped[c].size())];
      }
      const std::string bytes = utf8(form);
      if (c == U'%' || pick(3) == 0) {
        if (pick(3) == 0) {
          const char* formats[] = {"%%u%04x", "%%U%04X", "%%u%04X", "%%U%04x"};
          char wide[8];
          std::snprintf(wide, sizeof wide, formats[pick(4)], static_cast<unsigned>(form));
          spelling += wide;
        } else {
          spelling += percent_encoded(bytes, pick(2) == 0 ? "%%%02x" : "%%%02X");
        }
      } else {
        spelling += bytes;
      }
    }
    if (bare && pick(2) == 0) spelling += "?x=/";
    const auto v = judge(rule, spelling);
    expect_exact(v, spelling);
    ++(v.under ? under : v.loose ? loose : other);
  }
  // Both sides of the line are well trodden.
  EXPECT_GT(under, kSpellings / 4);
  EXPECT_GT(other, kSpellings / 5);
  std::printf("%d random spellings: %d under the folder, %d not, %d with a \"..\" or a parameter\n",
              kSpellings, under, other, loose);
}

// A compiled block is loaded again only under the name of the rules and engine it was compiled
// from: any change of either gives another name, so the store compiles afresh, and the names of
// other rules (and the one the block had before names carried their rules) are the stale ones.
TEST(BlockRule, FilterNamesFollowTheRulesAndTheEngine) {
  const std::string rules = R"([{"trigger":{"url-filter":"a"},"action":{"type":"block"}}])";
  const std::string id = block_filter_id(rules, "2.48.7");
  EXPECT_TRUE(id.starts_with(kBlockFilterPrefix)) << id;
  EXPECT_EQ(id.size(), kBlockFilterPrefix.size() + 32) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", kBlockFilterPrefix.size()), std::string::npos)
      << "the engine keeps the name as a file name: " << id;
  EXPECT_EQ(block_filter_id(rules, "2.48.7"), id) << "the same rules and engine, the same name";
  const struct {
    const char* what;
    std::string rules;
    std::string engine;
  } others[] = {
      {"a rule changed", R"([{"trigger":{"url-filter":"b"},"action":{"type":"block"}}])", "2.48.7"},
      {"a rule added", rules.substr(0, rules.size() - 1) + "," + rules.substr(1), "2.48.7"},
      {"no rules", "", "2.48.7"},
      {"another engine", rules, "2.48.8"},
      // Only the separator tells these two pairs apart.
      {"the version's end moved into the rules", "7" + rules, "2.48."},
  };
  for (const auto& other : others) {
    const std::string other_id = block_filter_id(other.rules, other.engine);
    EXPECT_NE(other_id, id) << other.what;
    EXPECT_TRUE(stale_block_filter_id(other_id, id)) << other.what;
    EXPECT_FALSE(stale_block_filter_id(other_id, other_id)) << other.what;
  }
  EXPECT_FALSE(stale_block_filter_id(id, id));
  EXPECT_TRUE(stale_block_filter_id("pelmoran-endpoint-block", id));
  for (const char* foreign :
       {"", "other-filter", "pelmoran-endpoint-blocks", "xpelmoran-endpoint-block-00"}) {
    EXPECT_FALSE(stale_block_filter_id(foreign, id)) << "not ours: " << foreign;
  }
}

}  // namespace
}  // namespace pelmoran::quick
