#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/planted_files.hpp"

namespace pelmoran::autostart {
namespace {

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelmoran-autostart-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("XDG_CONFIG_DIRS", (dir_ / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "user").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

std::string read(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(Autostart, EnableWritesTheSystemEntryWhenWritableAndDisableRemovesIt) {
  EXPECT_EQ(is_enabled(), false);
  ASSERT_TRUE(enable("/opt/pelmoran/pelmoran-desktop").has_value());
  EXPECT_EQ(system_entry_path(), dir_ / "system/autostart/com.pelmoran.desktop.desktop");
  EXPECT_TRUE(std::filesystem::exists(system_entry_path()));
  EXPECT_EQ(is_enabled(), true);
  EXPECT_NE(read(system_entry_path()).find("\nExec=\"/opt/pelmoran/pelmoran-desktop\" --hidden\n"),
            std::string::npos);
  ASSERT_TRUE(disable().has_value());
  EXPECT_EQ(is_enabled(), false);
}

TEST_F(Autostart, EntryGetsPastWhatIsPlantedAtItsSibling) {
  const auto entry = system_entry_path();
  auto temp = entry;
  temp += ".tmp";
  testing::expect_saves_get_past_plants(
      entry, temp, "autostart", dir_ / "victim",
      [&] { return enable("/usr/bin/pelmoran-desktop") && std::filesystem::exists(entry); },
      [&] { (void)disable(); });
}

TEST_F(Autostart, FallsBackToTheUserFolder) {
  // A regular file where the system folder would be makes it unwritable, even for root.
  std::ofstream(dir_ / "system").put('x');
  ASSERT_TRUE(enable("/usr/bin/pelmoran-desktop").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "user/autostart/com.pelmoran.desktop.desktop"));
  EXPECT_EQ(is_enabled(), true);
}

TEST(DesktopEntry, QuotesTheProgramPath) {
  const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/a b/app", "Exec=\"/a b/app\" --hidden"},
      {"/a\"b/$x`y", "Exec=\"/a\\\\\"b/\\\\$x\\\\`y\" --hidden"},
      {"/a\\b", "Exec=\"/a\\\\\\\\b\" --hidden"},
      {"/100%/app", "Exec=\"/100%%/app\" --hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_NE(desktop_entry(c.program).find(c.exec), std::string::npos) << desktop_entry(c.program);
  }
}

}  // namespace
}  // namespace pelmoran::autostart
