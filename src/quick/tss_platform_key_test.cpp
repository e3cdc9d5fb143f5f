/*
 * Runs TssPlatformKey against a software TPM that each TssKey test starts in a temporary folder of
 * its own, with a key file path there that no test shares. Keys are made and saved through
 * keep_key, secrets are wrapped outside the TPM to the returned public part by encrypt_to, and
 * they are opened back through the key's decrypt, singly or in batches. The tests cover the key's
 * life from creation to deletion, dictionary-attack lockout and its end, batch decryption, an
 * unreachable TPM, key files that are foreign or unreadable, and which transport strings are
 * accepted.
 */
#include "quick/tss_platform_key.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "crypto/primitives.hpp"
#include "linux/atomic_file.hpp"
#include "quick_store/pin_wrap.hpp"
#include "support/decrypt_one.hpp"
#include "support/planted_files.hpp"
#include "support/swtpm.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::tpm {
namespace {

using quick_store::PinUnwrapError;

// The usage authorization is the SHA-256 digest of the PIN, so every PIN gives 32 bytes and two
// different PINs give different authorizations.
std::vector<std::uint8_t> auth_of(std::string_view pin) {
  const auto digest = crypto::sha256({crypto::as_bytes(pin)});
  return {digest.begin(), digest.end()};
}

std::vector<std::uint8_t> encrypt_to(const std::vector<std::uint8_t>& blob,
                                     std::span<const std::uint8_t> plain) {
  // The wrap is done in software with the public part alone, as the app wraps a secret without the
  // TPM; `.value()` throws on a failed encryption and so fails the test.
  const auto key = quick_store::parse_rsa_public_blob(blob);
  EXPECT_TRUE(key);
  return crypto::rsa_oaep_sha256_encrypt(key->modulus, key->exponent, plain).value();
}

// Made and its file written, as a keep that still counts does.
std::optional<std::vector<std::uint8_t>> keep_key(store::PlatformKey& key,
                                                  std::span<const std::uint8_t> auth) {
  auto made = key.create_tpm_key(auth);
  // The public part comes back only when both the creation and the file write worked.
  if (!made || !key.save_tpm_key(made->key_blob)) return std::nullopt;
  return made->public_blob;
}

struct TssKey : ::testing::Test {
  // Level `none` for every module quiets the TSS library's log; the last argument 0 keeps a
  // TSS2_LOG already set in the environment.
  static void SetUpTestSuite() { ::setenv("TSS2_LOG", "all+none", 0); }
  void SetUp() override { ASSERT_TRUE(tpm.running()) << "swtpm did not start"; }

