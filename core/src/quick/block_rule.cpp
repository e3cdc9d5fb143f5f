#include "quick/block_rule.hpp"

#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"

namespace pelmoran::quick {
namespace {

// One alternative each; the dialect has no "|", so every choice of a mandatory separator is a
// pattern of its own, while a repeated choice folds into "(x*y*z*)*". A character's encodings are
// "%" and its hex digits, or "%u" and four (the "%uXXXX" that Windows' HTTP stacks decode too).
constexpr std::string_view kSeparators[] = {R"([/\\])", "%(u00)?2f", "%(u00)?5c"};
// After the last segment: a separator, the query or fragment, or the end of the URL.
constexpr std::string_view kEnds[] = {R"([/\\?#])", "%(u00)?2f", "%(u00)?5c", "$"};
constexpr std::string_view kDots[] = {R"(\.)", "%(u00)?2e"};
// What servers on Windows drop from a segment's end: dots and spaces alike.
constexpr std::string_view kTrailing[] = {R"(\.)", "%(u00)?2e", "%(u00)?20"};
// A path parameter's start: servlet containers and routers drop it up to the segment's end.
constexpr std::string_view kParameters[] = {";", "%(u00)?3b"};
constexpr std::string_view kScheme = "^[a-z][-+.a-z0-9]*://[^/?#]*/";

std::string any_of(const std::vector<std::string>& tokens) {
  std::string out = "(";
  for (const auto& token : tokens) out += "(" + token + ")*";
  return out + ")*";
}

std::string trailing_run() { return any_of({std::begin(kTrailing), std::end(kTrailing)}); }

// Runs of separators and "." segments; at the root ".." segments too, which a server keeps there.
std::string separator_run(bool at_root) {
  std::vector<std::string> tokens;
  for (const auto sep : kSeparators) tokens.emplace_back(sep);
  for (const auto dot : kDots) {
    for (const auto sep : kSeparators) tokens.push_back(std::string(dot) + std::string(sep));
  }
  if (at_root) {
    for (const auto first : kDots) {
      for (const auto second : kDots) {
        for (const auto sep : kSeparators) {
          tokens.push_back(std::string(first) + std::string(second) + std::string(sep));
        }
      }
    }
  }
  return any_of(tokens);
}

// For each letter, the code points outside ASCII whose simple lower- or upper-case mapping is
// that letter (either case): servers that compare paths through such a mapping read them as it.
// None when ICU cannot tell: a block without them would let those spellings through.
using CaseForms = std::array<std::vector<UChar32>, 26>;

std::optional<CaseForms> case_mapped_forms() {
  CaseForms forms;
  UErrorCode status = U_ZERO_ERROR;
  USet* changing = uset_openEmpty();
  if (changing == nullptr) return std::nullopt;
  uset_applyIntPropertyValue(changing, UCHAR_CHANGES_WHEN_CASEMAPPED, 1, &status);
  const int32_t items = U_SUCCESS(status) ? uset_getItemCount(changing) : 0;
  for (int32_t i = 0; U_SUCCESS(status) && i < items; ++i) {
    UChar32 first = 0;
    UChar32 last = -1;
    uset_getItem(changing, i, &first, &last, nullptr, 0, &status);
    for (UChar32 c = std::max<UChar32>(first, 0x80); c <= last; ++c) {
      for (const UChar32 mapped : {u_tolower(c), u_toupper(c)}) {
        const UChar32 lower = mapped | 0x20;
        if (mapped < 0x80 && lower >= 'a' && lower <= 'z') {
          forms[lower - 'a'].push_back(c);
          break;
        }
      }
    }
  }
  uset_close(changing);
  if (U_FAILURE(status)) return std::nullopt;
  return forms;
}

// The UTF-8 bytes of `c`, each but the first after a "%" of its own: the caller's character
// class already holds the leading "%".
std::string encoded_tail(UChar32 c) {
  uint8_t bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  std::string out;
  char hex[4];
  for (int32_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : "%%%02x", bytes[i]);
    out += hex;
  }
  return out;
}

// The character itself or its encodings after a "%": two hex digits, or "u" and four, the letter's
// other case included; and a letter's case-mapped forms, as UTF-8 or in the "%u" form.
std::string character(char c, const CaseForms& case_forms) {
  const auto code = static_cast<unsigned char>(c);
  char hex[8];
  if (c >= 'a' && c <= 'z') {
    std::snprintf(hex, sizeof hex, "[%x%x]%x", (code >> 4) - 2, code >> 4, code & 0xF);
  } else {
    std::snprintf(hex, sizeof hex, "%02x", code);
  }
  std::string out = std::string("[") + c + "%]((u00)?" + hex + ")?";
  if (c >= 'a' && c <= 'z') {
    for (const UChar32 form : case_forms[c - 'a']) {
      char wide[8];
      std::snprintf(wide, sizeof wide, "u%04x", static_cast<unsigned>(form));
      out += "(" + encoded_tail(form) + ")?(" + wide + ")?";
    }
  }
  return out;
}

std::string word(std::string_view segment, const CaseForms& case_forms) {
  std::string out;
  for (const char c : segment) out += character(c, case_forms);
  return out;
}

}  // namespace

