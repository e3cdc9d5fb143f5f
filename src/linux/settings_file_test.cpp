/*
 * Google Test cases for the settings file and its path. Each SettingsFile test works in a fresh
 * mkdtemp root whose config folder is not created in advance, and removes the root afterwards. The
 * cases cover missing, undecodable, unreadable and oversized files, saves that fail at the
 * temporary, the folder or the rename, leftovers at the temporary's names, and concurrent saves
 * from two processes and updates from two threads. Where a permission check would be bypassed as
 * root, the tests use folders, FIFOs and resource limits to make reads and writes fail.
 * SettingsPath cases set XDG_CONFIG_HOME and HOME through ScopedEnv and check which path results.
 */
#include "linux/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "linux/atomic_file.hpp"
#include "support/scoped_env.hpp"

namespace pelmoran::settings {

// Lets Google Test print a Settings in a failure message as its encoded document.
void PrintTo(const Settings& settings, std::ostream* out) { *out << encode_settings(settings); }

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a test can plant a file anywhere under the root.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives nullopt when the file cannot be opened, which the concurrent test counts as a broken read.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns 0 when stat fails, so a permission assertion then fails instead of reading garbage; the
// mask keeps the permission and special bits only.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A document with non-default values in several fields, used both as what is written and as what a
// load must give back.
Settings sample() {
  Settings settings;
  settings.vault_address = "https://vault.example";
  settings.close_quits_app = true;
  PhoneNearby phone;
  phone.pairing_id = "p-1";
  phone.far_margin_db = 8;
  phone.baseline_dbm = -70;
  settings.phone_nearby = phone;
  return settings;
}

class SettingsFile : public ::testing::Test {
 protected:
  // mkdtemp fills in the X characters in place; only the root exists afterwards, so every test
  // that saves also checks folder creation.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pelmoran-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "config" / "com.pelmoran.desktop";
    path_ = folder_ / "settings.json";
    bad_ = folder_ / "settings.json.bad";
    // The fixed temporary name; unique temporaries extend it with a suffix, and temps() matches
    // both by prefix.
    tmp_ = folder_ / "settings.json.tmp";
  }

  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so that a test that left unusual files behind does not fail in teardown.
    fs::remove_all(root_, ignored);
  }

  // Every temporary of the settings file left in its folder.
  std::vector<std::string> temps() const {
    std::vector<std::string> found;
    std::error_code error;
    // With an error code, a missing folder gives an empty list instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("settings.json.tmp")) found.push_back(name);
    }
    return found;
  }

  fs::path root_, folder_, path_, bad_, tmp_;
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndReadingCreatesNothing) {
  const Loaded loaded = load_settings(path_);
  EXPECT_EQ(loaded.status, LoadStatus::kMissing);
  EXPECT_EQ(loaded.settings, Settings{});
  // A load of a missing file must not create the config folder as a side effect.
  EXPECT_FALSE(fs::exists(root_ / "config"));
}

TEST_F(SettingsFile, FirstSaveCreatesPrivateFoldersAndTheFile) {
  ASSERT_TRUE(save_settings(path_, sample()));

  EXPECT_EQ(read_file(path_), encode_settings(sample()));
  EXPECT_EQ(temps(), std::vector<std::string>{});
  // Only the group and other bits are checked for the folders; the file must be exactly 0600.
  EXPECT_EQ(mode_of(root_ / "config") & 077, 0u);
  EXPECT_EQ(mode_of(folder_) & 077, 0u);
  EXPECT_EQ(mode_of(path_), 0600u);
  const Loaded loaded = load_settings(path_);
  EXPECT_EQ(loaded.status, LoadStatus::kLoaded);
  EXPECT_EQ(loaded.settings, sample());
}