  // Members initialize in declaration order: the folder exists before the software TPM is placed
  // in it, and `tpm` starts before `key` takes its transport string.
  testing::TempFolder folder{"pelmoran-tpm"};
  testing::SoftwareTpm tpm{folder / "tpm"};
  std::filesystem::path key_file = folder / "data" / "Pelmoran-QuickUnlock.key";
  TssPlatformKey key{tpm.tcti(), key_file};
  const std::vector<std::uint8_t> right = auth_of("right pin");
  const std::vector<std::uint8_t> wrong = auth_of("wrong pin");
  const std::vector<std::uint8_t> aes_key = std::vector<std::uint8_t>(32, 0x5A);
};

TEST_F(TssKey, KeyFileSaveGetsPastWhatIsPlantedAtItsSibling) {
  // The save action makes and writes a fresh key on each call and reports whether both steps
  // worked.
  testing::expect_saves_get_past_plants(key_file, folder / "data" / "Pelmoran-QuickUnlock.tmp",
                                        "quick unlock", folder / "victim",
                                        [&] { return keep_key(key, right).has_value(); });
}

TEST_F(TssKey, MadeUsedReplacedAndDeleted) {
  EXPECT_EQ(key.probe_tpm(), store::TpmPresence::kUsable);
  EXPECT_FALSE(key.key_exists());
  // Made, the key is nowhere until its file is written.
  const auto made = key.create_tpm_key(right);
  ASSERT_TRUE(made);
  // Creation alone writes nothing, so the key still does not exist.
  EXPECT_FALSE(key.key_exists());
  ASSERT_TRUE(key.save_tpm_key(made->key_blob));
  const auto blob = std::optional(made->public_blob);
  const auto parsed = quick_store::parse_rsa_public_blob(*blob);
  ASSERT_TRUE(parsed);
  // A 256-byte modulus is a 2048-bit RSA key; the exponent bytes 1, 0, 1 are 65537.
  EXPECT_EQ(parsed->modulus.size(), 256u);
  EXPECT_EQ(std::vector(parsed->exponent.begin(), parsed->exponent.end()),
            (std::vector<std::uint8_t>{1, 0, 1}));
  struct stat status {};
  ASSERT_EQ(::stat(key_file.c_str(), &status), 0);
  // Only the owner may read and write the key file.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(key.key_exists());

  const auto ciphertext = encrypt_to(*blob, aes_key);
  const auto opened = testing::decrypt_one(key, right, ciphertext);
  ASSERT_TRUE(opened) << static_cast<int>(opened.error());
  EXPECT_EQ(std::vector(opened->span().begin(), opened->span().end()), aes_key);
  EXPECT_EQ(testing::decrypt_one(key, wrong, ciphertext).error(), PinUnwrapError::kWrong);

  // Made again, the key replaces the old one, whose wraps no longer open.
  const auto second = keep_key(key, right);
  ASSERT_TRUE(second);
  // A second key made under the same PIN still has a different public part.
  EXPECT_NE(*second, *blob);
  // (The software TPM answers a foreign ciphertext with TPM_RC_FAILURE, a hardware TPM with
  // TPM_RC_VALUE: either way, never as a wrong PIN.)
  const auto stale = testing::decrypt_one(key, right, ciphertext);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error(), PinUnwrapError::kWrong);
  EXPECT_TRUE(testing::decrypt_one(key, right, encrypt_to(*second, aes_key)));

  key.delete_tpm_key();
  EXPECT_FALSE(key.key_exists());
  // With the file deleted the key is reported gone, not as a TPM failure.
  EXPECT_EQ(testing::decrypt_one(key, right, ciphertext).error(), PinUnwrapError::kGone);
  key.delete_tpm_key();  // quiet without a key
}

TEST_F(TssKey, LockoutAndItsEnd) {
  // After two wrong tries the TPM locks, and the lockout ends two seconds later.
  ASSERT_TRUE(tpm.set_lockout(/*max_tries=*/2, /*recovery_secs=*/2));
  const auto blob = keep_key(key, right);
  ASSERT_TRUE(blob);
  const auto ciphertext = encrypt_to(*blob, aes_key);
  EXPECT_EQ(testing::decrypt_one(key, wrong, ciphertext).error(), PinUnwrapError::kWrong);
  EXPECT_EQ(testing::decrypt_one(key, wrong, ciphertext).error(), PinUnwrapError::kWrong);
  // Locked out: the right PIN is refused too, as locked, not as wrong.
  EXPECT_EQ(testing::decrypt_one(key, wrong, ciphertext).error(), PinUnwrapError::kLocked);
  EXPECT_EQ(testing::decrypt_one(key, right, ciphertext).error(), PinUnwrapError::kLocked);
  // The check is repeated until the recovery time has passed and the right PIN opens again.
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::decrypt_one(key, right, ciphertext).has_value(); }));
}

