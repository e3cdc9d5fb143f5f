/*
 * Exercises the autostart entries inside a throwaway folder. The fixture points XDG_CONFIG_DIRS
 * and XDG_CONFIG_HOME into it, so the machine-wide and user entries land under its system and user
 * folders. The tests cover enabling and disabling, falling back to the user folder, and saving
 * past what is planted at the .tmp sibling. They also cover refreshing across a table of entry
 * states, a machine entry the process may not rewrite, and the quoting of the program path in
 * Exec.
 */
#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/planted_files.hpp"

namespace pelmoran::autostart {
namespace {

constexpr uid_t kNobody = 65534;

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelmoran-autostart-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and returns the buffer, so dir_ copies the name before
    // pattern goes out of scope.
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
  // Enable chose the machine-wide folder because the fixture's temporary folder is writable by the
  // test's user.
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
  // The same ".tmp" sibling that write_entry hands to files::save_file.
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

// Each start points an entry that starts another program at this one, and never turns on one
// that the desktop was told not to start.
TEST_F(Autostart, RefreshPointsExistingEntriesAtTheRunningProgram) {
  const std::filesystem::path program = "/usr/bin/pelmoran-desktop";
  const std::string ours = desktop_entry(program);
  const std::string other = desktop_entry("/home/me/src/build/release/src/pelmoran-desktop");
  std::string gnome_off = other;
  // 22 is the length of "Autostart-enabled=true", so only the value turns to false.
  gnome_off.replace(gnome_off.find("Autostart-enabled=true"), 22, "Autostart-enabled=false");
  std::string spaced = ours;
  // GLib drops blanks around '=', so the Exec still matches and the entry reads as current.
  spaced.replace(spaced.find("Exec="), 5, "Exec = ");
  const std::string absent;
  const struct {
    const char* what;
    std::string system, user;  // before; absent when empty
    std::string system_after, user_after;
  } cases[] = {
      {"no entry: none is made", absent, absent, absent, absent},
      {"the machine's, stale", other, absent, ours, absent},
      {"the user's, stale", absent, other, absent, ours},
      {"both stale", other, other, ours, ours},
      {"current, with the user's own key", ours + "X-GNOME-Autostart-Delay=5\n", absent,
       ours + "X-GNOME-Autostart-Delay=5\n", absent},
      {"current, written with blanks around '='", spaced, absent, spaced, absent},
      {"hidden", absent, other + "Hidden=true\n", absent, other + "Hidden=true\n"},
      {"turned off in the session's settings", absent, gnome_off, absent, gnome_off},
      {"the machine's hidden by the user's", other, other + "Hidden=true\n", ours,
       other + "Hidden=true\n"},
      {"Hidden in another group hides nothing", other + "[Desktop Action x]\nHidden=true\n", absent,
       ours, absent},
      // Spelt as GLib, and so the desktop, still reads them.
      {"hidden as 1", absent, other + "Hidden=1\n", absent, other + "Hidden=1\n"},
      {"hidden, blanks after", absent, other + "Hidden=true \n", absent, other + "Hidden=true \n"},
      {"turned off as 0", absent, other + "X-GNOME-Autostart-enabled=0\n", absent,
       other + "X-GNOME-Autostart-enabled=0\n"},
      {"a flag that is no boolean: left alone", absent, other + "Hidden=maybe\n", absent,
       other + "Hidden=maybe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from empty folders, so no entry carries over from the case before.
    std::filesystem::remove_all(dir_ / "system");
    std::filesystem::remove_all(dir_ / "user");
    for (const auto& [path, text] :
         {std::pair{system_entry_path(), c.system}, {user_entry_path(), c.user}}) {
      // An empty text means the entry is absent. read returns an empty string for a missing file,
      // so the comparisons below cover absence too.
      if (text.empty()) continue;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << text;
    }
    EXPECT_TRUE(refresh(program).has_value());
    EXPECT_EQ(std::filesystem::exists(system_entry_path()), !c.system_after.empty());
    EXPECT_EQ(std::filesystem::exists(user_entry_path()), !c.user_after.empty());
    EXPECT_EQ(read(system_entry_path()), c.system_after);
    EXPECT_EQ(read(user_entry_path()), c.user_after);
  }
}

// The machine's folder is root's and the program runs as a user who may not write it: as
// `nobody` in a child when the test runs as root, whom no folder's mode stops.
TEST_F(Autostart, AStaleMachineEntryThatCannotBeRewrittenMakesNoEntryOfTheUsers) {
  const std::filesystem::path program = "/usr/bin/pelmoran-desktop";
  const std::string stale = desktop_entry("/tmp/gone/pelmoran-desktop");
  const auto machine_folder = system_entry_path().parent_path();
  std::filesystem::create_directories(machine_folder);
  std::ofstream(system_entry_path()) << stale;
  const bool root = ::geteuid() == 0;
  if (root) {
    // As root, the temporary folder goes to nobody so the child can create the user folder under
    // it, while the system folder stays root's.
    ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((dir_ / "system").c_str(), 0, 0), 0);
  } else {
    // Without root, taking away the owner's write bit makes the machine folder unwritable for the
    // test's user.
    std::filesystem::permissions(machine_folder, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped before the user, since after setuid the process could no longer change
    // its group. Exit code 2 keeps that failure apart from refresh's 1.
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    ::_exit(refresh(program) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Write permission comes back so TearDown can remove the entry and its folder.
  std::filesystem::permissions(machine_folder, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // No user entry may stand in for the machine's, and the machine's stale text stays unchanged.
  EXPECT_FALSE(std::filesystem::exists(user_entry_path()));
  EXPECT_EQ(read(system_entry_path()), stale);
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
