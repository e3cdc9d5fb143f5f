#include "quick/quick_backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "fakes/fake_hello_provider.hpp"
#include "fakes/fake_platform_key.hpp"
#include "fakes/fake_store_protector.hpp"
#include "quick_store/hello_sealing.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

namespace fs = std::filesystem;
using quick::TakeGone;
using quick::TakeLocked;
using quick::TakeOk;
using quick::TakeWrong;
using quick_store::PinUnwrapError;
using quick_store::QuickRecord;
using store::TpmPresence;

constexpr std::uint64_t kAt = 1'700'000'000;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

quick::KeepJob job(std::string_view account = "acct", std::uint64_t limit = 600) {
  return {secret::SecretString(account),
          secret::SecretString("tenant"),
          secret::SecretString("vault secret"),
          secret::SecretString("pin-credential"),
          secret::SecretString("refresh-1"),
          kAt,
          limit};
}

struct QuickBackendTest : ::testing::Test {
  testing::TempFolder folder{"pelmoran-backend"};
  std::shared_ptr<testing::FakeStoreProtector> protector =
      std::make_shared<testing::FakeStoreProtector>();
  std::shared_ptr<testing::FakePlatformKey> key = std::make_shared<testing::FakePlatformKey>();
  std::shared_ptr<testing::FakeHelloProvider> hello =
      std::make_shared<testing::FakeHelloProvider>();
  std::vector<Task> spawned;
  bool spawn_works = true;
  std::shared_ptr<QuickState> state = make_state();
  LinuxQuickBackend backend{state};

  std::shared_ptr<QuickState> make_state() {
    auto s = std::make_shared<QuickState>();
    s->store = {folder / "data" / std::string(kRecordFileName), hello,
                [this](Task task) {
                  if (!spawn_works) return false;
                  spawned.push_back(std::move(task));
                  return true;
                },
                protector, key};
    s->set_random(std::make_shared<SystemRandom>());
    return s;
  }

  void run_spawned() {
    auto tasks = std::move(spawned);
    spawned.clear();
    for (auto& task : tasks) task();
  }

  std::optional<QuickRecord> stored() {
    auto record = load_record(state->store);
    if (!record) return std::nullopt;
    return *record;
  }

  void set_tries(std::uint32_t tries) {
    auto record = stored();
    ASSERT_TRUE(record);
    record->tries = tries;
    ASSERT_TRUE(save_record(*protector, state->store.record_path, *record));
  }

  // A record kept for good and nothing in memory, as after a restart: a take of the record puts
  // the account in memory, and a keep would replace that entry.
  void keep_now(std::uint64_t limit = 600) {
    ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("acct", limit)));
    run_spawned();
    ASSERT_TRUE(stored());
    quick::clear_kept_entry(backend.state().keeper->entry());
  }

  quick::TakeOutcome take(std::string_view verifier = "pin-credential",
                          std::optional<std::uint64_t> limit = std::nullopt,
                          std::uint64_t now = kAt + 10) {
    return backend.take_with_pin("acct", verifier, limit, now, backend.state().keeper->epoch());
  }
};

TEST_F(QuickBackendTest, KeepThenTakeWithTheRightPin) {
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job()));
  // Nothing lasts until the task has run.
  EXPECT_FALSE(stored());
  ASSERT_EQ(spawned.size(), 1u);
  run_spawned();
  const auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->account_id, "acct");
  EXPECT_EQ(record->tenant_id, "tenant");
  EXPECT_EQ(record->at, kAt);
  EXPECT_EQ(record->limit_secs, 600u);
  EXPECT_EQ(record->tries, 0u);
  EXPECT_FALSE(record->hello);
  EXPECT_EQ(record->public_key, codec::base64_encode(*codec::base64_decode(record->public_key)));
  EXPECT_TRUE(key->present);

  const auto peeked = backend.peek_record(kAt + 10);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->account_id.view(), "acct");
  EXPECT_EQ(peeked->tenant_id.view(), "tenant");

  auto outcome = take("pin-credential", 300);
  // One use of the key for the secret and the token.
  EXPECT_EQ(key->uses, 1);
  EXPECT_EQ(key->decryptions, 2);
  auto* ok = std::get_if<TakeOk>(&outcome);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->secret.view(), "vault secret");
  ASSERT_TRUE(ok->refresh_token);
  EXPECT_EQ(ok->refresh_token->view(), "refresh-1");
  EXPECT_EQ(ok->at, kAt);
  // A shorter limit narrows this take only; the record keeps its own.
  EXPECT_EQ(ok->limit_secs, 300u);
  EXPECT_EQ(stored()->limit_secs, 600u);
  EXPECT_EQ(stored()->tries, 0u);
}