// Several ciphertexts under one authorization open in order, the key loaded once, until the first
// that does not: a wrong PIN is judged once, however many were asked (two batches of wrong PINs
// against a limit of two leave the TPM unlocked), and what opened before a failure is kept.
TEST_F(TssKey, SeveralCiphertextsOpenInOrderUntilTheFirstFailure) {
  // The recovery time is long enough that no lockout ends during the test, so only clear_lockout
  // ends it.
  ASSERT_TRUE(tpm.set_lockout(/*max_tries=*/2, /*recovery_secs=*/1000));
  const auto blob = keep_key(key, right);
  // The second key replaces the first in the file, so `foreign`, wrapped to the first key, no
  // longer opens, while `first` and `second` are wrapped to the key in use.
  const auto other = keep_key(key, right);
  ASSERT_TRUE(blob && other);
  const std::vector<std::uint8_t> second_key(32, 0x77);
  const auto first = encrypt_to(*other, aes_key);
  const auto second = encrypt_to(*other, second_key);
  const auto foreign = encrypt_to(*blob, second_key);
  // One byte over the largest ciphertext allowed.
  const std::vector<std::uint8_t> oversized(quick_store::kMaxRsaCiphertext + 1, 1);
  const auto plain = [](const secret::SecretBytes& bytes) {
    return std::vector(bytes.span().begin(), bytes.span().end());
  };
  using Parts = std::vector<quick_store::Bytes>;
  auto both = key.decrypt(right, Parts{first, second});
  EXPECT_FALSE(both.failure);
  ASSERT_EQ(both.opened.size(), 2u);
  EXPECT_EQ(plain(both.opened[0]), aes_key);
  EXPECT_EQ(plain(both.opened[1]), second_key);
  for (int i = 0; i < 2; ++i) {
    // Each batch of two ciphertexts under a wrong PIN costs one try: the second batch is still
    // refused as wrong, not as locked.
    const auto refused = key.decrypt(wrong, Parts{first, second});
    EXPECT_EQ(refused.failure, PinUnwrapError::kWrong) << i;
    EXPECT_TRUE(refused.opened.empty()) << i;
  }
  // A third wrong batch finds the limit of two reached.
  EXPECT_EQ(key.decrypt(wrong, Parts{first}).failure, PinUnwrapError::kLocked);
  ASSERT_TRUE(tpm.clear_lockout());
  for (const auto& last : {foreign, oversized}) {
    // Each batch opens `first` and then stops at the bad ciphertext, keeping the plaintext that
    // opened, with a failure other than a wrong PIN.
    const auto stopped = key.decrypt(right, Parts{first, last});
    ASSERT_EQ(stopped.opened.size(), 1u);
    EXPECT_EQ(plain(stopped.opened[0]), aes_key);
    ASSERT_TRUE(stopped.failure);
    EXPECT_NE(*stopped.failure, PinUnwrapError::kWrong);
  }
  // An empty batch opens nothing and reports no failure.
  const auto none = key.decrypt(right, Parts{});
  EXPECT_TRUE(none.opened.empty() && !none.failure);
}

TEST_F(TssKey, NoConnectionIsAFailureThatNeverReachedTheTpm) {
  const auto blob = keep_key(key, right);
  ASSERT_TRUE(blob);
  tpm.stop();
  EXPECT_EQ(testing::decrypt_one(key, right, encrypt_to(*blob, aes_key)).error(),
            PinUnwrapError::kFailed);
  EXPECT_FALSE(key.create_tpm_key(right));
  // A TPM that does not answer now may answer later.
  TssPlatformKey unreachable{tpm.tcti(), key_file};
  EXPECT_EQ(unreachable.probe_tpm(), store::TpmPresence::kNotNow);
}

TEST_F(TssKey, AKeyFileOfAnotherTpmIsGone) {
  const auto blob = keep_key(key, right);
  ASSERT_TRUE(blob);
  testing::SoftwareTpm other{folder / "other-tpm"};
  ASSERT_TRUE(other.running());
  TssPlatformKey elsewhere{other.tcti(), key_file};
  // A key file written by one TPM does not load on another, and is reported gone.
  EXPECT_EQ(testing::decrypt_one(elsewhere, right, encrypt_to(*blob, aes_key)).error(),
            PinUnwrapError::kGone);
  // A key file whose content is not a key is gone too.
  std::ofstream(key_file, std::ios::trunc) << "not a key";
  EXPECT_EQ(testing::decrypt_one(key, right, encrypt_to(*blob, aes_key)).error(),
            PinUnwrapError::kGone);
}

