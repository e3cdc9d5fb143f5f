// The app's side of the keyring's helper: its replies, the helper as the app runs it against a
// real Secret Service, and helpers that are missing or misbehave, which leave the key unavailable
// and say why in one line.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "linux/keyring_key_reply.hpp"
#include "linux/store_secret_service.hpp"
#include "random/random.hpp"
#include "support/keyring_session.hpp"
#include "support/scoped_env.hpp"
#include "support/session_bus_environment.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::SessionBusEnvironment);

constexpr char kCannotReach[] = "Pelmoran: keyring: cannot reach the store key: ";
constexpr std::string_view kLabel = "pelmoran-test-label";

// The failure of a call, or none when it succeeded.
template <class T>
std::optional<ProtectError> error_of(const std::expected<T, ProtectError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The process's children, running or not yet reaped: the private bus and keyring are among them,
// so a helper left behind shows as one more.
std::set<pid_t> children() {
  std::set<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream listed(task.path() / "children");
    for (pid_t pid = 0; listed >> pid;) pids.insert(pid);
  }
  return pids;
}

StoreKeys keys_of(std::size_t count, bool locked) {
  StoreKeys keys{{}, locked};
  for (std::size_t i = 0; i < count; ++i) {
    keys.usable.emplace_back(kStoreKeySize);
    for (std::size_t b = 0; b < kStoreKeySize; ++b) keys.usable.back()[b] = std::uint8_t(i * 7 + b);
  }
  return keys;
}

TEST(KeyringReply, KeysComeBackAsTheySetOutAndAnythingElseIsRefused) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, kMostStoreKeys}) {
    for (const bool locked : {false, true}) {
      const auto sent = keys_of(count, locked);
      const auto got = decode_keys_reply(encode_keys_reply(sent).span());
      ASSERT_TRUE(got && *got) << count << locked;
      EXPECT_EQ((*got)->locked, locked);
      ASSERT_EQ((*got)->usable.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(std::ranges::equal((*got)->usable[i].span(), sent.usable[i].span()));
      }
    }
  }
  // More keys than a reply may carry: the helper sends the first ones, as locked, so that a blob
  // sealed under one left out is kept as unopened rather than refused (and then set aside).
  const auto many = decode_keys_reply(encode_keys_reply(keys_of(kMostStoreKeys + 3, false)).span());
  ASSERT_TRUE(many && *many);
  EXPECT_EQ((*many)->usable.size(), kMostStoreKeys);
  EXPECT_TRUE((*many)->locked);
  const auto unreached = decode_keys_reply(encode_unreached_reply().span());
  ASSERT_TRUE(unreached);
  EXPECT_FALSE(*unreached);
  EXPECT_EQ(decode_forget_reply(encode_forget_reply(true).span()), true);
  EXPECT_EQ(decode_forget_reply(encode_forget_reply(false).span()), false);

  const auto one = encode_keys_reply(keys_of(1, false));
  const auto with = [&](std::size_t at, std::uint8_t byte) {
    std::vector<std::uint8_t> bytes(one.span().begin(), one.span().end());
    bytes[at] = byte;
    return bytes;
  };
  const std::vector<std::vector<std::uint8_t>> refused = {
      {},
      {'k'},
      {'k', 0},
      std::vector<std::uint8_t>(one.span().begin(), one.span().end() - 1),  // a key cut short
      [&] {
        std::vector<std::uint8_t> b(one.span().begin(), one.span().end());
        b.push_back(0);  // a byte past the last key
        return b;
      }(),
      with(1, 2),   // a locked flag that is neither
      with(2, 2),   // two keys announced, one sent
      with(6, 31),  // a key of another size
      with(3, 1),   // a length beyond four bytes' worth
      {'u', 0},     // "unreached" and more
      {'g'},        // a forget's reply
  };
  for (const auto& bytes : refused) {
    EXPECT_FALSE(decode_keys_reply(bytes)) << bytes.size();
  }
  for (const std::vector<std::uint8_t>& bytes :
       std::vector<std::vector<std::uint8_t>>{{}, {'k'}, {'g', 'g'}, {'u'}}) {
    EXPECT_FALSE(decode_forget_reply(bytes)) << bytes.size();
  }
}