TEST_F(SettingsFile, UndecodableFileIsMovedAsideReplacingTheOlderOne) {
  // Each round finds the previous round's file already in the quarantine place.
  for (const std::string bytes : {"", "{", "\xEF\xBB\xBF{}", "{\"close_hint_shown\":null}"}) {
    SCOPED_TRACE(bytes);
    write_file(path_, bytes);

    const Loaded loaded = load_settings(path_);
    EXPECT_EQ(loaded.status, LoadStatus::kQuarantined);
    EXPECT_EQ(loaded.settings, Settings{});
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(read_file(bad_), bytes);
  }

  // After the last quarantine the path is missing, so the update starts from the defaults and
  // writes only this one change.
  ASSERT_TRUE(update_settings(path_, [](Settings& s) { s.autostart_set = true; }));
  Settings expected;
  expected.autostart_set = true;
  EXPECT_EQ(read_file(path_), encode_settings(expected));
}

TEST_F(SettingsFile, UnknownKeysLoadAndAreGoneAfterTheNextSave) {
  write_file(path_,
             "{\"phone_nearby\":{\"far_margin_db\":8,\"baseline_dbm\":-70,\"pairing_id\":\"p-1\","
             "\"ring\":[1]},\"object\":{\"a\":{}},\"array\":[true,null],\"number\":-2.5e3,"
             "\"close_quits_app\":true,\"vault_address\":\"https://vault.example\"}");

  const Loaded loaded = load_settings(path_);
  EXPECT_EQ(loaded.status, LoadStatus::kLoaded);
  EXPECT_EQ(loaded.settings, sample());

  // An empty change still re-encodes the loaded Settings, which is why the unknown keys disappear
  // from the file.
  ASSERT_TRUE(update_settings(path_, [](Settings&) {}));
  EXPECT_EQ(read_file(path_), encode_settings(sample()));
}

TEST_F(SettingsFile, FailedRenameRemovesTheTemporaryAndKeepsWhatWasThere) {
  // A folder with content in the file's place: the rename over it fails.
  write_file(path_ / "keep", "kept");

  const auto saved = save_settings(path_, sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::errc::is_a_directory);
  EXPECT_EQ(temps(), std::vector<std::string>{});
  EXPECT_EQ(read_file(path_ / "keep"), "kept");
}

TEST_F(SettingsFile, FailedSaveLeavesThePreviousDocument) {
  ASSERT_TRUE(save_settings(path_, sample()));
  const auto previous = read_file(path_);

  // The temporary cannot be written: as root every permission check passes, but a file size
  // limit still stops the write.
  {
    struct rlimit kept {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
    // SIGXFSZ is ignored so that the over-limit write returns EFBIG instead of killing the test
    // process; the limit and handler are restored before any assertion.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = kept;
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // (Its line goes to stderr under the same limit: not captured here.)
    const auto unwritable = update_settings(path_, [](Settings& s) { s.vault_address.reset(); });
    ::setrlimit(RLIMIT_FSIZE, &kept);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().failure, UpdateFailure::kSaveFailed);
    EXPECT_EQ(unwritable.error().error, std::errc::file_too_large);
    EXPECT_EQ(read_file(path_), previous);
    EXPECT_EQ(temps(), std::vector<std::string>{});
  }

  // The folder cannot be created: a file stands in its place.
  write_file(root_ / "blocked", "");
  // The file at "blocked" makes creating the settings folder fail with ENOTDIR.
  const auto no_folder = save_settings(root_ / "blocked" / "settings.json", sample());
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), std::errc::not_a_directory);
}

