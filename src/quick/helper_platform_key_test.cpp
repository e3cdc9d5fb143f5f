// The platform key through its helper: the app's lines on the TPM's settings, and the helper as a
// process: one per operation, gone when it ends, undumpable and with no descriptor of the app's.
#include "quick/helper_platform_key.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/primitives.hpp"
#include "diag/diag.hpp"
#include "support/helper_processes.hpp"
#include "support/swtpm.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::tpm {
namespace {

namespace fs = std::filesystem;
using quick_store::PinUnwrapError;

std::vector<std::uint8_t> auth_of(std::string_view pin) {
  const auto digest = crypto::sha256({crypto::as_bytes(pin)});
  return {digest.begin(), digest.end()};
}

std::vector<std::string> events;

struct Events {
  Events() {
    events.clear();
    diag::set_extra_sink([](std::string_view context, std::string_view error) {
      events.push_back(std::string(context) + ": " + std::string(error));
    });
  }
  ~Events() { diag::set_extra_sink(nullptr); }
};

TEST(LockoutLines, EachSettingThatLeavesThePinNoGuessLimit) {
  constexpr std::uint32_t kSet = 1u << 2;  // lockoutAuthSet
  const std::string_view open = kOpenLockoutText;
  const std::string_view no_interval = kNoIntervalText;
  const std::string_view many = kManyTriesText;
  const struct {
    LockoutFacts facts;
    std::vector<std::string_view> lines;
  } cases[] = {
      {{kSet, 32, 7200}, {}},
      {{0, 32, 7200}, {open}},
      {{kSet, 2, 0}, {no_interval}},
      {{kSet, kManyTries, 1}, {}},
      {{kSet, kManyTries + 1, 1}, {many}},
      {{kSet, 0xFFFFFFFF, 0}, {no_interval, many}},
      {{0, 0xFFFFFFFF, 0}, {open, no_interval, many}},
      {{std::nullopt, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lockout_lines(c.facts), c.lines);
}

struct HelperKey : ::testing::Test {
  static void SetUpTestSuite() { ::setenv("TSS2_LOG", "all+none", 0); }
  void SetUp() override { ASSERT_TRUE(tpm.running()) << "swtpm did not start"; }

  testing::TempFolder folder{"pelmoran-tpm-helper"};
  testing::SoftwareTpm tpm{folder / "tpm"};
  fs::path key_file = folder / "data" / kKeyFileName;
  const std::vector<std::uint8_t> right = auth_of("right pin");
};

// Read once, by the first tpm_usable of a key that reports, on that check's own connection.
TEST_F(HelperKey, TheTpmsLockoutSettingsAreReported) {
  const Events sink;
  const auto reports = [&] {
    events.clear();
    HelperPlatformKey reporting{PELMORAN_TPM_HELPER, tpm.tcti(), key_file, /*reporting=*/true};
    const bool usable = (reporting.probe_tpm() == store::TpmPresence::kUsable);
    EXPECT_EQ((reporting.probe_tpm() == store::TpmPresence::kUsable), usable);
    return std::pair{usable, events};
  };
  const auto line = [](std::string_view text) { return "quick unlock: " + std::string(text); };
  using Lines = std::vector<std::string>;
  // A TPM as most machines have it: no lockout authorization.
  EXPECT_EQ(reports(), std::pair(true, Lines{line(kOpenLockoutText)}));
  // No interval: the TPM counts nothing (shown: six wrong PINs, its counter still 0).
  ASSERT_TRUE(tpm.set_lockout(/*max_tries=*/2, /*recovery_secs=*/0));
  EXPECT_EQ(reports(), std::pair(true, Lines{line(kOpenLockoutText), line(kNoIntervalText)}));
  ASSERT_TRUE(tpm.set_lockout(/*max_tries=*/1'000'000, /*recovery_secs=*/5));
  EXPECT_EQ(reports(), std::pair(true, Lines{line(kOpenLockoutText), line(kManyTriesText)}));
  ASSERT_TRUE(tpm.set_lockout(/*max_tries=*/5, /*recovery_secs=*/5));
  events.clear();
  HelperPlatformKey quiet{PELMORAN_TPM_HELPER, tpm.tcti(), key_file};
  EXPECT_TRUE((quiet.probe_tpm() == store::TpmPresence::kUsable));
  EXPECT_TRUE(events.empty()) << "a key that does not report";

  ASSERT_EQ(testing::run_and_wait(
                {"tpm2_changeauth", "-T", tpm.tcti(), "-c", "lockout", "administrator-secret"}),
            0);
  EXPECT_EQ(reports(), std::pair(true, Lines{}));
  tpm.stop();
  EXPECT_EQ(reports(), std::pair(false, Lines{}));
}

// Every operation is a helper of its own that has ended and been reaped when the call returns.
// While it runs (here held up by a TPM that does not answer), it cannot be dumped and holds no
// descriptor of the app's.
TEST_F(HelperKey, EachOperationIsAProcessOfItsOwn) {
  int planted[2];
  ASSERT_EQ(::pipe(planted), 0);  // inheritable, as a careless library might leave one
  HelperPlatformKey key{PELMORAN_TPM_HELPER, tpm.tcti(), key_file};
  const auto none_left = [] { return testing::helpers_of(::getpid()).empty(); };
  EXPECT_TRUE((key.probe_tpm() == store::TpmPresence::kUsable));
  EXPECT_TRUE(none_left());
  const auto blob = key.create_tpm_key(right);
  ASSERT_TRUE(blob);
  EXPECT_TRUE(none_left());
  EXPECT_TRUE(key.key_exists());
  EXPECT_TRUE(none_left());
  const auto parsed = quick_store::parse_rsa_public_blob(*blob);
  ASSERT_TRUE(parsed);
  const std::vector<std::uint8_t> aes_key(32, 0x5A);
  const auto ciphertext =
      crypto::rsa_oaep_sha256_encrypt(parsed->modulus, parsed->exponent, aes_key).value();
  EXPECT_EQ(key.decrypt(auth_of("wrong pin"), ciphertext).error(), PinUnwrapError::kWrong);
  EXPECT_TRUE(none_left());

  tpm.pause();
  std::expected<secret::SecretBytes, PinUnwrapError> opened;
  std::thread take([&] { opened = key.decrypt(right, ciphertext); });
  std::vector<pid_t> running;
  // Until it waits for the TPM's answer: past its start, on its own connection.
  EXPECT_TRUE(testing::wait_until([&] {
    running = testing::helpers_of(::getpid());
    return running.size() == 1 && testing::descriptors_of(running[0]).size() > 3;
  }));
  if (running.size() == 1) {
    const auto descriptors = testing::descriptors_of(running[0]);
    EXPECT_TRUE(descriptors.at(0).starts_with("socket:")) << descriptors.at(0);
    EXPECT_EQ(descriptors.at(1), "/dev/null");
    EXPECT_EQ(descriptors.at(2), "/dev/null");
    for (const auto& [fd, target] : descriptors) {
      // Its own connection to the TPM is a socket; nothing else is there.
      if (fd > 2) {
        EXPECT_TRUE(target.starts_with("socket:")) << fd << " " << target;
      }
    }
    EXPECT_LE(testing::core_limit_of(running[0]), std::pair(1ull, 1ull));
  }
  tpm.resume();
  take.join();
  ASSERT_TRUE(opened) << static_cast<int>(opened.error());
  EXPECT_EQ(std::vector(opened->span().begin(), opened->span().end()), aes_key);
  EXPECT_TRUE(none_left());
  key.delete_tpm_key();
  EXPECT_TRUE(none_left());
  EXPECT_FALSE(key.key_exists());
  ::close(planted[0]);
  ::close(planted[1]);
}

// The kernel shows a process that cannot be dumped by giving its /proc files to root; so the
// helper is started here by a user other than root, and its files are looked at.
TEST_F(HelperKey, TheHelperCannotBeDumped) {
  constexpr uid_t kNobody = 65534;
  tpm.pause();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    // A change of user leaves a process undumpable until it says otherwise or runs a program.
    (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    HelperPlatformKey key{PELMORAN_TPM_HELPER,
                          tpm.tcti(),
                          "/nonexistent/key",
                          false,
                          {std::chrono::seconds(30), std::chrono::seconds(30)}};
    ::_exit((key.probe_tpm() == store::TpmPresence::kUsable) ? 0 : 1);
  }
  std::vector<pid_t> running;
  EXPECT_TRUE(testing::wait_until([&] {
    running = testing::helpers_of(child);
    return !running.empty();
  }));
  if (!running.empty()) {
    const auto owner = [](pid_t pid) {
      struct stat status {};
      ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &status);
      return status.st_uid;
    };
    EXPECT_EQ(owner(child), kNobody) << "a dumpable process's files are its own";
    EXPECT_EQ(testing::status_field(running[0], "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(owner(running[0]), 0u) << "the helper's are root's: it cannot be dumped";
  }
  tpm.resume();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Where the kernel or a sandbox refuses process descriptors, the helper that ends is still awaited,
// not killed as one that outlasted its time.
TEST_F(HelperKey, WithoutProcessDescriptorsTheHelperIsAwaited) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(2);
    }
    HelperPlatformKey key{PELMORAN_TPM_HELPER, tpm.tcti(), key_file};
    const bool usable = (key.probe_tpm() == store::TpmPresence::kUsable);
    const auto blob = key.create_tpm_key(auth_of("right pin"));
    // Each helper ends just after its answer: a few, so that one is caught before its end.
    int found = 0;
    for (int i = 0; i < 24; ++i) found += key.key_exists() ? 1 : 0;
    ::_exit(usable && blob && found == 24 && testing::helpers_of(::getpid()).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Started wrong, the helper makes the TPM unusable, with one line that says why.
TEST(HelperStart, AMissingOrUnstartableHelperIsNoTpm) {
  ::setenv("TSS2_LOG", "all+none", 0);
  testing::TempFolder folder{"pelmoran-tpm-helper"};
  std::ofstream(folder / "not-a-program") << "data";
  // A name without a folder (the program's folder unknown) is never looked up in the working
  // folder, where anyone's file may lie.
  const fs::path planted = folder / kHelperName;
  std::ofstream(planted) << "#!/bin/sh\ntouch " << (folder / "ran").string() << "\n";
  fs::permissions(planted, fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(folder.path());
  for (const auto& helper : {folder / "missing", folder / "not-a-program", fs::path(kHelperName)}) {
    const Events sink;
    HelperPlatformKey key{helper, "swtpm:host=127.0.0.1,port=1", folder / kKeyFileName, true};
    EXPECT_FALSE((key.probe_tpm() == store::TpmPresence::kUsable));
    EXPECT_FALSE(key.create_tpm_key(auth_of("1234")));
    EXPECT_EQ(key.decrypt(auth_of("1234"), std::vector<std::uint8_t>(256)).error(),
              PinUnwrapError::kFailed);
    EXPECT_FALSE(key.key_exists());
    ASSERT_EQ(events.size(), 1u) << helper;
    EXPECT_TRUE(events[0].starts_with("quick unlock: cannot start " + helper.string() + ": "))
        << events[0];
  }
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(folder / "ran"));
}

}  // namespace
}  // namespace pelmoran::tpm
