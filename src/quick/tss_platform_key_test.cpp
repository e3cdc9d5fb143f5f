#include "quick/tss_platform_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "crypto/primitives.hpp"
#include "diag/diag.hpp"
#include "quick_store/pin_wrap.hpp"
#include "support/planted_files.hpp"
#include "support/swtpm.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::tpm {
namespace {

using quick_store::PinUnwrapError;

std::vector<std::uint8_t> auth_of(std::string_view pin) {
  const auto digest = crypto::sha256({crypto::as_bytes(pin)});
  return {digest.begin(), digest.end()};
}

std::vector<std::uint8_t> encrypt_to(const std::vector<std::uint8_t>& blob,
                                     std::span<const std::uint8_t> plain) {
  const auto key = quick_store::parse_rsa_public_blob(blob);
  EXPECT_TRUE(key);
  return crypto::rsa_oaep_sha256_encrypt(key->modulus, key->exponent, plain).value();
}

struct TssKey : ::testing::Test {
  static void SetUpTestSuite() { ::setenv("TSS2_LOG", "all+none", 0); }
  void SetUp() override { ASSERT_TRUE(tpm.running()) << "swtpm did not start"; }

  testing::TempFolder folder{"pelmoran-tpm"};
  testing::SoftwareTpm tpm{folder / "tpm"};
  std::filesystem::path key_file = folder / "data" / kKeyFileName;
  TssPlatformKey key{tpm.tcti(), key_file};
  const std::vector<std::uint8_t> right = auth_of("right pin");
  const std::vector<std::uint8_t> wrong = auth_of("wrong pin");
  const std::vector<std::uint8_t> aes_key = std::vector<std::uint8_t>(32, 0x5A);
};

TEST_F(TssKey, KeyFileSaveGetsPastWhatIsPlantedAtItsSibling) {
  testing::expect_saves_get_past_plants(key_file, folder / "data" / "Pelmoran-QuickUnlock.tmp",
                                        "quick unlock", folder / "victim",
                                        [&] { return key.create_tpm_key(right).has_value(); });
}

TEST_F(TssKey, MadeUsedReplacedAndDeleted) {
  EXPECT_TRUE(key.tpm_usable());
  EXPECT_FALSE(key.key_exists());
  const auto blob = key.create_tpm_key(right);
  ASSERT_TRUE(blob);
  const auto parsed = quick_store::parse_rsa_public_blob(*blob);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->modulus.size(), 256u);
  EXPECT_EQ(std::vector(parsed->exponent.begin(), parsed->exponent.end()),
            (std::vector<std::uint8_t>{1, 0, 1}));
  struct stat status {};
  ASSERT_EQ(::stat(key_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(key.key_exists());

  const auto ciphertext = encrypt_to(*blob, aes_key);
  const auto opened = key.decrypt(right, ciphertext);
  ASSERT_TRUE(opened) << static_cast<int>(opened.error());
  EXPECT_EQ(std::vector(opened->span().begin(), opened->span().end()), aes_key);
  EXPECT_EQ(key.decrypt(wrong, ciphertext).error(), PinUnwrapError::kWrong);

  // Made again, the key replaces the old one, whose wraps no longer open.
  const auto second = key.create_tpm_key(right);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *blob);
  // (The software TPM answers a foreign ciphertext with TPM_RC_FAILURE, a hardware TPM with
  // TPM_RC_VALUE: either way, never as a wrong PIN.)
  const auto stale = key.decrypt(right, ciphertext);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error(), PinUnwrapError::kWrong);
  EXPECT_TRUE(key.decrypt(right, encrypt_to(*second, aes_key)));

  key.delete_tpm_key();
  EXPECT_FALSE(key.key_exists());
  EXPECT_EQ(key.decrypt(right, ciphertext).error(), PinUnwrapError::kGone);
  key.delete_tpm_key();  // quiet without a key
}

TEST_F(TssKey, LockoutAndItsEnd) {
  ASSERT_TRUE(tpm.set_lockout(/*max_tries=*/2, /*recovery_secs=*/2));
  const auto blob = key.create_tpm_key(right);
  ASSERT_TRUE(blob);
  const auto ciphertext = encrypt_to(*blob, aes_key);
  EXPECT_EQ(key.decrypt(wrong, ciphertext).error(), PinUnwrapError::kWrong);
  EXPECT_EQ(key.decrypt(wrong, ciphertext).error(), PinUnwrapError::kWrong);
  // Locked out: the right PIN is refused too, as locked, not as wrong.
  EXPECT_EQ(key.decrypt(wrong, ciphertext).error(), PinUnwrapError::kLocked);
  EXPECT_EQ(key.decrypt(right, ciphertext).error(), PinUnwrapError::kLocked);
  EXPECT_TRUE(testing::wait_until([&] { return key.decrypt(right, ciphertext).has_value(); }));
}