// A temporary that cannot be created (here no descriptor is left) fails the save with the
// create's own error, and the line names the temporary's pattern, not a name never made.
TEST_F(SettingsFile, TemporaryThatCannotBeCreatedIsNamedByItsPattern) {
  // The first save creates the folder, so the failure below can only come from creating the
  // temporary.
  ASSERT_TRUE(save_settings(path_, Settings{}));
  ::testing::internal::CaptureStderr();
  struct rlimit kept {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  // dup returns the lowest free descriptor; a soft limit equal to it forbids any new one. If
  // descriptors 0 to 4 are open, dup gives 5, the limit becomes 5 and the temporary's open fails
  // with EMFILE.
  const int next_fd = ::dup(0);
  ASSERT_GE(next_fd, 0);
  ::close(next_fd);
  struct rlimit none = kept;
  none.rlim_cur = static_cast<rlim_t>(next_fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const auto saved = save_settings(path_, sample());
  ::setrlimit(RLIMIT_NOFILE, &kept);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::errc::too_many_files_open);
  // The message names the temporary's pattern with ".XXXXXX", because no unique name was ever
  // generated.
  EXPECT_EQ(said, "Pelmoran: settings: cannot save " + path_.string() + " through " +
                      tmp_.string() + ".XXXXXX: " + files::describe(saved.error()) + "\n");
  EXPECT_EQ(read_file(path_), encode_settings(Settings{}));
  EXPECT_EQ(temps(), std::vector<std::string>{});
}

TEST_F(SettingsFile, FileThatCannotBeReadIsNeverSavedOver) {
  // As root every permission check passes, so a folder in the file's place stands for any file
  // that exists and cannot be read.
  fs::create_directories(path_);
  // Reading a folder fails with an error other than ENOENT or ENOTDIR, so it counts as unreadable.
  Loaded loaded = load_settings(path_);
  EXPECT_EQ(loaded.status, LoadStatus::kUnreadable);
  EXPECT_EQ(loaded.settings, Settings{});

  bool changed = false;
  auto updated = update_settings(path_, [&](Settings&) { changed = true; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().failure, UpdateFailure::kNotLoaded);
  // The callback never runs, and the folder is neither saved over nor moved to ".bad".
  EXPECT_FALSE(changed);
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_FALSE(fs::exists(bad_));
}

// What a crash, an older version of the app or a planted file leaves under the temporary's names:
// a save never writes through it, never fails because of it and never turns the settings file
// into it. A crash's own old leftovers go; anything else is left as it is.
TEST_F(SettingsFile, LeftoversAtTheTemporaryNamesNeitherBlockNorCatchASave) {
  const auto victim = root_ / "victim";
  // An hour back marks a planted leftover as old; a leftover without it counts as fresh.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // A name shaped like the generated unique temporaries.
  const auto unique = folder_ / "settings.json.tmp.Ab12Cd";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::vector<std::string> left;  // what is left of it after a save
  };
  const Case cases[] = {
      {"a symbolic link at the fixed name",
       [&] { fs::create_symlink(victim, tmp_); },
       {"settings.json.tmp"}},
      {"a FIFO at a unique name",
       [&] { ASSERT_EQ(::mkfifo(unique.c_str(), 0600), 0); },
       {"settings.json.tmp.Ab12Cd"}},
      {"a hard link to another file, old",
       [&] {
         fs::create_hard_link(victim, unique);
         fs::last_write_time(unique, old);
       },
       {}},
      {"an older version's temporary, old",
       [&] {
         write_file(tmp_, "half");
         fs::last_write_time(tmp_, old);
       },
       {}},
      {"a crash's temporary, old",
       [&] {
         write_file(unique, "half");
         fs::last_write_time(unique, old);
       },
       {}},
      // Another process's save in progress.
      {"a fresh temporary", [&] { write_file(unique, "half"); }, {"settings.json.tmp.Ab12Cd"}},
      {"a folder at a unique name",
       [&] { fs::create_directories(unique / "x"); },
       {"settings.json.tmp.Ab12Cd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh folder holding one saved default document, with the file
    // outside the folder rewritten.
    fs::remove_all(folder_);
    write_file(victim, "untouched");
    ASSERT_TRUE(save_settings(path_, Settings{}));
    c.plant();

    ::testing::internal::CaptureStderr();
    // The update must succeed without any stderr line; its result, mode and leftovers are then
    // checked against the case's list.
    EXPECT_TRUE(update_settings(path_, [](Settings& s) { s = sample(); }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(path_));
    EXPECT_EQ(read_file(path_), encode_settings(sample()));
    EXPECT_EQ(mode_of(path_), 0600u);
    EXPECT_EQ(temps(), c.left);
  }
}

// Two processes saving one file (two logins sharing a home): each save has a temporary of its own,
// so none fails, and a reader only ever finds one whole document or the other.
TEST_F(SettingsFile, TwoProcessesSavingOneFileLoseNoSave) {
  constexpr int kSaves = 1000;
  ASSERT_TRUE(save_settings(path_, Settings{}));
  Settings other = sample();
  other.autostart_set = true;
  const std::string documents[] = {encode_settings(sample()), encode_settings(other),
                                   encode_settings(Settings{})};
  pid_t writers[2] = {};
  // Two forked children each save 1000 times while the parent keeps reading, so reads overlap the
  // renames.
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      int failed = 0;
      for (int i = 0; i < kSaves; ++i) {
        if (!save_settings(path_, w == 0 ? sample() : other)) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
  }
  int reads = 0;
  int broken = 0;
  int running = 2;
  while (running > 0) {
    const auto text = read_file(path_);
    ++reads;
    // A missing file counts as broken too, since a reader between renames must still find a whole
    // document.
    if (!text ||
        std::find(std::begin(documents), std::end(documents), *text) == std::end(documents)) {
      ++broken;
    }
    for (pid_t& writer : writers) {
      int status = 0;
      // WNOHANG lets the loop keep reading; a reaped writer is zeroed so that it is neither waited
      // for nor counted twice.
      if (writer > 0 && ::waitpid(writer, &status, WNOHANG) == writer) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
        writer = 0;
        --running;
      }
    }
  }
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  EXPECT_EQ(temps(), std::vector<std::string>{});
}

TEST_F(SettingsFile, UnreadableAndUndecodableFilesAreReported) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  // The second load of the same FIFO must add no line, because the reporter drops a repeat of the
  // last message.
  const Loaded fifo = load_settings(root_ / "fifo");  // opened without waiting for a writer
  EXPECT_EQ(fifo.status, LoadStatus::kUnreadable);
  EXPECT_EQ(load_settings(root_ / "fifo").status, LoadStatus::kUnreadable);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Pelmoran: settings: cannot read " + (root_ / "fifo").string() +
                ": not a regular file; the defaults are used and nothing is saved over it\n")
      << "said once, however often it is read";

  write_file(path_, "{");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_settings(path_).status, LoadStatus::kQuarantined);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Pelmoran: settings: " + path_.string() + " was not valid; moved to " + bad_.string() +
                " and the defaults are used\n");
}

