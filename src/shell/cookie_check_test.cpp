// The cookie database checked as libsoup leaves it, with SQLite itself making the fixtures, and
// the line that carries the verdict to the tray.
#include "shell/cookie_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "shell/cookie_check_reply.hpp"
#include "support/cookie_database.hpp"
#include "support/planted_files.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::tray {
namespace {

namespace fs = std::filesystem;
using testing::make_cookie_store;
using testing::read_bytes;

// Each case makes the file and says whether the check must call it damaged. The shared cases are
// extended here with ones that only the direct check meets.
TEST(CookieCheck, OnlyADamagedDatabaseIsCalledDamaged) {
  auto cases = testing::common_cookie_files();
  cases.insert(
      cases.end(),
      {
          {"empty, as the app creates it", [](const fs::path& p) { std::ofstream{p}; }, false},
          {"cut short",
           [](const fs::path& p) {
             make_cookie_store(p);
             // Halving the file cuts off pages that the file still claims to hold, which the check
             // must report as damage.
             fs::resize_file(p, fs::file_size(p) / 2);
           },
           true},
          {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }, false},
          // Never followed: a link in its place is not the database that the app made.
          {"a link to garbage",
           [](const fs::path& p) {
             // The target holds 8192 bytes of junk, which the check would call not a database if
             // it followed the link. It does not follow it, so no damage is expected.
             std::ofstream(p.string() + ".real") << std::string(8192, 'g');
             fs::create_symlink(p.string() + ".real", p);
           },
           false},
      });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder folder;
    const fs::path path = folder / "cookies.sqlite";
    c.make(path);
    // The bytes are kept beforehand so that any write by the check shows. A folder or an absent
    // file has nothing to compare.
    const std::string before = fs::is_regular_file(path) ? read_bytes(path) : "";
    const auto damage = cookie_database_damage(path.string());
    EXPECT_EQ(damage.has_value(), c.damaged) << damage.value_or("");
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(read_bytes(path), before) << "the check wrote";
    }
    // A read-only check must leave no rollback journal behind.
    EXPECT_FALSE(fs::exists(folder / "cookies.sqlite-journal"));
  }
}

TEST(CookieCheckReply, EachVerdictCrossesOnOneLineOfBoundedText) {
  // Fifty bytes past the limit, so that the cut shows.
  const std::string long_text(kDamageTextLimit + 50, 'x');
  // 'é' across the limit: cut before it, not inside it.
  const std::string split = std::string(kDamageTextLimit - 1, 'x') + "\xc3\xa9";
  struct Case {
    const char* what;
    std::optional<std::string> damage;
    std::string line;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"usable", std::nullopt, "ok\n", std::nullopt},
      {"damaged", "file is not a database", "damaged file is not a database\n",
       "file is not a database"},
      {"its lines joined", "*** in database main ***\nPage 3: never used\r",
       "damaged *** in database main *** Page 3: never used \n",
       "*** in database main *** Page 3: never used "},
      {"its control bytes blanked", std::string("a\x1b[2Jb\x7f", 7), "damaged a [2Jb \n",
       "a [2Jb "},
      {"a C1 control blanked, a byte that is not UTF-8 replaced",
       std::string("a\xc2\x9b"
                   "b\xff"),
       "damaged a b\xef\xbf\xbd\n", "a b\xef\xbf\xbd"},
      {"cut to the limit", long_text, "damaged " + long_text.substr(0, kDamageTextLimit) + "\n",
       long_text.substr(0, kDamageTextLimit)},
      {"cut before a character", split, "damaged " + split.substr(0, kDamageTextLimit - 1) + "\n",
       split.substr(0, kDamageTextLimit - 1)},
      {"no words", "\n", "damaged the integrity check failed\n", "the integrity check failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = encode_check_reply(c.damage);
    EXPECT_EQ(line, c.line);
    // Every line, the longest included, fits the tray's read bound of 8 + 400 + 1 = 409 bytes.
    EXPECT_LE(line.size(), kCheckReplyLimit);
    // Decoding what encode wrote must give back the cleaned text, so that both sides agree on the
    // format.
    const auto read = decode_check_reply(line);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->damage, c.read);
  }
}

TEST(CookieCheckReply, AnythingElseIsNoReply) {
  const std::string too_long = "damaged " + std::string(kDamageTextLimit + 1, 'x') + "\n";
  // Only exact lines pass. Each of these makes no reply: a missing or doubled newline, a trailing
  // blank, a change of case, empty damage text, a tab or a C1 control, a byte that is not UTF-8,
  // and 401 bytes of text.
  for (const std::string line : {"", "ok", "ok\n\n", "ok \n", "OK\n", "damaged\n", "damaged \n",
                                 "damaged\tx\n", "damaged a\nb\n", "damaged x", "fine\n",
                                 "damaged a\xc2\x9b"
                                 "b\n",
                                 "damaged a\xff\n", too_long.c_str()}) {
    EXPECT_FALSE(decode_check_reply(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace pelmoran::tray
