// The tray's side of the cookie check: the helper as the tray starts it, over databases that
// SQLite itself makes, and helpers that are missing or misbehave, which never stop the start.
#include "shell/cookie_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/cookie_database.hpp"
#include "support/planted_files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;

constexpr char kCannotCheck[] = "Pelmoran: vault window: cannot check the saved sign-ins: ";

// The damage that the check reports and what it said on stderr.
struct Checked {
  std::optional<std::string> damage;
  std::string said;
};
Checked check(const fs::path& database, const fs::path& helper,
              std::chrono::milliseconds timeout = kCookieCheckTimeout) {
  ::testing::internal::CaptureStderr();
  auto damage = cookie_store_damage(database.string(), helper, timeout);
  return {std::move(damage), ::testing::internal::GetCapturedStderr()};
}

// No helper is left running or unreaped.
void expect_no_child() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(CookieStore, TheHelperJudgesTheDatabaseAndSaysNothing) {
  for (const auto& c : testing::common_cookie_files()) {
    SCOPED_TRACE(c.what);
    // A blank in the path, as in many real homes: the path is one argument.
    testing::TempFolder folder{"pelmoran cookies"};
    const fs::path path = folder / "cookies.sqlite";
    c.make(path);
    const std::string before = fs::is_regular_file(path) ? read_bytes(path) : "";
    const auto checked = check(path, PELMORAN_COOKIE_CHECK);
    EXPECT_EQ(checked.damage.has_value(), c.damaged) << checked.damage.value_or("");
    EXPECT_EQ(checked.said, "");
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(read_bytes(path), before) << "the check wrote";
    }
    EXPECT_EQ(fs::directory_iterator(folder.path()) == fs::directory_iterator(), !fs::exists(path))
        << "the check left a file";
    expect_no_child();
  }
}

// The tray's environment and descriptors stay the tray's.
TEST(CookieStore, TheHelperHoldsNothingOfTheTrays) {
  testing::TempFolder folder;
  const fs::path bare = folder / "bare";
  fs::create_symlink(PELMORAN_COOKIE_STAND_IN, bare);
  testing::ScopedEnv leaked("SQLITE_TMPDIR", folder.path().c_str());
  const auto checked = check(folder / "cookies.sqlite", bare);
  EXPECT_EQ(checked.damage, std::nullopt);
  EXPECT_EQ(checked.said, "");
}

// Whatever keeps the check from answering, the start goes on with the database as it is, and one
// line says why.
TEST(CookieStore, EachWayTheCheckFailsIsSaidAndTheStartGoesOn) {
  testing::TempFolder folder;
  const fs::path database = folder / "cookies.sqlite";
  std::ofstream(database) << std::string(8192, 'g');
  std::ofstream(folder / "not-a-program") << "#!/bin/sh\necho ok\n";
  for (const char* name :
       {"silent", "garbage", "ok-then-more", "ok-then-status-3", "damaged-then-crash", "hang"}) {
    fs::create_symlink(PELMORAN_COOKIE_STAND_IN, folder / name);
  }
  struct Case {
    fs::path helper;
    std::string why;
  };
  const Case cases[] = {
      {folder / "missing",
       "cannot start " + (folder / "missing").string() + ": No such file or directory"},
      {"pelmoran-cookie-check", "cannot start pelmoran-cookie-check: No such file or directory"},
      {folder / "not-a-program",
       "cannot start " + (folder / "not-a-program").string() + ": Permission denied"},
      {folder / "silent", "the check answered nothing"},
      {folder / "garbage", "the check answered garbage"},
      {folder / "ok-then-more", "the check answered garbage"},
      {folder / "ok-then-status-3", "the check ended with status 3"},
      {folder / "damaged-then-crash", "the check ended by signal 9"},
      {folder / "hang", "the check did not answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper.string());
    // Only the hanging check may meet the bound: the others answer or end on their own, and a
    // loaded machine must not turn their answer into a timeout.
    const bool hangs = c.helper == folder / "hang";
    const auto checked = check(database, c.helper, hangs ? 500ms : 30s);
    EXPECT_EQ(checked.damage, std::nullopt);
    EXPECT_EQ(checked.said, kCannotCheck + c.why + "\n");
    expect_no_child();
  }
  EXPECT_TRUE(fs::exists(database)) << "nothing was set aside";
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