// A key file that never will be read is gone at once, not "not now" until the record expires.
TEST_F(TssKey, APermanentlyBrokenKeyFileIsGone) {
  const auto blob = keep_key(key, right);
  ASSERT_TRUE(blob);
  const auto ciphertext = encrypt_to(*blob, aes_key);
  // The real file is moved aside so that each breakage can take the key file's path, and it is
  // restored at the end.
  const auto real = folder / "data" / "real.key";
  std::filesystem::rename(key_file, real);
  // A symlink is refused even though it points at a valid key, as are a file one byte over the
  // limit, a directory, a FIFO and a socket.
  const std::function<void()> breakages[] = {
      [&] { std::filesystem::create_symlink(real, key_file); },
      [&] { std::ofstream(key_file) << std::string(files::kKeyFileLimit + 1, 'k'); },
      [&] { std::filesystem::create_directory(key_file); },
      [&] { ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0); },
      [&] {
        // A socket does not even open.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must fit in sun_path, with its terminator, before it is copied.
        ASSERT_LT(key_file.string().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, key_file.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(listener);
      },
  };
  for (const auto& breakage : breakages) {
    breakage();
    EXPECT_EQ(testing::decrypt_one(key, right, ciphertext).error(), PinUnwrapError::kGone)
        << key_file;
    // remove_all clears whichever breakage was made, including the directory.
    std::filesystem::remove_all(key_file);
  }
  std::filesystem::rename(real, key_file);
  // Once restored, the same ciphertext opens, so the breakages and not the key caused each
  // refusal.
  EXPECT_TRUE(testing::decrypt_one(key, right, ciphertext));
}

// Only the transports that the TPM library itself carries.
TEST(TctiSetting, OnlyTheLibrarysOwnTransportsOpen) {
  const struct {
    std::string_view tcti;
    bool supported;
  } cases[] = {
      {"device:/dev/tpmrm0", true},
      {"device", true},
      {"swtpm:host=127.0.0.1,port=2321", true},
      {"mssim:host=localhost,port=2321", true},
      {"tabrmd:bus_name=com.intel.tss2.Tabrmd", false},
      {"libtpms", false},
      {"cmd:tpm2_send", false},
      {"pcap:device:/dev/tpmrm0", false},
      {"libtss2-tcti-device.so.0:/dev/tpmrm0", false},
      {"/tmp/device:/dev/tpmrm0", false},
      {"Device:/dev/tpmrm0", false},
      {"devices:/dev/tpmrm0", false},
      {"", false},
  };
  // Only the library's own device and simulator transports are accepted, with exact,
  // case-sensitive names; prefixes, library file names, paths and the empty string are not.
  for (const auto& c : cases) EXPECT_EQ(tcti_supported(c.tcti), c.supported) << c.tcti;

  testing::TempFolder folder{"pelmoran-tpm-tcti"};
  TssPlatformKey refused{"tabrmd:bus_name=com.intel.tss2.Tabrmd", folder / "key"};
  // An unsupported transport probes as absent, and creation fails without writing any key file.
  EXPECT_EQ(refused.probe_tpm(), store::TpmPresence::kAbsent);
  EXPECT_FALSE(refused.create_tpm_key(auth_of("1234")));
  EXPECT_FALSE(std::filesystem::exists(folder / "key"));
  // No device here: absent, and it stays so.
  TssPlatformKey missing{"device:/nonexistent/tpmrm0", folder / "key"};
  // A device path that does not exist is absent, not "not now".
  EXPECT_EQ(missing.probe_tpm(), store::TpmPresence::kAbsent);
}

}  // namespace
}  // namespace pelmoran::tpm
