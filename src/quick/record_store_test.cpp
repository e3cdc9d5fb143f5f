/*
 * Exercises the record store through fakes: a store protector that seals under a label and can be
 * made unavailable, a platform key that counts deletions, and a Hello provider that records
 * deleted names. The fixture's spawn function queues tasks instead of running them, so a test can
 * see that a Hello deletion was handed off and run it later. The record path sits in a "data"
 * subfolder that the fixture does not create. Each test drives save_record, load_record or
 * forget_record, or the owed-misses functions, and then checks what is left on disk and what the
 * fakes counted.
 */
#include "quick/record_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_hello_provider.hpp"
#include "fakes/fake_platform_key.hpp"
#include "fakes/fake_store_protector.hpp"
#include "linux/folders.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

namespace fs = std::filesystem;
using quick_store::HelloPart;
using quick_store::QuickRecord;
using testing::FakeStoreProtector;

// The first field is the record version. The default, 2, must be the current version, because
// tests expect loads of it to succeed; tests pass 1 to get a record that gets forgotten.
QuickRecord sample_record(std::uint32_t v = 2) {
  return {v, "acct", "tenant", 1700000000, 600, 0, "UEs=", "U1c=", "VFc=", std::nullopt};
}

HelloPart sample_hello() {
  return {
      "Pelmoran-Hello-0123456789abcdef0123456789abcdef", "Qw==", "UFc=", "SFA=", "SFM=", "SFQ="};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Spawned tasks pile up in `spawned` and only run when a test calls them. Returning true tells the
// store that a thread was started.
struct RecordStore : ::testing::Test {
  testing::TempFolder folder{"pelmoran-store"};
  std::shared_ptr<FakeStoreProtector> protector = std::make_shared<FakeStoreProtector>();
  std::shared_ptr<testing::FakePlatformKey> key = std::make_shared<testing::FakePlatformKey>();
  std::shared_ptr<testing::FakeHelloProvider> hello =
      std::make_shared<testing::FakeHelloProvider>();
  std::vector<Task> spawned;
  StoreContext context{folder / "data" / std::string(kRecordFileName), hello,
                       [this](Task task) {
                         spawned.push_back(std::move(task));
                         return true;
                       },
                       protector, key};

  fs::path record_path() const { return context.record_path; }
  fs::path temp_path() const { return temp_sibling(context.record_path); }

  // A file whose content opens under the store's label.
  void store_plaintext(std::string_view json) {
    fs::create_directories(record_path().parent_path());
    write_text(record_path(), FakeStoreProtector::blob_of(kRecordStoreLabel, json));
    write_text(temp_path(), "left over");
  }
};

TEST(TempSibling, ExtensionReplacedByTmp) {
  EXPECT_EQ(temp_sibling("/d/quick-unlock-restart.bin"), fs::path("/d/quick-unlock-restart.tmp"));
  EXPECT_EQ(temp_sibling("/d/quick-unlock.bin"), fs::path("/d/quick-unlock.tmp"));
}

// The save has to create the missing folder, giving it mode 0700 and the file mode 0600. The
// file's bytes must equal the fake's blob of the encoded record.
TEST_F(RecordStore, SaveIntoAMissingFolderThenLoad) {
  auto record = sample_record();
  record.hello = sample_hello();
  ASSERT_TRUE(save_record(*protector, record_path(), record));

  EXPECT_EQ(read_text(record_path()),
            FakeStoreProtector::blob_of(kRecordStoreLabel, quick_store::encode_record(record)));
  EXPECT_FALSE(fs::exists(temp_path()));
  struct stat status {};
  ASSERT_EQ(::stat(record_path().c_str(), &status), 0);
  // Masking with 0777 drops the file-type bits from st_mode.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(record_path().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  EXPECT_EQ(load_record(context).value(), record);
  EXPECT_TRUE(spawned.empty());
  EXPECT_EQ(key->deletions, 0);
}

TEST_F(RecordStore, NothingToReadDeletesNothing) {
  EXPECT_EQ(load_record(context).error(), NoRecord::kNone);
  EXPECT_EQ(key->deletions, 0);

  // A symbolic link in the file's place is not followed, and not deleted either.
  fs::create_directories(record_path().parent_path());
  const auto elsewhere = folder / "elsewhere.bin";
  // The linked file holds content that opens under the label but does not decode. Following the
  // link would therefore yield kNone and delete things; kUnavailable with everything kept shows
  // the link was not read.
  write_text(elsewhere, FakeStoreProtector::blob_of(kRecordStoreLabel, "{}"));
  fs::create_symlink(elsewhere, record_path());
  // Neither read nor known to be absent.
  EXPECT_EQ(load_record(context).error(), NoRecord::kUnavailable);
  EXPECT_TRUE(fs::is_symlink(record_path()));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(key->deletions, 0);
}

// Content that does not open loses the file and its sibling, but not the platform key, and no
// Hello task is queued. Compare this with undecodable content, which does delete the key.
TEST_F(RecordStore, UnopenableFileIsDeletedButTheKeyKept) {
  fs::create_directories(record_path().parent_path());
  write_text(record_path(), "sealed by someone else");
  write_text(temp_path(), "left over");
  EXPECT_EQ(load_record(context).error(), NoRecord::kNone);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(temp_path()));
  EXPECT_EQ(key->deletions, 0);
  EXPECT_TRUE(spawned.empty());
}