std::vector<std::string> folder_block_patterns(std::string_view folder) {
  const auto found = case_mapped_forms();
  if (!found) return {};
  const CaseForms& case_forms = *found;
  std::vector<std::string> words;
  for (const auto part : std::views::split(folder, '/')) {
    if (!part.empty())
      words.push_back(word(std::string_view(part.begin(), part.end()), case_forms));
  }
  const std::string trailing = trailing_run();
  std::vector<std::string> patterns{std::string(kScheme) + separator_run(true)};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool last = i + 1 == words.size();
    std::vector<std::string> next;
    for (const auto& pattern : patterns) {
      for (const auto sep : last ? std::span<const std::string_view>(kEnds)
                                 : std::span<const std::string_view>(kSeparators)) {
        next.push_back(pattern + words[i] + trailing + std::string(sep) +
                       (last ? "" : separator_run(false)));
      }
    }
    patterns = std::move(next);
  }
  // A ".." that the engine leaves alone (one that only decoding shows, "..%2f") can climb out of
  // any depth, which no pattern follows exactly: any such path ending up in the last segment is
  // blocked. So is a path with a parameter before or on a segment that reads as the last one:
  // where a parameter ends ("..;", "%2f" inside it) depends on the server, and patterns that
  // followed it exactly take the engine seconds to compile.
  const std::string loose_separator = R"([/\\%]((u00)?[25][fc])?)";
  const std::string loose_dot = "[.%]((u00)?2e)?";
  const std::string last_segment = words.back() + trailing;
  const std::string loose_ends[] = {R"([/\\%?#;]([25][fc])?)", "$"};
  for (const auto& end : loose_ends) {
    patterns.push_back(std::string(kScheme) + "[^?#]*" + loose_separator + loose_dot + loose_dot +
                       loose_separator + "([^?#]*" + loose_separator + ")?" + last_segment + end);
    for (const auto parameter : kParameters) {
      patterns.push_back(std::string(kScheme) + "[^?#]*" + std::string(parameter) + "[^?#]*" +
                         loose_separator + last_segment + end);
    }
  }
  for (const auto parameter : kParameters) {
    patterns.push_back(std::string(kScheme) + "[^?#]*" + loose_separator + last_segment +
                       std::string(parameter));
  }
  return patterns;
}

std::string block_filter_id(std::string_view rules, std::string_view engine_version) {
  // The NUL keeps a version that ends like the rules begin from naming another pair alike.
  constexpr std::uint8_t kBetween[] = {0};
  const auto digest = crypto::sha256(
      {crypto::as_bytes(engine_version), std::span(kBetween), crypto::as_bytes(rules)});
  // Half the digest is far beyond any chance of two rule sets meeting; the names stay short.
  return std::string(kBlockFilterPrefix) +
         codec::hex_encode(std::span(digest).first(digest.size() / 2));
}

bool stale_block_filter_id(std::string_view id, std::string_view current) {
  // The name the block had before names carried their rules: one compile of the same prefix.
  constexpr std::string_view kUnhashed = "pelmoran-endpoint-block";
  return id != current && (id == kUnhashed || id.starts_with(kBlockFilterPrefix));
}

}  // namespace pelmoran::quick
