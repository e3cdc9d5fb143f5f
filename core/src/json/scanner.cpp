/*
 * A recursive-descent reader for one JSON value: it walks text_ with the single cursor pos_ and
 * reports each token to a JsonEvents callback as soon as the token is complete. value skips
 * whitespace and dispatches on the next byte to object, array, string_token, literal or number;
 * object and array recurse into value with a depth one higher. Any grammar failure, or a false
 * returned by a callback, unwinds the whole call chain at once. Strings are decoded into a
 * SecretString, with escapes resolved and UTF-8 sequences checked before they are copied.
 * read_value leaves pos_ just behind the value, and only_whitespace_left then tells whether
 * anything else follows.
 */
#include "json/scanner.hpp"

#include <limits>

#include "text/utf8.hpp"

namespace pelmoran::json {
namespace {

// These four bytes are the only whitespace, so a byte-order mark or a NUL is never skipped and
// later fails as a stray byte.
bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The outermost value starts at depth 0, which counts the containers around it.
bool JsonScanner::read_value(JsonEvents& events) { return value(events, 0); }

bool JsonScanner::only_whitespace_left() {
  skip_whitespace();
  return at_end();
}

void JsonScanner::skip_whitespace() {
  while (!at_end() && is_whitespace(peek())) ++pos_;
}

bool JsonScanner::value(JsonEvents& events, std::size_t depth) {
  skip_whitespace();
  // Empty or all-blank text ends here, before any event is sent.
  if (at_end()) return false;
  switch (peek()) {
    case '{':
      return object(events, depth);
    case '[':
      return array(events, depth);
    case '"': {
      secret::SecretString text;
      // The callback is called only after the whole string has been decoded and checked, and it
      // takes ownership of the buffer.
      return string_token(text) && events.string(std::move(text));
    }
    case 't':
      return literal("true") && events.boolean(true);
    case 'f':
      return literal("false") && events.boolean(false);
    case 'n':
      return literal("null") && events.null_value();
    default:
      // Every other byte lands here, including a byte-order mark, a capital 'T' or ']' after a
      // comma; number refuses anything that is not '-' or a digit.
      return number(events);
  }
}

bool JsonScanner::object(JsonEvents& events, std::size_t depth) {
  // This container would be at level depth + 1. With nested(127) the innermost '[' has depth 126,
  // and 127 < 128 passes; nested(128) puts it at depth 127 and fails. The check comes before
  // start_object, so a container that is too deep sends no events.
  if (depth + 1 >= kMaxDepth) return false;
  ++pos_;  // '{'
  if (!events.start_object()) return false;
  skip_whitespace();
  if (!at_end() && peek() == '}') {
    ++pos_;
    return events.end_object();
  }
  while (true) {
    skip_whitespace();
    // Member names must be strings: "{1:1}" fails here, and so does a '}' after a trailing comma
    // in "{\"a\":1,}".
    if (at_end() || peek() != '"') return false;
    secret::SecretString name;
    if (!string_token(name) || !events.key(std::move(name))) return false;
    skip_whitespace();
    if (at_end() || peek() != ':') return false;
    ++pos_;
    if (!value(events, depth + 1)) return false;
    skip_whitespace();
    if (at_end()) return false;
    // The byte after a member is consumed at once: '}' closes the object, ',' asks for another
    // member, and anything else fails.
    const unsigned char c = peek();
    ++pos_;
    if (c == '}') return events.end_object();
    if (c != ',') return false;
  }
}

bool JsonScanner::array(JsonEvents& events, std::size_t depth) {
  if (depth + 1 >= kMaxDepth) return false;
  ++pos_;  // '['
  if (!events.start_array()) return false;
  skip_whitespace();
  if (!at_end() && peek() == ']') {
    ++pos_;
    return events.end_array();
  }
  while (true) {
    // A comma must be followed by a value, so in "[1,]" the ']' reaches number and fails.
    if (!value(events, depth + 1)) return false;
    skip_whitespace();
    if (at_end()) return false;
    const unsigned char c = peek();
    ++pos_;
    if (c == ']') return events.end_array();
    if (c != ',') return false;
  }
}

bool JsonScanner::string_token(secret::SecretString& out) {
  ++pos_;  // '"'
  while (!at_end()) {
    const unsigned char c = peek();
    if (c == '"') {
      ++pos_;
      return true;
    }
    // Raw control bytes, tab and NUL included, are refused; they must be written as escapes.
    if (c < 0x20) return false;
    if (c == '\\') {
      if (!escape(out)) return false;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
    } else {
      // A returned length of 0 fails the string; any other length copies that many bytes
      // unchanged.
      const std::size_t length = text::utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return false;
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }
  // The text ended before the closing quote, as in "\"abc".
  return false;
}

bool JsonScanner::escape(secret::SecretString& out) {
  ++pos_;  // '\\'
  if (at_end()) return false;
  const unsigned char c = peek();
  ++pos_;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(static_cast<char>(c));
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  std::uint32_t unit = 0;
  if (!hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return false;
    pos_ += 2;
    std::uint32_t low = 0;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(out, static_cast<char32_t>(unit));
  return true;
}

bool JsonScanner::hex4(std::uint32_t& out) {
  if (text_.size() - pos_ < 4) return false;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = peek();
    ++pos_;
    v <<= 4;
    if (is_digit(c)) {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    } else {
      return false;
    }
  }
  out = v;
  return true;
}

bool JsonScanner::number(JsonEvents& events) {
  const std::size_t start = pos_;
  // plain stays true only for a number made of digits alone, the one form sent as unsigned_number.
  bool plain = true;
  if (peek() == '-') {
    plain = false;
    ++pos_;
  }
  if (at_end() || !is_digit(peek())) return false;
  const std::size_t digits_start = pos_;
  // A leading 0 takes only itself. In "01" the '1' is left behind, which then fails the enclosing
  // container or the check that only whitespace follows.
  if (peek() == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  const std::size_t digits_end = pos_;
  if (!at_end() && peek() == '.') {
    plain = false;
    ++pos_;
    if (at_end() || !is_digit(peek())) return false;
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    plain = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end() || !is_digit(peek())) return false;
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  const std::string_view written = text_.substr(start, pos_ - start);
  // This sends "-0", fractions and exponents as written.
  if (!plain) return events.other_number(written);
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = digits_start; i < digits_end; ++i) {
    const std::uint64_t digit = static_cast<unsigned char>(text_[i]) - '0';
    // This tests v * 10 + digit <= kMax without overflowing. With v = 1844674407370955161, the
    // digit 5 passes because (kMax - 5) / 10 equals v, while the digit 6 sees a bound of
    // 1844674407370955160 and sends other_number.
    if (v > (kMax - digit) / 10) return events.other_number(written);
    v = v * 10 + digit;
  }
  return events.unsigned_number(v);
}

bool JsonScanner::literal(std::string_view word) {
  // substr stops at the end of the text, so a short tail such as "nul" compares unequal and fails.
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

}  // namespace pelmoran::json