TEST_F(QuickBackendTest, EachClassOfFailureAtEachCount) {
  const struct {
    std::uint32_t tries;
    PinUnwrapError failure;
    quick::TakeOutcome outcome;
    std::optional<std::uint32_t> tries_after;  // nothing: the record and the key are gone
  } cases[] = {
      {0, PinUnwrapError::kWrong, TakeWrong{4}, 1},
      {3, PinUnwrapError::kWrong, TakeWrong{1}, 4},
      {4, PinUnwrapError::kWrong, TakeWrong{0}, std::nullopt},
      {1, PinUnwrapError::kGone, TakeGone{}, std::nullopt},
      {2, PinUnwrapError::kLocked, TakeLocked{}, 2},
      // The TPM was never reached: "not now", no try counted, nothing deleted.
      {2, PinUnwrapError::kFailed, TakeLocked{}, 2},
      {2, PinUnwrapError::kOther, TakeLocked{}, 3},
      {4, PinUnwrapError::kOther, TakeGone{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "tries " << c.tries << " class " << static_cast<int>(c.failure));
    keep_now();
    set_tries(c.tries);
    key->script = {c.failure};
    const auto outcome = take();
    EXPECT_EQ(outcome.index(), c.outcome.index());
    if (const auto* wrong = std::get_if<TakeWrong>(&outcome)) {
      EXPECT_EQ(wrong->tries_left, std::get<TakeWrong>(c.outcome).tries_left);
    }
    const auto record = stored();
    EXPECT_EQ(record ? std::optional(record->tries) : std::nullopt, c.tries_after);
    EXPECT_EQ(key->present.load(), c.tries_after.has_value());
  }
}

TEST_F(QuickBackendTest, FiveWrongPinsForgetTheRecord) {
  keep_now();
  for (const std::uint32_t left : {4u, 3u, 2u, 1u, 0u}) {
    const auto outcome = take("wrong");
    ASSERT_TRUE(std::holds_alternative<TakeWrong>(outcome));
    EXPECT_EQ(std::get<TakeWrong>(outcome).tries_left, left);
  }
  EXPECT_FALSE(stored());
  EXPECT_FALSE(key->present);
  EXPECT_TRUE(std::holds_alternative<TakeGone>(take()));
}

TEST_F(QuickBackendTest, TheWindowAndTheAccount) {
  keep_now(600);
  const std::string before = file_text(state->store.record_path);
  // Another account's take changes nothing, byte for byte.
  EXPECT_TRUE(std::holds_alternative<TakeGone>(backend.take_with_pin(
      "other", "pin-credential", std::nullopt, kAt + 10, backend.state().keeper->epoch())));
  EXPECT_EQ(file_text(state->store.record_path), before);
  // A limit of 0 is no limit, a larger one does not widen the window.
  EXPECT_TRUE(std::holds_alternative<TakeOk>(take("pin-credential", 0, kAt + 599)));
  EXPECT_TRUE(std::holds_alternative<TakeOk>(take("pin-credential", 10'000, kAt + 599)));
  // Peek leaves an expired record alone; the take forgets it.
  EXPECT_FALSE(backend.peek_record(kAt + 600));
  EXPECT_TRUE(stored());
  EXPECT_TRUE(std::holds_alternative<TakeGone>(take("pin-credential", std::nullopt, kAt + 600)));
  EXPECT_FALSE(stored());
  EXPECT_FALSE(key->present);

  // A clock set back before the record's time.
  keep_now(600);
  EXPECT_FALSE(backend.peek_record(kAt - 1));
  EXPECT_TRUE(std::holds_alternative<TakeGone>(take("pin-credential", std::nullopt, kAt - 1)));
  EXPECT_FALSE(stored());
}

TEST_F(QuickBackendTest, ATokenThatDoesNotOpenIsLeftOut) {
  keep_now();
  set_tries(3);
  key->script = {std::nullopt, PinUnwrapError::kOther};
  auto outcome = take();
  auto* ok = std::get_if<TakeOk>(&outcome);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->secret.view(), "vault secret");
  EXPECT_FALSE(ok->refresh_token);
  EXPECT_EQ(stored()->tries, 0u);
}

TEST_F(QuickBackendTest, OpenedBytesThatAreNotUtf8) {
  const struct {
    const char* name;
    std::string_view secret;
    std::string_view token;
    bool opens;  // false: gone, with record and key
  } cases[] = {
      {"secret", "vault \xC3\x28 secret", "refresh-1", false},
      {"secret cut inside a character", "vault secret \xE2\x82", "refresh-1", false},
      {"refresh token", "vault secret", "refresh \xFF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        backend.start_keep(backend.state().keeper->hold(),
                           {secret::SecretString("acct"), secret::SecretString("tenant"),
                            secret::SecretString(c.secret), secret::SecretString("pin-credential"),
                            secret::SecretString(c.token), kAt, 600}));
    run_spawned();
    set_tries(2);
    auto outcome = take();
    if (!c.opens) {
      EXPECT_TRUE(std::holds_alternative<TakeGone>(outcome));
      EXPECT_FALSE(stored());
      EXPECT_FALSE(key->present);
      continue;
    }
    auto* ok = std::get_if<TakeOk>(&outcome);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->secret.view(), c.secret);
    EXPECT_FALSE(ok->refresh_token);
    EXPECT_EQ(stored()->tries, 0u);
  }
}

TEST_F(QuickBackendTest, SavesThatFailAroundTheTpm) {
  // A folder where the record's temporary sibling goes makes every save fail; reading works.
  const fs::path sibling = temp_sibling(state->store.record_path);

  // The counted try cannot be saved: the TPM is not asked, and the record is forgotten.
  keep_now();
  set_tries(1);
  fs::create_directory(sibling);
  EXPECT_TRUE(std::holds_alternative<TakeGone>(take()));
  EXPECT_EQ(key->decryptions, 0);
  EXPECT_FALSE(fs::exists(state->store.record_path));
  EXPECT_FALSE(key->present);
  fs::remove(sibling);

  // The final save fails: the secret is handed out, and the counted try stays on disk.
  keep_now();
  set_tries(1);
  key->on_decrypt = [&] { fs::create_directories(sibling); };
  auto outcome = take();
  ASSERT_TRUE(std::holds_alternative<TakeOk>(outcome));
  EXPECT_EQ(std::get<TakeOk>(outcome).secret.view(), "vault secret");
  EXPECT_EQ(stored()->tries, 2u);
  EXPECT_TRUE(key->present);
}

TEST_F(QuickBackendTest, ANewerKeepOrAForgetWinsOverARunningKeepTask) {
  // A second keep before the first task ran: the first does nothing.
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("first")));
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("second")));
  run_spawned();
  EXPECT_EQ(key->creations, 1);
  EXPECT_EQ(stored()->account_id, "second");

  // A keep while the first task makes its key: the first drops its key, the second saves.
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("first")));
  key->on_create = [this] {
    key->on_create = nullptr;
    ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("second")));
  };
  run_spawned();
  EXPECT_FALSE(stored());
  EXPECT_FALSE(key->present);
  run_spawned();
  EXPECT_EQ(stored()->account_id, "second");
  EXPECT_TRUE(key->present);

  // A forget of another account while a task makes its key leaves the keep that was answered
  // "restart" alone; a forget of its own account wins, and the task leaves no key.
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "its own account" : "another account");
    ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("first")));
    key->on_create = [this, own] {
      key->on_create = nullptr;
      backend.backend_forget(backend.state().keeper->hold(), own ? "first" : "someone else");
    };
    run_spawned();
    EXPECT_EQ(stored().has_value(), !own);
    EXPECT_EQ(key->present, !own);
  }
}

