#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Cookie databases as libsoup leaves them, made by SQLite itself, and the damage a power cut
// leaves in one.
namespace pelmoran::testing {

// libsoup's table with enough cookies to span several pages.
inline void make_cookie_store(const std::filesystem::path& path) {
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

inline void overwrite(const std::filesystem::path& path, std::streamoff at,
                      const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(at);
  file << bytes;
}

// Its header kept and a page torn, as a write cut short leaves it.
inline void make_torn_cookie_store(const std::filesystem::path& path) {
  make_cookie_store(path);
  overwrite(path, 2 * 4096, std::string(4096, '\xff'));
}

// A cookie file as a case finds it, and whether it is damaged.
struct CookieFileCase {
  const char* what;
  std::function<void(const std::filesystem::path&)> make;
  bool damaged;
};

// The files that every check must judge alike, wherever it runs.
inline std::vector<CookieFileCase> common_cookie_files() {
  return {
      {"absent", [](const std::filesystem::path&) {}, false},
      {"libsoup's database", make_cookie_store, false},
      {"garbage over it",
       [](const std::filesystem::path& p) { std::ofstream(p) << std::string(8192, 'g'); }, true},
      {"its header kept, a page torn", make_torn_cookie_store, true},
  };
}

}  // namespace pelmoran::testing
