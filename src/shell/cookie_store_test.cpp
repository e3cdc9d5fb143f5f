// The cookie database checked as libsoup leaves it, with SQLite itself making the fixtures.
#include "shell/cookie_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/planted_files.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::tray {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;

// libsoup's table with enough cookies to span several pages.
void make_cookie_store(const fs::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, "
      "path TEXT, expiry INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, "
      "sameSite INTEGER); BEGIN;";
  for (int i = 0; i < 200; ++i) {
    sql += "INSERT INTO moz_cookies (name, value, host) VALUES ('c" + std::to_string(i) + "', '" +
           std::string(100, 'v') + "', 'vault.example');";
  }
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

void overwrite(const fs::path& path, std::streamoff at, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(at);
  file << bytes;
}

TEST(CookieStore, OnlyADamagedDatabaseIsCalledDamaged) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool damaged;
  };
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, false},
      {"empty, as the app creates it", [](const fs::path& p) { std::ofstream{p}; }, false},
      {"libsoup's database", make_cookie_store, false},
      {"garbage over it", [](const fs::path& p) { std::ofstream(p) << std::string(8192, 'g'); },
       true},
      {"its header kept, a page torn",
       [](const fs::path& p) {
         make_cookie_store(p);
         overwrite(p, 2 * 4096, std::string(4096, '\xff'));
       },
       true},
      {"cut short",
       [](const fs::path& p) {
         make_cookie_store(p);
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       true},
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder folder;
    const fs::path path = folder / "cookies.sqlite";
    c.make(path);
    const std::string before = fs::is_regular_file(path) ? read_bytes(path) : "";
    const auto damage = cookie_store_damage(path.string());
    EXPECT_EQ(damage.has_value(), c.damaged) << damage.value_or("");
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(read_bytes(path), before) << "the check wrote";
    }
    EXPECT_FALSE(fs::exists(folder / "cookies.sqlite-journal"));
  }
}

// The damaged database goes aside with its journal, over an older copy whose journal must not
// pass for the new copy's.
TEST(CookieStore, SetAsideMovesTheDatabaseAndItsJournalsOverAnOlderCopy) {
  testing::TempFolder folder;
  const fs::path path = folder / "cookies.sqlite";
  std::ofstream(path) << "damaged";
  std::ofstream(folder / "cookies.sqlite-journal") << "its journal";
  std::ofstream(folder / "cookies.sqlite.bad") << "older";
  std::ofstream(folder / "cookies.sqlite.bad-wal") << "older's log";
  EXPECT_EQ(set_cookie_store_aside(path.string()), std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(folder / "cookies.sqlite-journal"));
  EXPECT_EQ(read_bytes(folder / "cookies.sqlite.bad"), "damaged");
  EXPECT_EQ(read_bytes(folder / "cookies.sqlite.bad-journal"), "its journal");
  EXPECT_FALSE(fs::exists(folder / "cookies.sqlite.bad-wal"));
}

}  // namespace
}  // namespace pelmoran::tray