TEST_F(QuickBackendTest, ForgetOnlyTheRecordsAccount) {
  const auto forget = [this](std::string_view account) {
    backend.backend_forget(backend.state().keeper->hold(), account);
  };
  keep_now();
  forget("other");
  EXPECT_TRUE(stored());
  forget("acct");
  EXPECT_FALSE(stored());
  EXPECT_FALSE(key->present);
  // With nothing stored, a forget still removes any key.
  key->present = true;
  forget("acct");
  EXPECT_FALSE(key->present);

  // A record that cannot be read now: this run's keep says whose it is, so a forget of another
  // account keeps it; one of its own account does not wait for the keyring.
  keep_now();
  protector->key_available = false;
  forget("other");
  EXPECT_TRUE(fs::exists(state->store.record_path));
  EXPECT_TRUE(key->present);
  forget("acct");
  EXPECT_FALSE(fs::exists(state->store.record_path));
  EXPECT_FALSE(key->present);

  // After a restart nothing says whose an unreadable record is: any forget removes it.
  protector->key_available = true;
  keep_now();
  protector->key_available = false;
  auto restarted = make_state();
  LinuxQuickBackend after_restart{restarted};
  after_restart.backend_forget(restarted->keeper->hold(), "other");
  EXPECT_FALSE(fs::exists(state->store.record_path));
}

