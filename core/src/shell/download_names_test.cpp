/*
 * Checks proposed_download_name against a table of suggested names and byte limits, and that every
 * result fits within name_max.
 */
#include "shell/download_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelmoran::shell {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DownloadNameTest, ProposedNames) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string snowman = "\xE2\x98\x83";    // 3 bytes
  const std::string emoji = "\xF0\x9F\x94\x91";  // 4 bytes
  struct Case {
    const char* what;
    std::string suggested;
    std::size_t name_max;
    std::string expected;
  };
  // For 300 a's plus ".json", 305 bytes against 244, the 5-byte extension is within half the room,
  // so the stem is cut to 239 bytes; with 150 two-byte characters the byte at offset 239 is a
  // continuation byte, so the stem backs off to 238 bytes, 119 characters.
  const Case cases[] = {
      {"a name that fits", "export.json", 244, "export.json"},
      {"the last component only", "foo/bar/export.json", 244, "export.json"},
      {"empty", "", 244, "download"},
      {"a trailing slash", "foo/", 244, "download"},
      {"dot", ".", 244, "download"},
      {"dot dot", "..", 244, "download"},
      {"dot dot after a folder", "foo/..", 244, "download"},
      {"a hidden name stays", ".env", 244, ".env"},
      {"exactly at the limit", std::string(240, 'a') + ".txt", 244, std::string(240, 'a') + ".txt"},
      {"one over keeps the extension", std::string(241, 'a') + ".txt", 244,
       std::string(240, 'a') + ".txt"},
      {"305 bytes keep the extension", std::string(300, 'a') + ".json", 244,
       std::string(239, 'a') + ".json"},
      {"only the last extension is kept", std::string(300, 'a') + ".tar.gz", 244,
       std::string(241, 'a') + ".gz"},
      {"two-byte characters are not split", repeat(e_acute, 150) + ".json", 244,
       repeat(e_acute, 119) + ".json"},
      {"three-byte characters are not split", repeat(snowman, 100) + ".json", 244,
       repeat(snowman, 79) + ".json"},
      {"four-byte characters are not split", repeat(emoji, 100), 243, repeat(emoji, 60)},
      {"an extension longer than half the room is cut with the rest", "a." + std::string(300, 'x'),
       244, "a." + std::string(242, 'x')},
      {"a leading dot is no extension", "." + std::string(300, 'x'), 244,
       "." + std::string(243, 'x')},
      {"a stem that cannot hold one character", emoji + ".js", 6, emoji + ".j"},
      {"a cut that leaves dot dot", "..." + std::string(10, 'x'), 2, "do"},
  };
  // For "..." and ten x's at limit 2, the last dot leaves an 11-byte extension, over half the
  // room, so the plain cut gives "..", which names nothing and becomes the fallback cut to "do".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = proposed_download_name(c.suggested, c.name_max);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), c.name_max);
  }
}

}  // namespace
}  // namespace pelmoran::shell
