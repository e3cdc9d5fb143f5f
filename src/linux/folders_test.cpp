/*
 * Tests the folder functions by setting the XDG variables and HOME for each case of a table and
 * comparing the resolved paths, with the identifier com.pelmoran.desktop appended where the app's
 * own folder is meant. The runtime-folder check runs against real folders made under a temporary
 * root, some with paths of exact lengths to probe the sun_path limit.
 */
#include "linux/folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::folders {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Every folder of the user's follows one rule: the variable when it is absolute, else under HOME
// when that is absolute, else none.
TEST(BaseFolders, VariableWhenAbsoluteElseUnderHome) {
  // A nullopt field stands for an unset variable, or for an expected result of nothing.
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> config;
    std::optional<std::string> data;
    std::optional<fs::path> config_home;
    std::optional<fs::path> data_folder;
  };
  // Covers variables that are absolute, unset, empty and relative. It also covers HOME unset,
  // where only an absolute XDG_CONFIG_HOME still yields a folder, and HOME relative, where nothing
  // does.
  const Case cases[] = {
      {"/h", "/c", "/d", "/c", "/d/com.pelmoran.desktop"},
      {"/h", std::nullopt, std::nullopt, "/h/.config", "/h/.local/share/com.pelmoran.desktop"},
      {"/h", "", "", "/h/.config", "/h/.local/share/com.pelmoran.desktop"},
      {"/h", "rel/c", "rel/d", "/h/.config", "/h/.local/share/com.pelmoran.desktop"},
      {std::nullopt, "/c", std::nullopt, "/c", std::nullopt},
      {"relative", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>") + " " + c.config.value_or("<unset>"));
    const ScopedEnv home("HOME", c.home), config("XDG_CONFIG_HOME", c.config),
        data("XDG_DATA_HOME", c.data);
    EXPECT_EQ(config_home(), c.config_home);
    // The expected config folder is derived from the expected config home, since config_folder
    // only appends the identifier to it.
    EXPECT_EQ(config_folder(), c.config_home
                                   ? std::optional(*c.config_home / "com.pelmoran.desktop")
                                   : std::nullopt);
    EXPECT_EQ(local_data_folder(), c.data_folder);
  }
}

TEST(BaseFolders, FirstConfigDirOrEtcXdg) {
  // The ":/b" and "rel:/b" cases show that a bad first entry falls back to /etc/xdg rather than
  // moving on to /b.
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {"/a:/b", "/a"},  {"/a", "/a"},        {"rel:/b", "/etc/xdg"},
      {"", "/etc/xdg"}, {":/b", "/etc/xdg"}, {std::nullopt, "/etc/xdg"},
  };
  for (const auto& [dirs, first] : cases) {
    const ScopedEnv set("XDG_CONFIG_DIRS", dirs);
    EXPECT_EQ(first_config_dir(), first) << dirs.value_or("<unset>");
  }
}

TEST(RuntimeFolder, LongestSocketNameIsWebKitsProxyUnlessTheUidIsLong) {
  // 27 is the length of the WebKit proxy name. Uid 1000 gives a bridge name of only 25.
  EXPECT_EQ(longest_runtime_socket_name(0), 27u);
  EXPECT_EQ(longest_runtime_socket_name(1000), 27u);
  EXPECT_EQ(longest_runtime_socket_name(4294967294u), 31u);  // "pelmoran-desktop-ext-4294967294"
}

TEST(RuntimeFolder, OnlyAnAbsoluteWritableFolderOfOursThatLeavesRoomForTheSockets) {
  testing::TempFolder root{"pelmoran-rt"};
  // unusable_runtime_folder compares the folder's owner with the uid it is given, so the caller's
  // own effective uid should pass.
  const uid_t uid = ::geteuid();
  // A folder whose path is exactly `size` bytes long.
  const auto folder_of_size = [&](std::size_t size) {
    const std::string base = root.path().string() + "/";
    const fs::path folder = base + std::string(size - base.size(), 'r');
    fs::create_directory(folder);
    return folder.string();
  };
  // sun_path's 108 bytes hold the path and a NUL: the folder, a slash and 27 bytes of name.
  const std::string longest = folder_of_size(79);
  // 80 + 1 + 27 = 108, one byte over the 107 of room.
  const std::string too_long = folder_of_size(80);
  std::ofstream(root / "file") << "x";
  fs::create_directory(root / "theirs");
  // Giving a folder to another uid needs privilege, so without it the ownership case is skipped.
  const bool chowned = ::chown((root / "theirs").c_str(), uid + 1, static_cast<gid_t>(-1)) == 0;

  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> problem;  // after "XDG_RUNTIME_DIR (VALUE) "
  };
  // A trailing slash takes the place of the added one, so longest + "/" still fits. Two slashes
  // count 81 + 27 = 108 and fail. A missing path fails at stat with errno's message.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {root.path().string(), std::nullopt},
      {longest, std::nullopt},
      {longest + "/", std::nullopt},
      {"run", "is not an absolute path"},
      {(root / "file").string(), "is not a folder"},
      {(root / "gone").string(), "cannot be used: No such file or directory"},
      {too_long,
       "is too long: the sockets bound under it need 108 bytes of the 107 that a socket path "
       "may have"},
      {longest + "//",
       "is too long: the sockets bound under it need 108 bytes of the 107 that "
       "a socket path may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // An unset case passes nullptr, as getenv would return.
    const auto problem = unusable_runtime_folder(c.value ? c.value->c_str() : nullptr, uid);
    if (c.problem) {
      EXPECT_EQ(problem, "XDG_RUNTIME_DIR (" + *c.value + ") " + *c.problem);
    } else {
      EXPECT_EQ(problem, std::nullopt);
    }
  }
  if (chowned) {
    EXPECT_EQ(unusable_runtime_folder((root / "theirs").c_str(), uid),
              "XDG_RUNTIME_DIR (" + (root / "theirs").string() + ") belongs to another user");
  }
  // A uid as long as they come leaves four bytes less.
  EXPECT_NE(unusable_runtime_folder(folder_of_size(76).c_str(), 4294967294u), std::nullopt);
}

}  // namespace
}  // namespace pelmoran::folders