TEST_F(QuickBackendTest, AKeepThatCannotStartOrSaveLeavesNothing) {
  keep_now();
  spawn_works = false;
  EXPECT_FALSE(backend.start_keep(backend.state().keeper->hold(), job()));
  EXPECT_FALSE(stored());
  EXPECT_FALSE(key->present);

  // The record's folder cannot be made: the task's key goes with the failed save.
  spawn_works = true;
  fs::remove_all(folder / "data");
  std::ofstream(folder / "data") << "a file where the folder should be";
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job()));
  run_spawned();
  EXPECT_EQ(key->creations, 2);
  EXPECT_FALSE(key->present);
  EXPECT_FALSE(fs::exists(temp_sibling(state->store.record_path)));

  // A key that cannot be made saves nothing.
  fs::remove(folder / "data");
  key->fail_creation = true;
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job()));
  run_spawned();
  EXPECT_FALSE(stored());
}

// A keep that was answered "restart" and will not last says so once, naming what failed; the
// page's request heard nothing of it.
TEST_F(QuickBackendTest, AKeepThatWillNotLastSaysWhyInOneLine) {
  const struct {
    const char* what;
    std::function<void(bool)> fail;
    std::string_view line;
  } cases[] = {
      {"the keyring", [&](bool on) { protector->key_available = !on; },
       "the Secret Service keyring is locked or missing"},
      {"the TPM", [&](bool on) { key->fail_creation = on; }, "the TPM made no key"},
      {"the key file", [&](bool on) { key->fail_save = on; }, "key file could not be written"},
      {"nothing", [](bool) {}, ""},
  };
  constexpr std::string_view kHead =
      "Pelmoran: quick unlock: the PIN lasts only while the app runs: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fail(true);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job()));
    run_spawned();
    const std::string out = ::testing::internal::GetCapturedStderr();
    c.fail(false);
    std::size_t lines = 0;
    for (auto at = out.find(kHead); at != std::string::npos; at = out.find(kHead, at + 1)) ++lines;
    EXPECT_EQ(lines, c.line.empty() ? 0u : 1u) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(stored().has_value(), c.line.empty());
  }
}

