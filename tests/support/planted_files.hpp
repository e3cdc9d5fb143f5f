#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// What another local user or a crash can leave at the temporary sibling of a file that the app
// saves, and what every save must do about it: never write through it, never turn the file into
// it, fail with one line that says why, remove it, and succeed the next time.
namespace pelmoran::testing {

struct Planted {
  const char* what;
  std::function<void(const std::filesystem::path& temp, const std::filesystem::path& victim)> plant;
  std::optional<std::string> why;  // the failure as the line says it; none: the save succeeds
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const Planted kPlanted[] = {
    {"a symbolic link to another file",
     [](const auto& temp, const auto& victim) { std::filesystem::create_symlink(victim, temp); },
     "a symbolic link is in its place"},
    {"a dangling symbolic link",
     [](const auto& temp, const auto& victim) {
       std::filesystem::create_symlink(victim.parent_path() / "nowhere", temp);
     },
     "a symbolic link is in its place"},
    {"a FIFO", [](const auto& temp, const auto&) { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); },
     "not a regular file"},
    {"an empty folder",
     [](const auto& temp, const auto&) { std::filesystem::create_directory(temp); },
     "Is a directory"},
    {"a hard link to another file",
     [](const auto& temp, const auto& victim) { std::filesystem::create_hard_link(victim, temp); },
     std::nullopt},
    {"a temporary left by a failed save",
     [](const auto& temp, const auto&) { std::ofstream(temp, std::ios::binary) << "half"; },
     std::nullopt},
};

// Plants each case at `temp` and runs `save` twice. `target` is what the save writes, `context`
// the context of its lines; `victim` a file outside that nothing may change. `reset` brings the
// folder back to where the case starts.
inline void expect_saves_get_past_plants(const std::filesystem::path& target,
                                         const std::filesystem::path& temp,
                                         std::string_view context,
                                         const std::filesystem::path& victim,
                                         const std::function<bool()>& save,
                                         const std::function<void()>& reset = {}) {
  namespace fs = std::filesystem;
  for (const Planted& c : kPlanted) {
    SCOPED_TRACE(c.what);
    if (reset) reset();
    std::ofstream(victim, std::ios::binary) << "untouched";
    fs::create_directories(temp.parent_path());
    c.plant(temp, victim);

    ::testing::internal::CaptureStderr();
    const bool first = save();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_bytes(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(target));
    if (c.why) {
      EXPECT_FALSE(first);
      EXPECT_EQ(said, "Pelmoran: " + std::string(context) + ": cannot save " + target.string() +
                          " through " + temp.string() + ": " + *c.why + "\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << "what blocked the save is gone";
    } else {
      EXPECT_TRUE(first);
      EXPECT_EQ(said, "");
    }

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(save()) << "the next save";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(read_bytes(victim), "untouched");
  }
}

}  // namespace pelmoran::testing