// Restoring the key afterwards loads the same record, which shows that nothing was lost while it
// was unavailable.
TEST_F(RecordStore, UnavailableKeyLeavesEverythingInPlace) {
  ASSERT_TRUE(save_record(*protector, record_path(), sample_record()));
  write_text(temp_path(), "left over");
  protector->key_available = false;
  EXPECT_EQ(load_record(context).error(), NoRecord::kUnavailable);
  EXPECT_TRUE(fs::exists(record_path()));
  EXPECT_TRUE(fs::exists(temp_path()));
  EXPECT_EQ(key->deletions, 0);
  protector->key_available = true;
  EXPECT_EQ(load_record(context).value(), sample_record());
}

// An old-version record is forgotten in full: file, sibling, one platform-key deletion, and one
// queued Hello deletion.
TEST_F(RecordStore, OtherVersionIsForgottenWithItsHelloCredential) {
  hello->supported = true;
  auto record = sample_record(1);
  record.hello = sample_hello();
  store_plaintext(quick_store::encode_record(record).view());

  EXPECT_EQ(load_record(context).error(), NoRecord::kNone);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(temp_path()));
  EXPECT_EQ(key->deletions, 1);
  // Handed off, not yet run: the caller has control back before the credential goes.
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_TRUE(hello->deleted().empty());
  spawned.front()();
  EXPECT_EQ(hello->deleted(), std::vector<std::string>{sample_hello().name});
}

// Only a platform that can make a Hello credential reads the record through the key service to
// find one before a forget; on Linux the forget never waits for the keyring.
TEST_F(RecordStore, AForgetReadsTheRecordOnlyWhereHelloCanBe) {
  // Unprotect calls are counted as a difference because the fake's counter carries over between
  // iterations. The record file and the owed file are removed in both cases.
  for (const bool supported : {false, true}) {
    SCOPED_TRACE(supported ? "Hello supported" : "no Hello");
    hello->supported = supported;
    spawned.clear();
    auto record = sample_record(quick_store::kRecordVersion);
    record.hello = sample_hello();
    store_plaintext(quick_store::encode_record(record).view());
    write_text(owed_misses_path(record_path()), "1\n");
    const int before = protector->unprotects;
    forget_record(context);
    EXPECT_EQ(protector->unprotects - before, supported ? 1 : 0);
    EXPECT_EQ(spawned.size(), supported ? 1u : 0u);
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_FALSE(fs::exists(owed_misses_path(record_path())));
  }
}

TEST_F(RecordStore, UndecodableContentIsForgottenWithoutHelloDeletion) {
  // Each plaintext opens but does not decode. Each load deletes the platform key once more, and no
  // Hello task is queued, since no credential name was decoded.
  for (const std::string_view json : {"not json", R"({"v":2})", R"({"v":2,"hello":{}})"}) {
    store_plaintext(json);
    const int before = key->deletions;
    EXPECT_EQ(load_record(context).error(), NoRecord::kNone) << json;
    EXPECT_FALSE(fs::exists(record_path())) << json;
    EXPECT_FALSE(fs::exists(temp_path())) << json;
    EXPECT_EQ(key->deletions, before + 1) << json;
  }
  EXPECT_TRUE(spawned.empty());
}

