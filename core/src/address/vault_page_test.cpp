/*
 * Table tests for is_vault_page. The first test keeps the body fixed at the exact title marker, so
 * only status and content type decide. The others keep status 200 and "text/html" fixed, so only
 * the body decides. The cases pin down how each marker is matched: the title byte for byte, and
 * the meta tag by its two attribute strings within one piece of text that begins at "<meta". The
 * last test passes a body through text::utf8_lossy first.
 */
#include "address/vault_page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace pelmoran::address {
namespace {

// The whole title marker and nothing else, so a gate case passes exactly when its status and
// content type let the markers count.
constexpr std::string_view kTitle = "<title>Pelmoran</title>";

struct PageCase {
  std::string_view text;
  bool vault;
};

// SCOPED_TRACE prints the body of a failing case, since one test checks many bodies.
void expect_html_cases(std::initializer_list<PageCase> cases) {
  for (const auto& [text, vault] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_vault_page(200, "text/html", text), vault);
  }
}

TEST(IsVaultPage, StatusAndContentTypeGateTheMarkers) {
  struct Case {
    int status;
    std::optional<std::string_view> content_type;
    bool vault;
  };
  // Among the listed statuses only 200 passes. "text/html" counts in any letter case and anywhere
  // in the value. "text/ html", other types, an empty value and an absent one all fail.
  const Case cases[] = {
      {200, "text/html", true},
      {200, "TEXT/HTML; charset=utf-8", true},
      {200, "Text/Html", true},
      // Anywhere in the value counts, parameters included.
      {200, "multipart/mixed; note=text/html", true},
      {200, "application/xhtml+xml", false},
      {200, "text/plain", false},
      {200, "text/ html", false},
      {200, "", false},
      {200, std::nullopt, false},
      {201, "text/html", false},
      {204, "text/html", false},
      {206, "text/html", false},
      {301, "text/html", false},
      {302, "text/html", false},
      {404, "text/html", false},
  };
  for (const auto& [status, content_type, vault] : cases) {
    // value_or supplies trace text for an absent value, since the optional itself is not streamed.
    SCOPED_TRACE(testing::Message() << status << " " << content_type.value_or("<absent>"));
    EXPECT_EQ(is_vault_page(status, content_type, kTitle), vault);
  }
}

TEST(IsVaultPage, TitleMarkerIsExact) {
  expect_html_cases({
      {"<title>Pelmoran</title>", true},
      {"<html><body><p>x</p><title>Pelmoran</title></body></html>", true},
      {"<TITLE>Pelmoran</TITLE>", false},
      {"<title>PELMORAN</title>", false},
      {"<title> Pelmoran </title>", false},
      {"<title >Pelmoran</title>", false},
      {"<title>Pelmoran Vault</title>", false},
      {"<title>Pelmoran</title", false},
      {"&lt;title&gt;Pelmoran&lt;/title&gt;", false},
      {"", false},
  });
}

// Each accepted body holds both attribute strings in double quotes, with exact case and no spaces
// around '=', inside one piece that starts with "<meta"; their order within the tag does not
// matter.
TEST(IsVaultPage, MetaTagNeedsBothAttributesInOneTag) {
  expect_html_cases({
      {R"(<meta name="application-name" content="Pelmoran">)", true},
      {R"(<meta content="Pelmoran" name="application-name">)", true},
      {R"(<head><meta charset="utf-8"><meta content="Pelmoran" name="application-name"/>)", true},
      // Substring matches: there is no attribute parsing.
      {R"(<meta data-name="application-name" content="Pelmoran">)", true},
      {R"(<meta name='application-name' content='Pelmoran'>)", false},
      {R"(<meta name = "application-name" content = "Pelmoran">)", false},
      {R"(<meta NAME="application-name" content="Pelmoran">)", false},
      {R"(<meta name="application-name" Content="Pelmoran">)", false},
      {R"(<META name="application-name" content="Pelmoran">)", false},
      {R"(<meta name="application-name" content="pelmoran">)", false},
      {R"(<meta name="application-name"><meta content="Pelmoran">)", false},
      {R"(<meta name="application-name">content="Pelmoran")", false},
      {R"(name="application-name" content="Pelmoran")", false},
  });
}

// A piece begins at each "<meta" and ends at the next one or at the end of the text, not at '>'.
// That is why a quoted "<meta" splits a tag and "<metadata" starts a piece.
TEST(IsVaultPage, MetaPiecesRunToTheNextMetaOrTheEnd) {
  expect_html_cases({
      // No ">" before the next "<meta": the piece stops there.
      {R"(<meta name="application-name" content="Pelmoran" <meta charset="utf-8">)", true},
      {R"(<meta name="application-name" <meta content="Pelmoran">)", false},
      // The last piece, without ">", runs to the end of the text.
      {R"(<p>x</p><meta content="Pelmoran" name="application-name")", true},
      // A "<meta" inside a value still splits.
      {R"(<meta name="application-name" title="<meta" content="Pelmoran">)", false},
      // A longer tag name that begins with "<meta" starts a piece too.
      {R"(<metadata name="application-name" content="Pelmoran">)", true},
      {R"(<metax content="Pelmoran" name="application-name">)", true},
  });
}

// Each prefix is a sequence that utf8_lossy must treat as broken. The marker after it has to come
// through intact, so whatever replaces the broken bytes cannot swallow the bytes that follow.
TEST(Utf8Lossy, BrokenSequenceDoesNotHideAFollowingMarker) {
  for (std::string_view before : {"\xF0\x9F\x98", "\xC3", "\xFF\xFE", "\xE2\x82"}) {
    SCOPED_TRACE(testing::PrintToString(before));
    EXPECT_TRUE(is_vault_page(200, "text/html",
                              text::utf8_lossy(std::string(before) + std::string(kTitle))));
  }
}

}  // namespace
}  // namespace pelmoran::address
