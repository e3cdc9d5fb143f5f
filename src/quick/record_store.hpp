#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "linux/store_file.hpp"
#include "linux/store_protector.hpp"
#include "quick/hello_provider.hpp"
#include "quick/keeper.hpp"
#include "quick/platform_key.hpp"
#include "quick_store/record_format.hpp"
#include "secret/secret_bytes.hpp"

// The one restart record on disk, "quick-unlock-restart.bin" in the local data folder, and
// everything that belongs to it. The store takes no lock: callers of load_record, save_record and
// forget_record hold the quick-unlock backend's store lock.
namespace pelmoran::store {

inline constexpr std::string_view kRecordFileName = "quick-unlock-restart.bin";
inline constexpr std::string_view kLegacyFileName = "quick-unlock.bin";
// The protection label of the record file, kRecordStoreLabel, is in linux/store_file.hpp: the
// sealed files' reports name their feature by it.

using Task = std::move_only_function<void()>;
// Runs a task on another thread: detached in the tray app, waited for in the clean-up run. False
// when no thread could be started; the task was then released unrun.
using SpawnTask = std::function<bool(Task)>;

// What the store works with besides its arguments; the backend's shared state holds the same.
struct StoreContext {
  std::filesystem::path record_path;
  std::shared_ptr<HelloProvider> hello_provider;
  SpawnTask spawn;
  std::shared_ptr<StoreProtector> protector;
  std::shared_ptr<PlatformKey> platform_key;
};

// Deletes one Hello credential on the spawn function's thread; its outcome is never reported.
struct HelloDeleteTask {
  std::string name;
  std::shared_ptr<HelloProvider> provider;

  void operator()() { provider->hello_delete_key(name); }
};

// Why there is no record to work with.
enum class NoRecord {
  // None is stored: no file, or one that did not open or decode and is gone now.
  kNone,
  // One may be stored but cannot be read now (the user's key service is locked or away, the file
  // cannot be read): nothing was deleted, and nothing may be deleted on its account.
  kUnavailable,
};

// The file's plaintext. kNone for a missing file, or one that does not open (the file and its
// sibling are then deleted); kUnavailable when it cannot be read or its key cannot be reached.
std::expected<secret::SecretBytes, NoRecord> read_record_file(StoreProtector& protector,
                                                              const std::filesystem::path& path);

// For a look at the record without the keeper's turn (the start-up housekeeping's, which the
// keyring may keep waiting), which deletes nothing itself: none when a record opens or cannot be
// read now; otherwise what stands at the path, a file that does not open or no file, as the hex
// SHA-256 of its bytes (empty for no file). Each save seals under a fresh nonce, so the bytes tell
// what the look found from anything written there since.
std::optional<std::string> find_dead_record(StoreProtector& protector,
                                            const std::filesystem::path& path);
// Under the keeper's turn: true when the path still holds what find_dead_record found (`found`),
// a file that did not open being deleted then with its sibling; false, and nothing deleted, when
// a save wrote there since.
bool give_up_dead_record(const std::filesystem::path& path, std::string_view found);

// The stored record when it reads, decodes and has the current version. A record that does not
// decode, or has another version, is forgotten (kNone).
std::expected<quick_store::QuickRecord, NoRecord> load_record(const StoreContext& context);

// Why a record was not saved.
enum class SaveFailure {
  // The user's key service could not protect it: no Secret Service, or its keyring locked.
  kKeyService,
  // The file could not be written; one line has said why.
  kFile,
};

// Done when the file now holds the record: protected, written to the sibling with mode 0600 and
// flushed, then renamed over the file. A failed write removes what sits at the sibling; a failed
// rename leaves it. Either way the old file is as it was. With `keeper`, the file is written
// under its write gate, and not at all (kFile) when a wipe was noted since the caller's turn
// began: the wipe unlinked the record without waiting for this save's call to the key service.
std::expected<void, SaveFailure> save_record(StoreProtector& protector,
                                             const std::filesystem::path& path,
                                             const quick_store::QuickRecord& record,
                                             quick::Keeper* keeper = nullptr);

// Hands the stored record's Hello credential (when one decodes, and only where the Hello provider
// can make one: reading the record waits on the key service) to the spawn function for deletion,
// then removes the file, its sibling, the misses owed to it and the platform key. Every
// failure is ignored.
void forget_record(const StoreContext& context);

void delete_hello_credential(const StoreContext& context, std::string_view name);

// Wrong PINs, and a right PIN's reset, judged while the user's keyring was locked, which the
// stored record could not count then: kept in a plain file beside it ("quick-unlock-restart.owed"),
// which needs no keyring and outlives a restart, and put on the record by the first load that can
// write it: the record's count becomes the reset's (when one is owed, else its own) plus the
// misses. forget_record removes it with the record. It holds no secret and nothing seals it: a
// program running as the user can delete it (undoing those misses) or write a reset into it
// ("r0,0"), which sets the record's count back to zero at the next load. That gives no more than
// putting back an older record, which such a program can do as well.
//
// The file holds "r<count>," when a reset is owed, then the misses in decimal and, once a load is
// about to put them on the record, a space and the SHA-256 (hex) of the record file as it was
// before that save. While the record file still has those bytes the save has not happened and the
// count is owed; once it has others it is on the record. So neither a crash between the save and
// the removal of this file nor a removal that fails counts them twice, and a crash before the
// save loses none. (Each save seals the record under a fresh nonce, so a later record never has
// the bytes of an earlier one.)
struct OwedOnFile {
  std::optional<std::uint32_t> reset_to;
  std::uint32_t misses = 0;
};
std::filesystem::path owed_misses_path(const std::filesystem::path& record_path);
// What is still owed; nothing owed without a file, or when the file's count is on the record
// already. Nothing when the file (or the record file it is tied to) is there but cannot be read,
// or the file does not hold a count: what is owed is then unknown.
std::optional<OwedOnFile> read_owed(const std::filesystem::path& record_path);
// The misses alone.
std::optional<std::uint32_t> read_owed_misses(const std::filesystem::path& record_path);
// True when the file now holds `owed`; one line says why not.
bool write_owed(const std::filesystem::path& record_path, const OwedOnFile& owed);
bool write_owed_misses(const std::filesystem::path& record_path, std::uint32_t misses);
// Before a save that puts what is owed on the record: ties the file's count to the record file's
// present bytes. True when the file now says so, or owes nothing; false when it cannot be read or
// written (one line says why a write failed).
bool tie_owed_misses(const std::filesystem::path& record_path);
void delete_owed_misses(const std::filesystem::path& record_path);

// How long a change of the owed-misses file tries for its lock before the record is given up.
inline constexpr std::chrono::milliseconds kOwedLockBound{2000};

// Held across a read, change and write of the owed-misses file, so that two app instances sharing
// a home never lose a miss to each other's write: a flock on the record's folder, tried until
// `bound` and never waited on beyond it (any process of the user's may hold it). Without the
// folder (no record, so nothing is owed) it holds nothing and the caller goes on; `missed()` says
// that the lock was there to take and could not be had in time.
class OwedMissesLock {
 public:
  explicit OwedMissesLock(const std::filesystem::path& record_path,
                          std::chrono::milliseconds bound = kOwedLockBound);
  ~OwedMissesLock();
  OwedMissesLock(const OwedMissesLock&) = delete;
  OwedMissesLock& operator=(const OwedMissesLock&) = delete;
  bool missed() const { return missed_; }

 private:
  int fd_ = -1;
  bool missed_ = false;
};

}  // namespace pelmoran::store