TEST_F(RecordStore, ForgetWithoutAFileStillDeletesTheKey) {
  forget_record(context);
  EXPECT_EQ(key->deletions, 1);
  EXPECT_TRUE(spawned.empty());
}

// The rename fails because a folder stands in the file's place. Once the folder is removed, a save
// succeeds and replaces the leftover sibling.
TEST_F(RecordStore, FailedRenameKeepsTheOldFileAndTheSibling) {
  // A folder in the file's place: the sibling is written, the rename over it fails.
  fs::create_directories(record_path() / "old");
  EXPECT_FALSE(save_record(*protector, record_path(), sample_record()));
  EXPECT_TRUE(fs::is_directory(record_path() / "old"));
  EXPECT_TRUE(fs::is_regular_file(temp_path()));

  fs::remove_all(record_path());
  ASSERT_TRUE(save_record(*protector, record_path(), sample_record()));
  EXPECT_FALSE(fs::exists(temp_path()));
  EXPECT_EQ(load_record(context).value(), sample_record());
}

TEST_F(RecordStore, FailedWriteRemovesTheSiblingAndFollowsNoLink) {
  ASSERT_TRUE(save_record(*protector, record_path(), sample_record()));
  const std::string old = read_text(record_path());
  const auto victim = folder / "victim";
  write_text(victim, "untouched");
  // A link at the sibling's path must be neither written through nor left behind.
  fs::create_symlink(victim, temp_path());

  auto changed = sample_record();
  // The changed field makes the new record differ from the old, so unchanged file bytes prove that
  // the old file stayed.
  changed.tries = 3;
  EXPECT_FALSE(save_record(*protector, record_path(), changed));
  EXPECT_EQ(read_text(victim), "untouched");
  // symlink_status checks the link itself; exists would follow it to the victim and report true.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path())));
  EXPECT_EQ(read_text(record_path()), old);
}

TEST_F(RecordStore, FailedProtectionWritesNothing) {
  protector->key_available = false;
  // Protection comes before any file work, so a failure here does not even create the folder.
  EXPECT_FALSE(save_record(*protector, record_path(), sample_record()));
  EXPECT_FALSE(fs::exists(record_path().parent_path()));
}

// The legacy name's .tmp sibling is found by the same extension swap that the temp-sibling test
// checks.
TEST_F(RecordStore, DeleteStoreFilesTakesTheLegacySibling) {
  const auto legacy = folder / std::string(kLegacyFileName);
  write_text(legacy, "old");
  write_text(folder / "quick-unlock.tmp", "old");
  delete_store_files(legacy);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(folder / "quick-unlock.tmp"));
  delete_store_files(legacy);  // both missing: no error
}

// The owed misses are tied to the record file before the save that counts them: until that save
// lands they are owed (a crash before it loses none), after it they read as counted, whether or
// not the file could then be removed, in this run or after a restart.
TEST_F(RecordStore, OwedMissesTiedToTheRecordAreCountedOnceItsSaveLands) {
  // Trace: 3 are written and stay owed through two ties, because the record's bytes are unchanged.
  // The save with tries + 3 changes the bytes, so the file then reads 0. Tying a counted file
  // succeeds (it owes nothing) and still reads 0 after the next save.
  auto record = sample_record();
  ASSERT_TRUE(save_record(*protector, record_path(), record));
  EXPECT_EQ(read_owed_misses(record_path()), 0u) << "no file owes nothing";
  ASSERT_TRUE(write_owed_misses(record_path(), 3));
  EXPECT_EQ(read_owed_misses(record_path()), 3u);

  ASSERT_TRUE(tie_owed_misses(record_path()));
  EXPECT_EQ(read_owed_misses(record_path()), 3u) << "tied but not yet saved: still owed";
  ASSERT_TRUE(tie_owed_misses(record_path())) << "a second try after a failed save";
  EXPECT_EQ(read_owed_misses(record_path()), 3u);

  record.tries += 3;
  ASSERT_TRUE(save_record(*protector, record_path(), record));
  EXPECT_EQ(read_owed_misses(record_path()), 0u) << "saved: the file's misses are on the record";
  ASSERT_TRUE(tie_owed_misses(record_path()));
  record.tries += 1;
  ASSERT_TRUE(save_record(*protector, record_path(), record));
  EXPECT_EQ(read_owed_misses(record_path()), 0u) << "a counted file stays counted";

  // A file whose record is gone owes nothing to whatever comes after.
  ASSERT_TRUE(write_owed_misses(record_path(), 2));
  ASSERT_TRUE(tie_owed_misses(record_path()));
  fs::remove(record_path());
  EXPECT_EQ(read_owed_misses(record_path()), 0u);
}