// A keep task that something newer ended before it saved its record says so in one line.
TEST_F(QuickBackendTest, AKeepTaskEndedBeforeItSavedSaysSoInOneLine) {
  const struct {
    const char* what;
    std::function<void()> end;
    std::string_view line;
  } cases[] = {
      {"a newer keep",
       [&] { ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job())); },
       "a newer keep replaced it"},
      {"a forget", [&] { backend.backend_forget(backend.state().keeper->hold(), std::nullopt); },
       "it was forgotten"},
      {"a wipe", [&] { wipe_for_new_origin(state); }, "the vault address changed"},
  };
  constexpr std::string_view kHead =
      "Pelmoran: quick unlock: a keep was dropped before its record was saved: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job()));
    c.end();
    run_spawned();
    const std::string out = ::testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (auto at = out.find(kHead); at != std::string::npos; at = out.find(kHead, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_NE(out.find(std::string(kHead) + std::string(c.line)), std::string::npos) << out;
  }
}

// A change of the vault address while a holder of the keeper's turn waits on the keyring (here,
// inside the save's call to it), then a quit or a crash: no holder of the turn comes after to
// finish the wipe. The old origin's record names no origin, so if it outlived the wipe the new
// origin's page could take its secret with the user's PIN: the wipe unlinks the files at once,
// and the save that was waiting does not write the record back.
TEST_F(QuickBackendTest, AWipeWhileTheTurnWaitsOnTheKeyringLastsWithoutTheNextTurn) {
  const struct {
    const char* what;
    bool owed;  // misses owed on file, which the load settles with a save of its own
    std::function<void()> work;
  } cases[] = {
      {"a load settling what is owed", true, [&] { backend.rewrap_token("acct", "refresh-2"); }},
      {"a token's rewrap", false, [&] { backend.rewrap_token("acct", "refresh-2"); }},
      {"a take's count of its try", false, [&] { (void)take(); }},
      {"a keep task's save", false,
       [&] {
         ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job()));
         run_spawned();
       }},
  };
  const fs::path owed = owed_misses_path(state->store.record_path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The keep's turn finishes the previous case's wipe first.
    keep_now();
    if (c.owed) {
      ASSERT_TRUE(write_owed_misses(state->store.record_path, 1));
    }
    bool wiped = false;
    bool gone_at_once = false;
    protector->on_protect = [&] {
      if (std::exchange(wiped, true)) return;
      wipe_for_new_origin(state);
      gone_at_once = !fs::exists(state->store.record_path) && !fs::exists(owed) && !key->present;
    };
    ::testing::internal::CaptureStderr();
    c.work();
    (void)::testing::internal::GetCapturedStderr();
    protector->on_protect = nullptr;
    EXPECT_TRUE(wiped);
    EXPECT_TRUE(gone_at_once);
    // No holder of the turn since the wipe: what is on disk is what a restart would find.
    EXPECT_FALSE(fs::exists(state->store.record_path));
    EXPECT_FALSE(fs::exists(owed));
    EXPECT_FALSE(key->present);
  }
}

TEST_F(QuickBackendTest, ALockedKeyringStopsTakesButNotForgets) {
  keep_now();
  protector->key_available = false;
  EXPECT_TRUE(std::holds_alternative<TakeLocked>(take()));
  EXPECT_EQ(key->decryptions, 0);
  housekeep_tpm_key(*state);
  EXPECT_FALSE(backend.peek_record(kAt + 10));
  protector->key_available = true;
  EXPECT_TRUE(key->present);
  EXPECT_EQ(stored()->tries, 0u);

  // Start-up keeps the key of a record, deletes one that no record needs.
  housekeep_tpm_key(*state);
  EXPECT_TRUE(key->present);
  fs::remove(state->store.record_path);
  housekeep_tpm_key(*state);
  EXPECT_FALSE(key->present);

  // A forget does not wait for the keyring: an unreadable record goes with its key, unless this
  // run's keep says that it is another account's (ForgetOnlyTheRecordsAccount).
  for (const std::optional<std::string_view> account :
       {std::optional<std::string_view>("acct"), std::optional<std::string_view>("other account"),
        std::optional<std::string_view>()}) {
    SCOPED_TRACE(account.value_or("(every account)"));
    const bool goes = account != "other account";
    keep_now();
    protector->key_available = false;
    backend.backend_forget(backend.state().keeper->hold(), account);
    EXPECT_EQ(fs::exists(state->store.record_path), !goes);
    EXPECT_EQ(key->present, !goes);
    protector->key_available = true;
    EXPECT_EQ(std::holds_alternative<TakeGone>(take()), goes);
  }
}