TEST_F(TssKey, NoConnectionIsAFailureThatNeverReachedTheTpm) {
  const auto blob = key.create_tpm_key(right);
  ASSERT_TRUE(blob);
  tpm.stop();
  EXPECT_EQ(key.decrypt(right, encrypt_to(*blob, aes_key)).error(), PinUnwrapError::kFailed);
  // A key that cannot be made leaves none behind, not even the earlier one.
  EXPECT_FALSE(key.create_tpm_key(right));
  EXPECT_FALSE(key.key_exists());
  TssPlatformKey unreachable{tpm.tcti(), key_file};
  EXPECT_FALSE(unreachable.tpm_usable());
}

TEST_F(TssKey, AKeyFileOfAnotherTpmIsGone) {
  const auto blob = key.create_tpm_key(right);
  ASSERT_TRUE(blob);
  testing::SoftwareTpm other{folder / "other-tpm"};
  ASSERT_TRUE(other.running());
  TssPlatformKey elsewhere{other.tcti(), key_file};
  EXPECT_EQ(elsewhere.decrypt(right, encrypt_to(*blob, aes_key)).error(), PinUnwrapError::kGone);
  std::ofstream(key_file, std::ios::trunc) << "not a key";
  EXPECT_EQ(key.decrypt(right, encrypt_to(*blob, aes_key)).error(), PinUnwrapError::kGone);
}

// Read once, by the first tpm_usable of a key that reports, on that check's own connection.
TEST_F(TssKey, AnEmptyLockoutAuthorizationIsReported) {
  static std::vector<std::string> events;
  events.clear();
  diag::set_extra_sink([](std::string_view context, std::string_view error) {
    events.push_back(std::string(context) + ": " + std::string(error));
  });
  const auto reports = [&] {
    events.clear();
    TssPlatformKey reporting{tpm.tcti(), key_file, /*report_open_lockout=*/true};
    const bool usable = reporting.tpm_usable();
    EXPECT_EQ(reporting.tpm_usable(), usable);
    return std::pair{usable, events.size()};
  };
  // A TPM as most machines have it: no lockout authorization.
  EXPECT_EQ(reports(), std::pair(true, std::size_t{1}));
  EXPECT_EQ(events, std::vector<std::string>{std::string("quick unlock: ") + kOpenLockoutText});
  events.clear();
  EXPECT_TRUE(key.tpm_usable());
  EXPECT_TRUE(events.empty()) << "a key that does not report";

  ASSERT_EQ(testing::run_and_wait(
                {"tpm2_changeauth", "-T", tpm.tcti(), "-c", "lockout", "administrator-secret"}),
            0);
  EXPECT_EQ(reports(), std::pair(true, std::size_t{0}));
  tpm.stop();
  EXPECT_EQ(reports(), std::pair(false, std::size_t{0}));
  diag::set_extra_sink(nullptr);
}

// Only the transports whose libraries are all the TPM library's own, whose frees are wiped.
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
  for (const auto& c : cases) EXPECT_EQ(tcti_supported(c.tcti), c.supported) << c.tcti;

  testing::TempFolder folder{"pelmoran-tpm-tcti"};
  TssPlatformKey refused{"tabrmd:bus_name=com.intel.tss2.Tabrmd", folder / kKeyFileName};
  EXPECT_FALSE(refused.tpm_usable());
  EXPECT_FALSE(refused.create_tpm_key(auth_of("1234")));
  EXPECT_FALSE(std::filesystem::exists(folder / kKeyFileName));
}

TEST(TctiSetting, TheVariableOrTheKernelsResourceManager) {
  ::unsetenv(kTctiVariable);
  EXPECT_EQ(tcti_from_environment(), "device:/dev/tpmrm0");
  ::setenv(kTctiVariable, "", 1);
  EXPECT_EQ(tcti_from_environment(), "device:/dev/tpmrm0");
  ::setenv(kTctiVariable, "swtpm:port=2321", 1);
  EXPECT_EQ(tcti_from_environment(), "swtpm:port=2321");
  ::unsetenv(kTctiVariable);
  // No device here: not usable, and asked once.
  testing::TempFolder folder{"pelmoran-tpm"};
  TssPlatformKey missing{"device:/nonexistent/tpmrm0", folder / "key"};
  EXPECT_FALSE(missing.tpm_usable());
  EXPECT_FALSE(missing.tpm_usable());
}

}  // namespace
}  // namespace pelmoran::tpm