TEST_F(RecordStore, AnOwedMissesFileThatIsNotTheAppsOwesAnUnknownCount) {
  ASSERT_TRUE(save_record(*protector, record_path(), sample_record()));
  const std::string digest(64, 'a');
  // Each text is malformed in one way: empty, a negative count, 2^32, a 63-character or upper-case
  // digest, an extra field, no count, an over-long number, or a reset with no count or no comma.
  // Every one reads as unknown, and tie refuses it.
  for (const std::string& text :
       std::vector<std::string>{"", "\n", "x", "-1", "4294967296", "1 ", "1 " + digest.substr(1),
                                "1 " + std::string(64, 'A'), "1 " + digest + " 2", " " + digest,
                                std::string(200, '1'), "r", "r1", "rx,1", "r1,", "r-1,2"}) {
    SCOPED_TRACE(text);
    write_text(owed_misses_path(record_path()), text);
    EXPECT_EQ(read_owed_misses(record_path()), std::nullopt);
    EXPECT_FALSE(tie_owed_misses(record_path()));
  }
  write_text(owed_misses_path(record_path()), "7\n");
  EXPECT_EQ(read_owed_misses(record_path()), 7u);
  // A right PIN's reset owed, then misses after it; tied, both read as on the record.
  ASSERT_TRUE(write_owed(record_path(), OwedOnFile{0, 2}));
  EXPECT_EQ(read_text(owed_misses_path(record_path())), "r0,2\n");
  const auto owed = read_owed(record_path());
  ASSERT_TRUE(owed);
  EXPECT_EQ(owed->reset_to, 0u);
  EXPECT_EQ(owed->misses, 2u);
  ASSERT_TRUE(write_owed(record_path(), OwedOnFile{1, 0}));
  ASSERT_TRUE(tie_owed_misses(record_path()));
  EXPECT_EQ(read_owed(record_path())->reset_to, 1u) << "a reset alone is tied too";
  // The record's SHA-256 is not all 'a', so this file reads as already counted: no reset, and 0
  // misses.
  write_text(owed_misses_path(record_path()), "r1,0 " + digest + "\n");
  EXPECT_FALSE(read_owed(record_path())->reset_to) << "tied to bytes the record no longer has";
  write_text(owed_misses_path(record_path()), "7 " + digest + "\n");
  EXPECT_EQ(read_owed_misses(record_path()), 0u) << "tied to bytes the record no longer has";
}

// Two app instances sharing a home take turns at the owed-misses file.
TEST_F(RecordStore, TheOwedMissesLockHoldsTheRecordsFolder) {
  fs::create_directories(record_path().parent_path());
  const auto try_lock = [&] {
    const int fd = ::open(record_path().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    const OwedMissesLock lock(record_path());
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
}

// XDG_DATA_HOME is used only when it is absolute and non-empty; otherwise the path is built from
// HOME's .local/share. With neither variable set there is no folder.
TEST(LocalDataFolder, XdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", fs::path("/x/data/com.pelmoran.desktop")},
      {"relative", "/home/u", fs::path("/home/u/.local/share/com.pelmoran.desktop")},
      {"", "/home/u", fs::path("/home/u/.local/share/com.pelmoran.desktop")},
      {std::nullopt, "/home/u", fs::path("/home/u/.local/share/com.pelmoran.desktop")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  const testing::ScopedEnv data_home("XDG_DATA_HOME");
  const testing::ScopedEnv home("HOME");
  for (const auto& c : cases) {
    testing::ScopedEnv::set("XDG_DATA_HOME", c.xdg);
    testing::ScopedEnv::set("HOME", c.home);
    EXPECT_EQ(folders::local_data_folder(), c.expected) << c.xdg.value_or("(unset)");
  }
}

}  // namespace
}  // namespace pelmoran::store
