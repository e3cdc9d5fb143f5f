/*
 * Decides which code points a URL component must escape and writes them as percent-encoded UTF-8.
 * The parser calls append_encoded once per code point, passing the set that fits the component it
 * is building. Each EncodeSet case widens an earlier set through a recursive in_set call.
 */
#pragma once

#include <string>

#include "text/utf8.hpp"

// The percent-encode sets of the URL Standard, each a superset of the one before it.
namespace pelmoran::url::detail {

enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kForm
};

inline bool in_set(char32_t c, EncodeSet set) {
  // Code points below space or above tilde are escaped in every set, so the cases below list only
  // printable ASCII.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::kComponent:
      return in_set(c, EncodeSet::kUserinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::kForm:
      return in_set(c, EncodeSet::kComponent) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

// One byte becomes '%' and two uppercase hex digits, so 0x2F becomes "%2F".
inline void append_percent_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// UTF-8 percent-encodes one code point into `out`.
inline void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  // Each UTF-8 byte of the code point is escaped separately, so a non-ASCII character yields
  // several %XX triples.
  std::string bytes;
  text::append_utf8(bytes, c);
  for (const char b : bytes) append_percent_byte(out, static_cast<unsigned char>(b));
}

}  // namespace pelmoran::url::detail
