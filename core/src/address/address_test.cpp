/*
 * Tests the vault address rules as tables of inputs and expected results: typed texts with the
 * error or the URL, origin and app page they must give, stored origins that must check back to
 * themselves, and navigation targets with their verdicts for two vaults. Each row runs under
 * SCOPED_TRACE with its text, so a failure names the row.
 */
#include "address/address.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace pelmoran::address {
namespace {

// One typed text and its expected outcome; when error is set, href and origin are left empty and
// never read.
struct AddressCase {
  std::string typed;
  std::optional<AddressError> error;
  const char* href;    // the vault URL when accepted
  const char* origin;  // its origin
};

TEST(CheckVaultAddress, TypedTexts) {
  using E = AddressError;
  // Rows cover each error and the normalisations of an accepted address: surrounding Unicode white
  // space is trimmed, scheme and host are lowered, the default port 443 and a path of /app or
  // /app/ are dropped, an internationalised host becomes its punycode form, and an out-of-range
  // port or a space in the host is malformed. Query and fragment markers count as extra parts even
  // when empty, yet a query holding "://" is malformed, because no prefix is added and the text
  // then has no scheme.
  const AddressCase cases[] = {
      {"", E::kEmpty, "", ""},
      {" \t  ", E::kEmpty, "", ""},
      {"\xC2\xA0", E::kEmpty, "", ""},      // U+00A0
      {"\xE3\x80\x80", E::kEmpty, "", ""},  // U+3000
      {"\xE2\x80\xA8\xC2\x85 \r\n\v\f", E::kEmpty, "", ""},
      {"vault.example", {}, "https://vault.example/", "https://vault.example"},
      {"\xC2\xA0vault.example\xE3\x80\x80", {}, "https://vault.example/", "https://vault.example"},
      {"vault.example:8443", {}, "https://vault.example:8443/", "https://vault.example:8443"},
      {"vault.example:443", {}, "https://vault.example/", "https://vault.example"},
      {"vault.example/app", {}, "https://vault.example/", "https://vault.example"},
      {"vault.example/app/", {}, "https://vault.example/", "https://vault.example"},
      {"HTTPS://VAULT.Example/", {}, "https://vault.example/", "https://vault.example"},
      {"https://vault.example/x/../app", {}, "https://vault.example/", "https://vault.example"},
      {"//vault.example", {}, "https://vault.example/", "https://vault.example"},
      {"https://b\xC3\xBC"
       "cher.example",
       {},
       "https://xn--bcher-kva.example/",
       "https://xn--bcher-kva.example"},
      {"https://[::1]:8443", {}, "https://[::1]:8443/", "https://[::1]:8443"},
      {"10.0.0.1", {}, "https://10.0.0.1/", "https://10.0.0.1"},
      {"https://vault.example:1/", {}, "https://vault.example:1/", "https://vault.example:1"},
      {"http://vault.example", E::kNotHttps, "", ""},
      {"ws://vault.example", E::kNotHttps, "", ""},
      {"wss://vault.example", E::kNotHttps, "", ""},
      {"ftp://vault.example", E::kNotHttps, "", ""},
      {"file:///etc/passwd", E::kNotHttps, "", ""},
      {"javascript://vault.example", E::kNotHttps, "", ""},
      {"https:vault.example", E::kMalformed, "", ""},
      {"https://", E::kMalformed, "", ""},
      {"vault .example", E::kMalformed, "", ""},
      {"vault.example:70000", E::kMalformed, "", ""},
      {"vault.example/?next=https://other.example", E::kMalformed, "", ""},
      {"user@vault.example", E::kExtraParts, "", ""},
      {"user:secret@vault.example", E::kExtraParts, "", ""},
      {":secret@vault.example", E::kExtraParts, "", ""},
      {"vault.example/?", E::kExtraParts, "", ""},
      {"vault.example/#", E::kExtraParts, "", ""},
      {"vault.example/?a=b", E::kExtraParts, "", ""},
      {"vault.example/app/login", E::kExtraParts, "", ""},
      {"vault.example/APP", E::kExtraParts, "", ""},
      {"vault.example//", E::kExtraParts, "", ""},
      {"vault.example/app//", E::kExtraParts, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto result = check_vault_address(c.typed);
    if (c.error) {
      // The streamed href is evaluated only when the assertion fails, which is exactly when the
      // result holds a URL, so result-> is never reached on an error.
      ASSERT_FALSE(result.has_value()) << result->href();
      EXPECT_EQ(result.error(), *c.error) << to_string(result.error());
    } else {
      // Likewise the error is read only when the result unexpectedly has none.
      ASSERT_TRUE(result.has_value()) << to_string(result.error());
      EXPECT_EQ(result->href(), c.href);
      EXPECT_EQ(vault_origin(*result), c.origin);
      // Every accepted row must also give its origin followed by "/app/", tying app_url to the
      // same table.
      EXPECT_EQ(app_url(*result).href(), std::string(c.origin) + "/app/");
    }
  }
}

// Pins the exact reason codes, so renaming an enumerator cannot change what the setup page gets.
TEST(CheckVaultAddress, CodeTexts) {
  EXPECT_EQ(to_string(AddressError::kEmpty), "empty");
  EXPECT_EQ(to_string(AddressError::kNotHttps), "not_https");
  EXPECT_EQ(to_string(AddressError::kMalformed), "malformed");
  EXPECT_EQ(to_string(AddressError::kExtraParts), "extra_parts");
}

// A stored origin has no path, and checking it again must give the very same text; for "[::1]" the
// default port stays omitted. The last line shows that a stored http origin is still refused.
TEST(CheckVaultAddress, AStoredOriginChecksAgainToItself) {
  for (const char* stored : {"https://vault.example", "https://vault.example:8443",
                             "https://xn--bcher-kva.example", "https://[::1]"}) {
    SCOPED_TRACE(stored);
    const auto url = check_vault_address(stored);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(vault_origin(*url), stored);
  }
  EXPECT_EQ(check_vault_address("http://vault.example").error(), AddressError::kNotHttps);
}

struct NavigationCase {
  const char* target;
  NavigationVerdict verdict;
};

// The vault goes through check_vault_address, but targets are only parsed, so they may carry
// queries, fragments and any scheme.
void expect_verdicts(const char* vault, std::initializer_list<NavigationCase> cases) {
  const auto vault_url = check_vault_address(vault);
  ASSERT_TRUE(vault_url.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto target = url::parse(c.target);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(classify_navigation(*vault_url, *target), c.verdict);
  }
}

// Allowed rows need the vault's exact origin after parsing (letter case and an explicit :443 do
// not matter) and a path at or under /app or /send; near misses such as /ap, /App or /sendx, and
// other origins, open externally, as mailto does in any case. Every other scheme, ws and wss to
// the vault host included, is blocked.
TEST(ClassifyNavigation, Verdicts) {
  using V = NavigationVerdict;
  expect_verdicts("https://vault.example",
                  {
                      {"https://vault.example/app", V::kAllow},
                      {"https://vault.example/app/", V::kAllow},
                      {"https://vault.example/app/x", V::kAllow},
                      {"https://vault.example/send", V::kAllow},
                      {"https://vault.example/send/", V::kAllow},
                      {"https://vault.example/send/x", V::kAllow},
                      {"https://vault.example/app?x=1", V::kAllow},
                      {"https://vault.example/app#/vault", V::kAllow},
                      {"HTTPS://VAULT.EXAMPLE/app/x", V::kAllow},
                      {"https://vault.example:443/app/", V::kAllow},
                      {"https://vault.example/", V::kOpenExternally},
                      {"https://vault.example/ap", V::kOpenExternally},
                      {"https://vault.example/App", V::kOpenExternally},
                      {"https://vault.example/application", V::kOpenExternally},
                      {"https://vault.example/sendx", V::kOpenExternally},
                      {"https://vault.example/%61pp/", V::kOpenExternally},
                      {"http://vault.example/app/", V::kOpenExternally},
                      {"https://other.example/app/", V::kOpenExternally},
                      {"https://vault.example:8443/app/", V::kOpenExternally},
                      {"mailto:someone@example.com", V::kOpenExternally},
                      {"MAILTO:someone@example.com", V::kOpenExternally},
                      {"about:blank", V::kBlock},
                      {"data:text/html,x", V::kBlock},
                      {"blob:https://vault.example/0f1e", V::kBlock},
                      {"javascript:alert(1)", V::kBlock},
                      {"file:///app/", V::kBlock},
                      {"ws://vault.example/app/", V::kBlock},
                      {"wss://vault.example/app/", V::kBlock},
                      {"ftp://vault.example/app/", V::kBlock},
                  });
  // With a non-default port the port is part of the origin, so the same host on 443 counts as
  // another site.
  expect_verdicts("https://vault.example:8443",
                  {
                      {"https://vault.example:8443/app/", V::kAllow},
                      {"https://vault.example/app/", V::kOpenExternally},
                  });
}

}  // namespace
}  // namespace pelmoran::address
