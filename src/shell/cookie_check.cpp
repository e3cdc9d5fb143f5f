/*
 * Judges a cookie database with SQLite's own quick check. The file is opened read only, without
 * following a link. Only SQLite's corruption and not-a-database codes become a damage text. An
 * absent, empty or non-regular file gives none, and so does a failure of any other kind.
 */
#include "shell/cookie_check.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

namespace pelmoran::tray {
namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

bool damage_code(int code) {
  // Extended codes keep the primary code in their low byte. For example, an index-corruption
  // variant reduces to SQLITE_CORRUPT, so every variant of the two codes counts.
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

std::optional<std::string> cookie_database_damage(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return std::nullopt;
  }
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Taken into ownership before the result is checked, because sqlite3_open_v2 can hand back a
  // handle even when opening fails, and that handle still needs closing.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (opened != SQLITE_OK) {
    if (damage_code(opened)) return std::string(sqlite3_errstr(opened));
    return std::nullopt;
  }
  sqlite3_stmt* raw_statement = nullptr;
  const int prepared =
      sqlite3_prepare_v2(db.get(), "PRAGMA quick_check(1)", -1, &raw_statement, nullptr);
  std::unique_ptr<sqlite3_stmt, Finalizer> statement(raw_statement);
  if (prepared != SQLITE_OK) {
    if (damage_code(sqlite3_extended_errcode(db.get())))
      return std::string(sqlite3_errmsg(db.get()));
    return std::nullopt;
  }
  const int stepped = sqlite3_step(statement.get());
  if (stepped == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (text != nullptr && std::strcmp(text, "ok") == 0) return std::nullopt;
    return std::string(text != nullptr ? text : "the integrity check failed");
  }
  // A step that fails counts only when its error is one of the damage codes.
  if (damage_code(sqlite3_extended_errcode(db.get()))) return std::string(sqlite3_errmsg(db.get()));
  return std::nullopt;
}

}  // namespace pelmoran::tray
