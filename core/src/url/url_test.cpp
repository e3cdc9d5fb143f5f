/*
 * Unit tests for the parser and serializers: form encoding, resolving a path against a base,
 * origins of various hosts, host lowercasing and rejection, file URL resolution, and invalid UTF-8
 * input. Each table-driven test traces its input so a failure names the case.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace pelmoran::url {
namespace {

// Only letters, digits and "*-._" stay as typed; ':' and '/' become %3A and %2F, and the space
// becomes '+'.
TEST(FormUrlencode, KeepsOnlyTheUnreservedSetAndWritesSpaceAsPlus) {
  EXPECT_EQ(form_urlencode({{"prefill", "https://vault.example:8443/a b"}}),
            "prefill=https%3A%2F%2Fvault.example%3A8443%2Fa+b");
  // '~' and "!'()" are escaped as well, and a non-ASCII character is escaped byte by byte.
  EXPECT_EQ(form_urlencode({{"prefill", "*-._~!'()\xC3\xA9+&="}}),
            "prefill=*-._%7E%21%27%28%29%C3%A9%2B%26%3D");
  // An empty value still writes "=", and pairs are joined with '&'.
  EXPECT_EQ(form_urlencode({{"a", ""}, {"b", "c"}}), "a=&b=c");
}

TEST(Url, ResolvesTheAppPathAgainstAVaultOrigin) {
  // The host is lowercased, and 8443 is kept because it is not https's default port.
  const auto vault = parse("https://Vault.Example:8443/");
  ASSERT_TRUE(vault.has_value());
  // The path-only reference keeps the base's scheme, host and port.
  const auto app = parse("/app/", &*vault);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->href(), "https://vault.example:8443/app/");
  EXPECT_EQ(app->origin(), "https://vault.example:8443");
}

TEST(Url, SerializesHostsTheWayOriginsCompareThem) {
  struct Case {
    const char* input;
    const char* origin;
  };
  // The cases cover: a Unicode spelling that maps to the same Punycode host as the first case,
  // IPv4 in hex shorthand, IPv6 compressing only the longest zero run of two or more, a dropped
  // default port, data and file URLs with opaque origins, and a blob wrapping an https URL.
  const Case cases[] = {
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example"},
      {"https://0x7f.1/", "https://127.0.0.1"},
      {"https://[0:0:0:0:0:0:0:1]:443/", "https://[::1]"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]"},
      {"https://[1:0:2:0:3:0:4:0]/", "https://[1:0:2:0:3:0:4:0]"},
      {"wss://h:443/", "wss://h"},
      {"data:text/plain,x", "null"},
      {"blob:https://h:1/x", "https://h:1"},
      {"file:///etc/passwd", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->origin(), c.origin);
  }
}

// ASCII hosts skip ICU unless a label starts with "xn--" in any case: such a label must still be
// valid Punycode, and everything else must still meet the forbidden-code-point rule.
TEST(Url, AsciiHostsAreLowercasedAndPunycodeLabelsStillChecked) {
  struct Case {
    const char* input;
    const char* host;  // null: the URL is refused
  };
  // Refusals come from "xn--" labels that fail the Punycode check and from percent-decoded
  // characters that hosts forbid; "a..b" and "%2E" are accepted as shown.
  const Case cases[] = {
      {"https://Vault.EXAMPLE:8443/", "vault.example"},
      {"https://127.0.0.1:8443/", "127.0.0.1"},
      {"https://0X7F.1/", "127.0.0.1"},
      {"https://a.XN--BCHER-KVA.example/", "a.xn--bcher-kva.example"},
      {"https://Xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://xn--a.example/", nullptr},
      {"https://a.XN--A/", nullptr},
      {"https://axn--a.example/", "axn--a.example"},
      {"https://xn-a.example/", "xn-a.example"},
      {"https://a..b/", "a..b"},
      {"https://a%25b/", nullptr},
      {"https://a%7Cb/", nullptr},
      {"https://%2E/", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    if (c.host == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->hostname(), c.host);
    }
  }
}

// The shared test data has no file URLs; these follow the Standard's drive-letter and localhost
// rules.
TEST(Url, FileUrls) {
  struct Case {
    const char* input;
    const char* base;
    const char* href;
  };
  // The cases with a base trace file resolution: an input drive letter replaces the base's drive,
  // ".." stops at the drive, and "//server/share" takes its host from the input.
  const Case cases[] = {
      {"file:///etc/passwd", nullptr, "file:///etc/passwd"},
      {"file://localhost/etc/x", nullptr, "file:///etc/x"},
      {"file://HOST/x", nullptr, "file://host/x"},
      {"file://[1::8]/x", nullptr, "file://[1::8]/x"},
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file:/C|/", nullptr, "file:///C:/"},
      {"file://C|/x", nullptr, "file:///C:/x"},
      {"file:c:\\foo\\bar.html", nullptr, "file:///c:/foo/bar.html"},
      {"file://host/x/../..", nullptr, "file://host/"},
      {"file:..", nullptr, "file:///"},
      {"/C:/x", "file:///D:/y", "file:///C:/x"},
      {"..", "file:///C:/", "file:///C:/"},
      {"x", "file:///C:/a/b", "file:///C:/a/x"},
      {"/x", "file:///C:/a/b", "file:///C:/x"},
      {"//server/share", "file:///C:/a", "file://server/share"},
      {"?q", "file:///a/b", "file:///a/b?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base) base = *parse(c.base);
    const auto url = parse(c.input, base ? &*base : nullptr);
    ASSERT_TRUE(url.has_value()) << to_string(url.error());
    EXPECT_EQ(url->href(), c.href);
    // Every file URL, with or without a host, has the opaque origin "null".
    EXPECT_EQ(url->origin(), "null");
  }
}

TEST(Url, InvalidUtf8InInputIsReadAsReplacementCharacters) {
  const auto url = parse("https://h/\xFF");
  ASSERT_TRUE(url.has_value());
  // The 0xFF byte is read as U+FFFD, then escaped as that character's three UTF-8 bytes.
  EXPECT_EQ(url->pathname(), "/%EF%BF%BD");
}

}  // namespace
}  // namespace pelmoran::url