// The start-up looks at the record without the keeper's turn, and gives up a record that does
// not open, with the key that only it needed, under the turn and only while the file is still what
// the look found: a record saved in between (a token's rewrap needs only the turn) keeps its file
// and its key.
TEST_F(QuickBackendTest, TheStartUpGivesUpOnlyTheDeadRecordItFound) {
  enum class File { kOpens, kDoesNotOpen, kNone };
  const struct {
    const char* what;
    File file;
    bool save_between;
    bool kept;
  } cases[] = {
      {"a record that opens", File::kOpens, false, true},
      {"no record", File::kNone, false, false},
      {"a record that does not open", File::kDoesNotOpen, false, false},
      {"a save between the look and the give-up", File::kDoesNotOpen, true, true},
  };
  const fs::path& path = state->store.record_path;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keep_now();
    auto saved = *stored();
    saved.token_w = "rewrapped";
    if (c.file == File::kNone) fs::remove(path);
    if (c.file == File::kDoesNotOpen) std::ofstream(path, std::ios::binary) << "not sealed";
    bool between = c.save_between;
    protector->on_refuse = [&] {
      if (!std::exchange(between, false)) return;
      const auto turn = state->keeper->hold();
      ASSERT_TRUE(save_record(*protector, path, saved));
    };
    housekeep_tpm_key(*state);
    protector->on_refuse = nullptr;
    EXPECT_EQ(fs::exists(path), c.kept);
    EXPECT_EQ(key->present, c.kept);
    if (c.save_between) {
      EXPECT_EQ(stored().value_or(QuickRecord{}).token_w, "rewrapped");
    }
  }
}

TEST_F(QuickBackendTest, ANewTokenIsWrappedForTheRecordsAccountOnly) {
  keep_now();
  backend.rewrap_token("other", "refresh-x");
  backend.rewrap_token("acct", "refresh-2");
  // Outside a Hello keep nothing is handed over.
  EXPECT_FALSE(state->pending_token.armed());
  set_tries(2);
  auto outcome = take("pin-credential", std::nullopt, kAt + 10);
  ASSERT_TRUE(std::holds_alternative<TakeOk>(outcome));
  EXPECT_EQ(std::get<TakeOk>(outcome).refresh_token->view(), "refresh-2");

  // A record past its tries still takes the token, its tries and time untouched.
  set_tries(5);
  const auto token_w = stored()->token_w;
  backend.rewrap_token("acct", "refresh-3");
  EXPECT_NE(stored()->token_w, token_w);
  EXPECT_EQ(stored()->tries, 5u);
  EXPECT_EQ(stored()->at, kAt);

  // While a Hello keep waits, the slot keeps only the newest token.
  state->pending_token.arm();
  backend.rewrap_token("acct", "refresh-4");
  backend.rewrap_token("acct", "refresh-5");
  const auto held = state->pending_token.take();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->account_id, "acct");
  EXPECT_EQ(held->refresh_token.view(), "refresh-5");
}

TEST_F(QuickBackendTest, ANewTokenResealsTheHelloPartOrDropsIt) {
  keep_now();
  auto record = *stored();
  SystemRandom random;
  std::array<std::uint8_t, 32> public_key{};
  public_key[0] = 9;  // the X25519 base point: any valid key serves for sealing
  record.hello = quick_store::HelloPart{"Pelmoran-Hello-00112233445566778899aabbccddeeff",
                                        "Qw==",
                                        "UFc=",
                                        codec::base64_encode(public_key),
                                        "SFM=",
                                        "old"};
  ASSERT_TRUE(save_record(*protector, state->store.record_path, record));
  backend.rewrap_token("acct", "refresh-2");
  ASSERT_TRUE(stored()->hello);
  EXPECT_NE(stored()->hello->token_w, "old");
  EXPECT_TRUE(spawned.empty());

  record = *stored();
  record.hello->public_key = "not a key";
  ASSERT_TRUE(save_record(*protector, state->store.record_path, record));
  backend.rewrap_token("acct", "refresh-3");
  EXPECT_FALSE(stored()->hello);
  ASSERT_EQ(spawned.size(), 1u);
  run_spawned();
  EXPECT_EQ(hello->deleted(), std::vector<std::string>{record.hello->name});
}

