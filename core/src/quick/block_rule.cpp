#include "quick/block_rule.hpp"

#include <cstdio>
#include <ranges>

namespace pelmoran::quick {
namespace {

// One alternative each; the dialect has no "|", so every choice of a mandatory separator is a
// pattern of its own, while a repeated choice folds into "(x*y*z*)*".
constexpr std::string_view kSeparators[] = {R"([/\\])", "%2f", "%5c"};
constexpr std::string_view kDots[] = {R"(\.)", "%2e"};
constexpr std::string_view kScheme = "^[a-z][-+.a-z0-9]*://[^/?#]*/";

std::string any_of(const std::vector<std::string>& tokens) {
  std::string out = "(";
  for (const auto& token : tokens) out += "(" + token + ")*";
  return out + ")*";
}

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

// The character itself or "%" and its two hex digits, the letter's other case included.
std::string character(char c) {
  const auto code = static_cast<unsigned char>(c);
  char hex[8];
  if (c >= 'a' && c <= 'z') {
    std::snprintf(hex, sizeof hex, "[%x%x]%x", (code >> 4) - 2, code >> 4, code & 0xF);
  } else {
    std::snprintf(hex, sizeof hex, "%02x", code);
  }
  return std::string("[") + c + "%](" + hex + ")?";
}

std::string word(std::string_view segment) {
  std::string out;
  for (const char c : segment) out += character(c);
  return out;
}

}  // namespace

std::vector<std::string> folder_block_patterns(std::string_view folder) {
  std::vector<std::string> segments;
  for (const auto part : std::views::split(folder, '/')) {
    if (!part.empty()) segments.emplace_back(part.begin(), part.end());
  }
  std::vector<std::string> patterns{std::string(kScheme) + separator_run(true)};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::vector<std::string> next;
    for (const auto& pattern : patterns) {
      for (const auto sep : kSeparators) {
        next.push_back(pattern + word(segments[i]) + std::string(sep) +
                       (i + 1 < segments.size() ? separator_run(false) : ""));
      }
    }
    patterns = std::move(next);
  }
  // A ".." that the engine leaves alone (one that only decoding shows, "..%2f") can climb out of
  // any depth, which no pattern follows exactly: any such path ending up in the last segment is
  // blocked.
  const std::string loose_separator = R"([/\\%]([25][fc])?)";
  const std::string loose_dot = "[.%](2e)?";
  patterns.push_back(std::string(kScheme) + "[^?#]*" + loose_separator + loose_dot + loose_dot +
                     loose_separator + "([^?#]*" + loose_separator + ")?" + word(segments.back()) +
                     loose_separator);
  return patterns;
}

}  // namespace pelmoran::quick