// What a call through the helper at `helper` gave and said on stderr.
struct Outcome {
  std::optional<ProtectError> protect;
  std::optional<ProtectError> unprotect;
  bool forgot;
  std::string said;
};
Outcome use(const fs::path& helper, std::chrono::milliseconds timeout) {
  SystemRandom random;
  SecretServiceProtector protector(random, helper, timeout);
  const std::vector<std::uint8_t> blob(40, 1);
  ::testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.protect = error_of(protector.protect_bytes(kLabel, blob));
  outcome.unprotect = error_of(protector.unprotect_bytes(kLabel, blob));
  outcome.forgot = forget_user_key(helper, timeout);
  outcome.said = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// The helper gets the way to the session bus and nothing else of the app's.
TEST(KeyringHelper, TheHelperHoldsOnlyTheWayToTheBus) {
  testing::TempFolder folder;
  const fs::path bare = folder / "bare";
  fs::create_symlink(PELMORAN_KEYRING_STAND_IN, bare);
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/stand-in/bus");
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/stand-in/runtime");
  testing::ScopedEnv leaked("LD_LIBRARY_PATH", "/nowhere");
  const auto outcome = use(bare, 5s);
  // The stand-in answers only when it held no more; its key opens no foreign blob.
  EXPECT_EQ(outcome.protect, std::nullopt);
  EXPECT_EQ(outcome.unprotect, ProtectError::kRefused);
  EXPECT_TRUE(outcome.forgot);
  EXPECT_EQ(outcome.said, "");
}

// Whatever keeps the helper from answering, the key is unavailable (never refused, which would
// pass for a lost key), the clean-up run keeps its word that the item may stay, and one line
// says why.
TEST(KeyringHelper, EachWayTheHelperFailsIsUnavailableAndSaid) {
  testing::TempFolder folder;
  std::ofstream(folder / "not-a-program") << "#!/bin/sh\n";
  for (const char* name : {"unreached", "silent", "garbage", "too-many-keys", "short-key",
                           "keys-then-more", "keys-then-status-3", "keys-then-crash", "hang"}) {
    fs::create_symlink(PELMORAN_KEYRING_STAND_IN, folder / name);
  }
  struct Case {
    fs::path helper;
    std::string why;  // empty: nothing said
  };
  const Case cases[] = {
      // The service itself cannot be reached: as before the helper, nothing to say.
      {folder / "unreached", ""},
      {folder / "missing",
       "cannot start " + (folder / "missing").string() + ": No such file or directory"},
      {kKeyringHelperName,
       std::string("cannot start ") + kKeyringHelperName + ": No such file or directory"},
      {folder / "not-a-program",
       "cannot start " + (folder / "not-a-program").string() + ": Permission denied"},
      {folder / "silent", "the keyring's helper answered nothing"},
      {folder / "garbage", "the keyring's helper answered garbage"},
      {folder / "too-many-keys", "the keyring's helper answered garbage"},
      {folder / "short-key", "the keyring's helper answered garbage"},
      {folder / "keys-then-more", "the keyring's helper answered garbage"},
      {folder / "keys-then-status-3", "the keyring's helper ended with status 3"},
      {folder / "keys-then-crash", "the keyring's helper ended by signal 9"},
      {folder / "hang", "the keyring's helper did not answer in time"},
  };
  const auto before = children();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper.string());
    // Only the hanging helper may meet the bound: the others answer or end on their own, and a
    // loaded machine must not turn their answer into a timeout.
    const bool hangs = c.helper == folder / "hang";
    const auto outcome = use(c.helper, hangs ? 300ms : 30s);
    EXPECT_EQ(outcome.protect, ProtectError::kKeyUnavailable);
    EXPECT_EQ(outcome.unprotect, ProtectError::kKeyUnavailable);
    EXPECT_FALSE(outcome.forgot);
    const std::string line = c.why.empty() ? "" : kCannotReach + c.why + "\n";
    EXPECT_EQ(outcome.said, line + line + line);
    EXPECT_EQ(children(), before) << "a helper was left behind";
  }
}

// The size of the pages of `library` that this process has resident, and whether it maps it.
struct Mapped {
  bool mapped = false;
  std::size_t resident_kib = 0;
};
Mapped mapped(std::string_view library) {
  std::ifstream smaps("/proc/self/smaps");
  Mapped m;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line starts with its address range; its fields follow as "Name: value".
    if (line.find(':') > line.find(' ')) {
      inside = line.find(library) != std::string::npos;
      m.mapped = m.mapped || inside;
    } else if (inside && line.starts_with("Rss:")) {
      m.resident_kib += std::stoul(line.substr(4));
    }
  }
  return m;
}

// The app seals and opens through the helper without libsecret: it never maps it, and the
// libgcrypt that libsystemd maps stays untouched (an encrypted session would page it in).
TEST(KeyringHelper, SealingMapsNoLibsecretAndTouchesNoLibgcrypt) {
  ASSERT_TRUE(testing::SessionBusEnvironment::bus->ready()) << "dbus-daemon did not start";
  testing::TempFolder home{"pelmoran-keyring"};
  testing::KeyringDaemon keyring{*testing::SessionBusEnvironment::bus, home.path()};
  ASSERT_TRUE(keyring.start()) << "gnome-keyring-daemon did not start";
  const Mapped gcrypt_before = mapped("/libgcrypt.so");
  const auto before = children();

  SystemRandom random;
  SecretServiceProtector protector(random, PELMORAN_KEYRING_HELPER);
  const std::vector<std::uint8_t> text = {'r', 'e', 'c'};
  const auto blob = protector.protect_bytes(kLabel, text);
  ASSERT_TRUE(blob);
  const auto opened = protector.unprotect_bytes(kLabel, *blob);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::ranges::equal(opened->span(), text));

  EXPECT_FALSE(mapped("/libsecret-1.so").mapped);
  const Mapped gcrypt_after = mapped("/libgcrypt.so");
  EXPECT_EQ(gcrypt_after.mapped, gcrypt_before.mapped);
  EXPECT_EQ(gcrypt_after.resident_kib, gcrypt_before.resident_kib);
  EXPECT_EQ(children(), before) << "a helper was left behind";
}

}  // namespace
}  // namespace pelmoran::store