TEST_F(SettingsFile, OversizedFileIsRefusedWithALineAndKeptAsItIs) {
  // Valid settings padded with spaces: only the size can refuse it.
  const std::string document = encode_settings(sample());
  const auto padded = [&](std::size_t size) {
    // Pads the document with spaces up to `size` bytes; it assumes `size` is at least the
    // document's length.
    return document + std::string(size - document.size(), ' ');
  };
  write_file(path_, padded(files::kDocumentLimit));
  EXPECT_EQ(load_settings(path_).settings, sample()) << "the limit itself is allowed";

  write_file(path_, padded(files::kDocumentLimit + 1));
  ::testing::internal::CaptureStderr();
  const Loaded loaded = load_settings(path_);
  // The update reloads the oversized file, but its unreadable line matches the last one and is not
  // repeated; only the refusal line is added.
  const auto updated = update_settings(path_, [](Settings& s) { s.autostart_set = true; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Pelmoran: settings: cannot read " + path_.string() +
                ": larger than any file the app writes; the defaults are used and nothing is "
                "saved over it\n"
                "Pelmoran: settings: not saved: " +
                path_.string() + " exists but cannot be read\n");
  EXPECT_EQ(loaded.status, LoadStatus::kUnreadable);
  EXPECT_EQ(loaded.settings, Settings{});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().failure, UpdateFailure::kNotLoaded);
  // The oversized file keeps its exact bytes, and nothing is quarantined.
  EXPECT_EQ(read_file(path_), padded(files::kDocumentLimit + 1));
  EXPECT_FALSE(fs::exists(bad_));
}

TEST_F(SettingsFile, UndecodableFileThatCannotBeMovedIsReadAgainAndSavedOver) {
  write_file(path_, "{");
  // A non-empty folder at the ".bad" name makes the quarantine rename fail.
  write_file(bad_ / "keep", "kept");

  const Loaded loaded = load_settings(path_);
  EXPECT_EQ(loaded.status, LoadStatus::kQuarantineFailed);
  EXPECT_EQ(loaded.settings, Settings{});

  // Unlike a file that cannot be read, this one was read: it holds nothing to keep.
  const auto updated = update_settings(path_, [](Settings& s) { s.autostart_set = true; });
  ASSERT_TRUE(updated);
  EXPECT_TRUE(load_settings(path_).settings.autostart_set);
  // The update saves over the undecodable file and leaves the folder at ".bad" untouched.
  EXPECT_EQ(read_file(bad_ / "keep"), "kept");
}