TEST_F(QuickBackendTest, ATokenDuringAHelloTakesPromptIsTheOneAnswered) {
  state->monotonic_ms = [] { return std::uint64_t{0}; };
  const struct {
    const char* name;
    std::function<void()> during_prompt;
    std::optional<std::string_view> answered;
  } cases[] = {
      {"a token op", [&] { backend.rewrap_token("acct", "refresh-2"); }, "refresh-2"},
      {"a token of another account", [&] { backend.rewrap_token("other", "refresh-x"); },
       "refresh-1"},
      {"a newer token that does not open",
       [&] {
         auto record = *stored();
         record.hello->token_w = "VFc=";
         ASSERT_TRUE(save_record(*protector, state->store.record_path, record));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keep_now();
    ASSERT_EQ(backend.hello_keep("acct", "hello secret", "refresh-1", kAt + 5,
                                 backend.state().keeper->epoch()),
              quick::HelloKeepResult::kStored);
    // The op comes from the main thread while the user looks at the prompt.
    hello->during_prompt = [&] { std::thread(c.during_prompt).join(); };
    auto taken =
        backend.hello_take("acct", std::nullopt, kAt + 10, backend.state().keeper->epoch());
    hello->during_prompt = nullptr;
    auto* ok = std::get_if<quick::HelloTakeOk>(&taken);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->secret.view(), "hello secret");
    EXPECT_EQ(ok->refresh_token ? std::optional(ok->refresh_token->view()) : std::nullopt,
              c.answered);
  }
}

// About never waits for a look at the TPM: it answers what is known and has a look made on
// another thread. A look that found no answer for now is made again; one that found none stays.
TEST_F(QuickBackendTest, TheTpmIsLookedAtOffTheCallersThreadAndAgainAfterAPassingFailure) {
  hello->supported = true;
  state->tpm.set_retry_after_ms(0);
  key->presence = TpmPresence::kNotNow;
  EXPECT_FALSE(backend.backend_tpm_usable_now());
  EXPECT_FALSE(backend.hello_available());
  EXPECT_EQ(key->probes, 0) << "looked at on the caller's thread";
  ASSERT_EQ(spawned.size(), 1u) << "one look under way at a time";
  run_spawned();
  EXPECT_FALSE(backend.backend_tpm_usable_now());
  key->presence = TpmPresence::kUsable;
  run_spawned();
  EXPECT_EQ(key->probes, 2);
  EXPECT_TRUE(backend.backend_tpm_usable_now());
  EXPECT_TRUE(backend.hello_available());
  EXPECT_TRUE(backend.backend_tpm_usable());
  hello->supported = false;
  EXPECT_FALSE(backend.hello_available());
  EXPECT_TRUE(spawned.empty());
  EXPECT_EQ(key->probes, 2) << "usable is final";

  // Absent for good: no further look, on either path.
  auto absent_state = make_state();
  absent_state->tpm.set_retry_after_ms(0);
  LinuxQuickBackend absent{absent_state};
  key->presence = TpmPresence::kAbsent;
  EXPECT_FALSE(absent.backend_tpm_usable());
  EXPECT_FALSE(absent.backend_tpm_usable_now());
  EXPECT_FALSE(absent.backend_tpm_usable());
  EXPECT_TRUE(spawned.empty());
  EXPECT_EQ(key->probes, 3);

  // A look that cannot be started is due again at once.
  auto unstarted_state = make_state();
  LinuxQuickBackend unstarted{unstarted_state};
  spawn_works = false;
  EXPECT_FALSE(unstarted.backend_tpm_usable_now());
  key->presence = TpmPresence::kUsable;
  EXPECT_TRUE(unstarted.backend_tpm_usable());
}

// A take asks the TPM without the store lock: the page's other requests go on meanwhile, each on
// a thread of its own. A forget or a newer keep that comes while the TPM works wins: the take
// hands out nothing and writes nothing. A token or a peek that comes meanwhile stays.
TEST_F(QuickBackendTest, WhatComesWhileATakeWaitsForTheTpm) {
  using Kind = std::size_t;  // the index of the outcome's alternative
  constexpr Kind kOk = 0;
  constexpr Kind kWrong = 1;
  constexpr Kind kGoneKind = 2;
  std::thread maker;
  const struct {
    const char* what;
    std::function<void()> during;
    std::string_view verifier;
    Kind outcome;
    std::optional<std::string> stored_account;  // none: nothing stored afterwards
    std::optional<std::uint32_t> tries;
  } cases[] = {
      {"a peek", [&] { EXPECT_TRUE(backend.peek_record(kAt + 10)); }, "pin-credential", kOk, "acct",
       0},
      {"a new token", [&] { backend.rewrap_token("acct", "refresh-2"); }, "pin-credential", kOk,
       "acct", 0},
      {"a forget", [&] { backend.backend_forget(backend.state().keeper->hold(), "acct"); },
       "pin-credential", kGoneKind, std::nullopt, std::nullopt},
      {"a token of another account, the PIN wrong", [&] { backend.rewrap_token("b", "t"); },
       "wrong", kWrong, "acct", 1},
      {"a newer keep",
       [&] { ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("other"))); },
       "pin-credential", kGoneKind, std::nullopt, std::nullopt},
      {"nothing, the PIN wrong", [] {}, "wrong", kWrong, "acct", 1},
      // Its key made under another PIN on a thread of its own: were it made before the take's
      // decryption, the TPM would judge the old PIN against the new key and count a failure.
      {"a newer keep under another PIN, its key made meanwhile",
       [&] {
         quick::KeepJob newer = job("other");
         newer.verifier = secret::SecretString("another-pin");
         ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), std::move(newer)));
         ASSERT_EQ(spawned.size(), 1u);
         auto made = std::make_shared<std::promise<void>>();
         auto done = made->get_future();
         maker = std::thread([task = std::move(spawned.back()), made]() mutable {
           task();
           made->set_value();
         });
         spawned.clear();
         // Room for the key to be made before the take goes on, unless the take holds it off.
         (void)done.wait_for(std::chrono::seconds(2));
       },
       "pin-credential", kGoneKind, "other", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keep_now();
    key->on_decrypt = [&] {
      key->on_decrypt = nullptr;
      // On another thread, as the page's request would be: the take must not hold what it needs.
      auto other = std::async(std::launch::async, c.during);
      EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "waited for the take";
      other.get();
    };
    const auto outcome = take(c.verifier);
    if (maker.joinable()) maker.join();
    EXPECT_EQ(outcome.index(), c.outcome);
    if (c.outcome == kWrong) {
      EXPECT_EQ(std::get<TakeWrong>(outcome).tries_left, 4u);
    }
    const auto record = stored();
    EXPECT_EQ(record ? std::optional(record->account_id) : std::nullopt, c.stored_account);
    if (record && c.tries) {
      EXPECT_EQ(record->tries, *c.tries);
    }
    run_spawned();
  }
  // The token that came while the TPM worked is the one that the record holds.
  keep_now();
  key->on_decrypt = [&] {
    key->on_decrypt = nullptr;
    std::async(std::launch::async, [&] { backend.rewrap_token("acct", "refresh-2"); }).get();
  };
  ASSERT_TRUE(std::holds_alternative<TakeOk>(take()));
  const auto again = take();
  ASSERT_TRUE(std::holds_alternative<TakeOk>(again));
  EXPECT_EQ(std::get<TakeOk>(again).refresh_token->view(), "refresh-2");
}

}  // namespace
}  // namespace pelmoran::store