TEST_F(SettingsFile, ConcurrentUpdatesUnderTheLockLoseNothing) {
  // vault_address carries a counter that both threads raise: a lost update shows as a short
  // count.
  const auto count_up = [](Settings& s) {
    // The first update finds no vault_address and starts the count from 0.
    const int seen = s.vault_address ? std::stoi(*s.vault_address) : 0;
    s.vault_address = std::to_string(seen + 1);
  };
  // An odd flip count leaves close_hint_shown true, and the two counts add up to 201 on
  // vault_address.
  constexpr int kFlips = 101;
  constexpr int kSets = 100;
  std::thread flipper([&] {
    for (int i = 0; i < kFlips; ++i) {
      EXPECT_TRUE(update_settings(path_, [&](Settings& s) {
        s.close_hint_shown = !s.close_hint_shown;
        count_up(s);
      }));
    }
  });
  std::thread setter([&] {
    for (int i = 0; i < kSets; ++i) {
      EXPECT_TRUE(update_settings(path_, [&](Settings& s) {
        s.autostart_set = true;
        count_up(s);
      }));
    }
  });
  flipper.join();
  setter.join();

  const Loaded loaded = load_settings(path_);
  ASSERT_EQ(loaded.status, LoadStatus::kLoaded);
  EXPECT_EQ(loaded.settings.vault_address, std::to_string(kFlips + kSets));
  EXPECT_TRUE(loaded.settings.close_hint_shown);  // an odd number of flips
  EXPECT_TRUE(loaded.settings.autostart_set);
  EXPECT_EQ(temps(), std::vector<std::string>{});
}

// Sets or unsets the two variables for one test and puts them back afterwards.
class SettingsPath : public ::testing::Test {
 protected:
  // Each member restores its variable when the test ends, whatever the cases set.
  testing::ScopedEnv config_{"XDG_CONFIG_HOME"};
  testing::ScopedEnv home_{"HOME"};
};

TEST_F(SettingsPath, FollowsTheXdgConfigFolder) {
  struct Case {
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;
    fs::path expected;
  };
  // XDG_CONFIG_HOME is used only when it is non-empty and absolute, and HOME only when it is
  // absolute; otherwise the bare file name results.
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/com.pelmoran.desktop/settings.json"},
      {"/x/cfg", {}, "/x/cfg/com.pelmoran.desktop/settings.json"},
      {{}, "/home/u", "/home/u/.config/com.pelmoran.desktop/settings.json"},
      {"relative/cfg", "/home/u", "/home/u/.config/com.pelmoran.desktop/settings.json"},
      {"", "/home/u", "/home/u/.config/com.pelmoran.desktop/settings.json"},
      {{}, {}, "settings.json"},
      {"relative/cfg", "", "settings.json"},
      {{}, "relative/home", "settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::ScopedEnv::set("XDG_CONFIG_HOME", c.xdg_config_home);
    testing::ScopedEnv::set("HOME", c.home);
    EXPECT_EQ(settings_path(), c.expected);
  }
}

TEST_F(SettingsPath, WithoutAFolderTheFileLivesInTheCurrentOne) {
  std::string pattern = (fs::temp_directory_path() / "pelmoran-settings-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  const fs::path previous = fs::current_path();
  // Changes the process's current folder, so the relative settings path lands in the temporary
  // folder.
  fs::current_path(folder);
  testing::ScopedEnv::set("XDG_CONFIG_HOME", {});
  testing::ScopedEnv::set("HOME", {});

  const auto saved = save_settings(settings_path(), sample());
  const Loaded loaded = load_settings(settings_path());

  // The current folder is restored before any assertion, so a failure does not leave it changed
  // for later tests.
  fs::current_path(previous);
  EXPECT_TRUE(saved);
  EXPECT_EQ(read_file(folder / "settings.json"), encode_settings(sample()));
  EXPECT_EQ(loaded.status, LoadStatus::kLoaded);
  EXPECT_EQ(loaded.settings, sample());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace pelmoran::settings
