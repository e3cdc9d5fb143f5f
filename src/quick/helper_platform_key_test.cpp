// The platform key through its helper: the app's lines on the TPM's settings, and the helper as a
// process: one per operation, gone when it ends, undumpable and with no descriptor of the app's.
#include "quick/helper_platform_key.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "crypto/primitives.hpp"
#include "diag/diag.hpp"
#include "linux/fd.hpp"
#include "support/cutting_tpm_proxy.hpp"
#include "support/decrypt_one.hpp"
#include "support/helper_processes.hpp"
#include "support/joined_thread.hpp"
#include "support/scoped_env.hpp"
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

// 32 bytes as an AES key, wrapped to the key's public half.
const std::vector<std::uint8_t> kAesKey(32, 0x5A);
std::vector<std::uint8_t> wrapped_aes_key(const std::vector<std::uint8_t>& public_blob) {
  const auto parsed = quick_store::parse_rsa_public_blob(public_blob);
  EXPECT_TRUE(parsed);
  if (!parsed) return {};
  return crypto::rsa_oaep_sha256_encrypt(parsed->modulus, parsed->exponent, kAesKey).value();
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

// Read by a key that reports, until a look finds the TPM usable, on that look's own connection.
TEST_F(HelperKey, TheTpmsLockoutSettingsAreReported) {
  const Events sink;
  const auto reports = [&] {
    events.clear();
    HelperPlatformKey reporting{PELMORAN_TPM_HELPER, tpm.tcti(), key_file, /*reporting=*/true};
    const bool usable = reporting.probe_tpm() == store::TpmPresence::kUsable;
    EXPECT_EQ(reporting.probe_tpm() == store::TpmPresence::kUsable, usable);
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
  EXPECT_EQ(quiet.probe_tpm(), store::TpmPresence::kUsable);
  EXPECT_TRUE(events.empty()) << "a key that does not report";

  ASSERT_EQ(testing::run_and_wait(
                {"tpm2_changeauth", "-T", tpm.tcti(), "-c", "lockout", "administrator-secret"}),
            0);
  EXPECT_EQ(reports(), std::pair(true, Lines{}));
  tpm.stop();
  EXPECT_EQ(reports(), std::pair(false, Lines{}));
}

// What the helper's look found reaches the app as it was: only an absent TPM is final, one that
// does not answer now is looked at again.
TEST_F(HelperKey, WhatALookFoundReachesTheApp) {
  using store::TpmPresence;
  const struct {
    std::string tcti;
    TpmPresence presence;
  } cases[] = {
      {tpm.tcti(), TpmPresence::kUsable},
      {"device:/nonexistent/tpmrm0", TpmPresence::kAbsent},
      {"tabrmd:bus_name=com.intel.tss2.Tabrmd", TpmPresence::kAbsent},
      {"swtpm:host=127.0.0.1,port=1", TpmPresence::kNotNow},
  };
  for (const auto& c : cases) {
    HelperPlatformKey key{PELMORAN_TPM_HELPER, c.tcti, key_file};
    EXPECT_EQ(key.probe_tpm(), c.presence) << c.tcti;
  }
}

// Every operation is a helper of its own that has ended and been reaped when the call returns,
// one that waits for the TPM (here a TPM that does not answer) included.
TEST_F(HelperKey, EachOperationIsAProcessOfItsOwn) {
  HelperPlatformKey key{PELMORAN_TPM_HELPER, tpm.tcti(), key_file};
  const auto none_left = [] { return testing::helpers_of(::getpid()).empty(); };
  EXPECT_EQ(key.probe_tpm(), store::TpmPresence::kUsable);
  EXPECT_TRUE(none_left());
  const auto made = key.create_tpm_key(right);
  ASSERT_TRUE(made);
  EXPECT_TRUE(none_left());
  ASSERT_TRUE(key.save_tpm_key(made->key_blob));
  const auto ciphertext = wrapped_aes_key(made->public_blob);
  EXPECT_EQ(testing::decrypt_one(key, auth_of("wrong pin"), ciphertext).error(),
            PinUnwrapError::kWrong);
  EXPECT_TRUE(none_left());

  tpm.pause();
  std::expected<secret::SecretBytes, PinUnwrapError> opened;
  testing::JoinedThread take([&] { opened = testing::decrypt_one(key, right, ciphertext); },
                             [&] { tpm.resume(); });
  EXPECT_TRUE(testing::wait_until([&] { return tpm.has_unread_command(); }));
  EXPECT_EQ(testing::helpers_of(::getpid()).size(), 1u);
  tpm.resume();
  take.join();
  ASSERT_TRUE(opened) << static_cast<int>(opened.error());
  EXPECT_EQ(std::vector(opened->span().begin(), opened->span().end()), kAesKey);
  EXPECT_TRUE(none_left());
  key.delete_tpm_key();
  EXPECT_TRUE(none_left());
  EXPECT_FALSE(key.key_exists());
}

// Set in the environment of a row run again inside a user namespace: the file that says the look
// ran there.
constexpr char kLookedVariable[] = "PELMORAN_TEST_LOOKED";

// Runs `look` where the /proc files of a helper that it starts can be read, although the helper
// made itself undumpable: here as root; otherwise in this row run again by this program as root of
// a user namespace of its own (a namespace's root may read what the kernel gives it of its
// processes that cannot be dumped). A fresh program, not a fork: a process that runs threads
// (ThreadSanitizer's own included) cannot enter a namespace. That run prints its failures and its
// exit code fails the row. False where this user may make no user namespace.
bool run_where_helpers_can_be_read(const fs::path& folder, const std::function<void()>& look) {
  if (::geteuid() == 0) {
    look();
    if (const char* looked = std::getenv(kLookedVariable)) std::ofstream{looked};
    return true;
  }
  if (testing::run_and_wait({"unshare", "--user", "--map-root-user", "true"}) != 0) return false;
  const auto* row = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + row->test_suite_name() + "." + row->name();
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path looked = folder / "looked";
  const pid_t child = ::fork();
  if (child == 0) {
    // The row runs whatever shard of the binary this run is.
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::setenv(kLookedVariable, looked.c_str(), 1);
    ::execlp("unshare", "unshare", "--user", "--map-root-user", self.c_str(), filter.c_str(),
             nullptr);
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the row as root of a user namespace failed: " << status;
  EXPECT_TRUE(fs::exists(looked)) << "the row as root of a user namespace never looked";
  return true;
}

// A helper that waits for the TPM's answer, past its start and on its own connection, holds no
// descriptor of the app's, and its environment is its own.
TEST_F(HelperKey, TheRunningHelperHoldsNothingOfTheApps) {
  int planted[2];
  ASSERT_EQ(::pipe(planted), 0);  // inheritable, as a careless library might leave one
  HelperPlatformKey key{PELMORAN_TPM_HELPER, tpm.tcti(), key_file};
  const auto made = key.create_tpm_key(right);
  ASSERT_TRUE(made);
  ASSERT_TRUE(key.save_tpm_key(made->key_blob));
  const auto ciphertext = wrapped_aes_key(made->public_blob);
  const bool looked = run_where_helpers_can_be_read(folder.path(), [&] {
    tpm.pause();
    std::expected<secret::SecretBytes, PinUnwrapError> opened;
    testing::JoinedThread take([&] { opened = testing::decrypt_one(key, right, ciphertext); },
                               [&] { tpm.resume(); });
    EXPECT_TRUE(testing::wait_until([&] { return tpm.has_unread_command(); }));
    const auto running = testing::helpers_of(::getpid());
    EXPECT_EQ(running.size(), 1u);
    if (running.size() == 1) {
      const auto descriptors = testing::descriptors_of(running[0]);
      ASSERT_GT(descriptors.size(), 3u) << "the helper's descriptors cannot be read";
      EXPECT_TRUE(descriptors.at(0).starts_with("socket:")) << descriptors.at(0);
      EXPECT_EQ(descriptors.at(1), "/dev/null");
      EXPECT_EQ(descriptors.at(2), "/dev/null");
      for (const auto& [fd, target] : descriptors) {
        // Its own connection to the TPM is a socket; nothing else is there.
        if (fd > 2) {
          EXPECT_TRUE(target.starts_with("socket:")) << fd << " " << target;
        }
      }
      std::ifstream environment("/proc/" + std::to_string(running[0]) + "/environ");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(environment), {}),
                std::string("TSS2_LOG=all+none") + '\0');
    }
    tpm.resume();
    take.join();
    EXPECT_TRUE(opened);
  });
  ::close(planted[0]);
  ::close(planted[1]);
  if (!looked) {
    GTEST_SKIP() << "reading the helper's descriptors needs root or a user namespace, and this "
                    "system allows this user neither";
  }
}

// The kernel shows a process that cannot be dumped by giving its /proc files to root; so the
// helper is started here by a user other than root (root itself changes to nobody for it), and
// its files are looked at.
TEST_F(HelperKey, TheHelperCannotBeDumped) {
  constexpr uid_t kNobody = 65534;
  const bool as_root = ::geteuid() == 0;
  const uid_t user = as_root ? kNobody : ::geteuid();
  // Root's checkout may lie where nobody may go (under /root): the other user runs a copy of the
  // helper from a folder of this test's that it may enter.
  testing::TempFolder reachable{"pelmoran-tpm-undumpable"};
  std::string helper = PELMORAN_TPM_HELPER;
  if (as_root) {
    const auto copy = reachable / "pelmoran-tpm-helper";
    std::error_code copied;
    std::filesystem::copy_file(helper, copy, copied);
    ASSERT_FALSE(copied) << copied.message();
    ASSERT_EQ(::chmod(reachable.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    helper = copy.string();
  }
  tpm.pause();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (as_root) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      // A change of user leaves a process undumpable until it says otherwise or runs a program.
      (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    }
    HelperPlatformKey key{helper,
                          tpm.tcti(),
                          "/nonexistent/key",
                          false,
                          {std::chrono::seconds(30), std::chrono::seconds(30)}};
    ::_exit(key.probe_tpm() == store::TpmPresence::kUsable ? 0 : 1);
  }
  // Until it waits for the TPM on its own connection: a helper seen as soon as it runs has not
  // yet made itself undumpable, and on a loaded machine it is often seen then.
  EXPECT_TRUE(testing::wait_until([&] { return tpm.has_unread_command(); }));
  const auto running = testing::helpers_of(child);
  EXPECT_EQ(running.size(), 1u);
  if (running.size() == 1) {
    const auto owner = [](pid_t pid) {
      struct stat status {};
      ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &status);
      return status.st_uid;
    };
    const std::string id = std::to_string(user);
    EXPECT_EQ(owner(child), user) << "a dumpable process's files are its own";
    EXPECT_EQ(testing::status_field(running[0], "Uid"), id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_EQ(owner(running[0]), 0u) << "the helper's are root's: it cannot be dumped";
    EXPECT_LE(testing::core_limit_of(running[0]), std::pair(1ull, 1ull));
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
    const bool usable = key.probe_tpm() == store::TpmPresence::kUsable;
    const auto made = key.create_tpm_key(auth_of("right pin"));
    if (!made || !key.save_tpm_key(made->key_blob)) ::_exit(3);
    const auto ciphertext = wrapped_aes_key(made->public_blob);
    // Each helper ends just after its answer: a few, so that one is caught before its end.
    int opened = 0;
    for (int i = 0; i < 8; ++i)
      opened += testing::decrypt_one(key, auth_of("right pin"), ciphertext) ? 1 : 0;
    ::_exit(usable && opened == 8 && testing::helpers_of(::getpid()).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The helper dies with the app: killed while its helper waits for a stopped TPM, the app leaves
// no helper behind, and no key file appears once the TPM answers again.
TEST_F(HelperKey, TheHelperDiesWithTheApp) {
  tpm.pause();
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    HelperPlatformKey key{PELMORAN_TPM_HELPER, tpm.tcti(), key_file};
    const auto made = key.create_tpm_key(auth_of("right pin"));
    ::_exit(made && key.save_tpm_key(made->key_blob) ? 0 : 1);
  }
  // Until the helper waits for the TPM on its own connection.
  EXPECT_TRUE(testing::wait_until([&] { return tpm.has_unread_command(); }));
  const auto running = testing::helpers_of(app);
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  ASSERT_EQ(running.size(), 1u);
  // The kernel sends the helper its signal as the app ends; it ends as soon as it runs.
  const bool ended = testing::wait_until([&] {
    const auto state = testing::status_field(running[0], "State");
    return state.empty() || state.starts_with("Z");
  });
  EXPECT_TRUE(ended) << "the helper outlived the app";
  if (!ended) ::kill(running[0], SIGKILL);
  tpm.resume();
  // The TPM serves its clients in turn: once a later one is answered, a helper that lived on
  // would have had its key made, and nothing of it is written.
  HelperPlatformKey later{PELMORAN_TPM_HELPER, tpm.tcti(), key_file};
  EXPECT_TRUE(later.create_tpm_key(right));
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_FALSE(fs::exists(fs::path(key_file).replace_extension("tmp")));
}

// The helper runs with an environment of its own: a TPM library trace that the app's session
// asks for writes nothing, through a keep, a restart and a take.
TEST_F(HelperKey, TheAppsTpmTraceSettingsReachNoHelper) {
  const fs::path trace = folder / "trace.log";
  const testing::ScopedEnv level("TSS2_LOG", "all+trace");
  const testing::ScopedEnv file("TSS2_LOGFILE", trace.string());
  std::vector<std::uint8_t> public_blob;
  {
    HelperPlatformKey key{PELMORAN_TPM_HELPER, tpm.tcti(), key_file};
    ASSERT_EQ(key.probe_tpm(), store::TpmPresence::kUsable);
    const auto made = key.create_tpm_key(right);
    ASSERT_TRUE(made);
    ASSERT_TRUE(key.save_tpm_key(made->key_blob));
    public_blob = made->public_blob;
  }
  HelperPlatformKey restarted{PELMORAN_TPM_HELPER, tpm.tcti(), key_file};
  const auto ciphertext = wrapped_aes_key(public_blob);
  EXPECT_TRUE(testing::decrypt_one(restarted, right, ciphertext));
  EXPECT_FALSE(fs::exists(trace)) << fs::file_size(trace) << " bytes of trace";
}

// A running app runs the helper it started with: another program renamed over the helper's file
// changes nothing.
TEST_F(HelperKey, AProgramRenamedOverTheHelperChangesNothing) {
  const fs::path installed = folder / "bin" / kHelperName;
  fs::create_directories(installed.parent_path());
  fs::copy_file(PELMORAN_TPM_HELPER, installed);
  HelperPlatformKey key{installed, tpm.tcti(), key_file, true};
  const fs::path other = folder / "bin" / "upgrade";
  fs::copy_file(PELMORAN_TPM_STAND_IN, other);
  fs::rename(other, installed);
  fs::copy_file(PELMORAN_TPM_STAND_IN, other);
  const Events sink;
  EXPECT_EQ(key.probe_tpm(), store::TpmPresence::kUsable);
  const auto made = key.create_tpm_key(right);
  ASSERT_TRUE(made);
  ASSERT_TRUE(key.save_tpm_key(made->key_blob));
  const auto ciphertext = wrapped_aes_key(made->public_blob);
  // Replaced once more, and the folder gone.
  fs::rename(other, installed);
  fs::remove_all(installed.parent_path());
  EXPECT_TRUE(testing::decrypt_one(key, right, ciphertext));
  EXPECT_EQ(testing::decrypt_one(key, auth_of("wrong pin"), ciphertext).error(),
            PinUnwrapError::kWrong);
  EXPECT_EQ(events, std::vector<std::string>{"quick unlock: " + std::string(kOpenLockoutText)});
}

// A TCTI that the helper refuses leaves quick unlock without a TPM: a key that reports says so
// once, naming the variable and its value, however often it is used. No TPM needed: the helper
// opens nothing on such a TCTI.
TEST(HelperTcti, ARefusedTctiIsSaidOnce) {
  testing::TempFolder folder{"pelmoran-tpm-tcti"};
  const fs::path key_file = folder / kKeyFileName;
  const Events sink;
  for (const std::string tcti : {"tabrmd:bus_name=com.intel.tss2.Tabrmd", "libtpms",
                                 "/usr/lib/libtss2-tcti-device.so.0:/dev/tpmrm0"}) {
    SCOPED_TRACE(tcti);
    events.clear();
    HelperPlatformKey key{PELMORAN_TPM_HELPER, tcti, key_file, /*reporting=*/true};
    EXPECT_EQ(key.probe_tpm(), store::TpmPresence::kAbsent);
    EXPECT_EQ(key.probe_tpm(), store::TpmPresence::kAbsent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("quick unlock: PELMORAN_TPM_TCTI=" + tcti + " is ignored: "))
        << events[0];
    EXPECT_TRUE(events[0].ends_with("quick unlock works as without a TPM")) << events[0];
  }
  events.clear();
  HelperPlatformKey quiet{PELMORAN_TPM_HELPER, "libtpms", key_file};
  HelperPlatformKey missing{PELMORAN_TPM_HELPER, "device:/nonexistent/tpmrm0", key_file, true};
  EXPECT_EQ(missing.probe_tpm(), store::TpmPresence::kAbsent);
  EXPECT_TRUE(events.empty()) << events.front();
}

// The key file is the app's own: whether it is there and its deletion start no helper, and only a
// regular file counts.
TEST(HelperKeyFile, ExistsAndDeleteStartNoHelper) {
  testing::TempFolder folder{"pelmoran-tpm-key-file"};
  const fs::path file = folder / kKeyFileName;
  const Events sink;
  HelperPlatformKey key{folder / "no-helper-here", "swtpm:host=127.0.0.1,port=1", file, true};
  const std::function<void()> plants[] = {
      [&] { std::ofstream(file) << "key"; },
      [&] { fs::create_symlink(folder / "elsewhere", file), std::ofstream(folder / "elsewhere"); },
      [&] { fs::create_directory(file); },
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
      [] {},
  };
  const bool exists[] = {true, false, false, false, false};
  for (std::size_t i = 0; i < std::size(plants); ++i) {
    plants[i]();
    EXPECT_EQ(key.key_exists(), exists[i]) << i;
    fs::remove_all(file);
    fs::remove_all(folder / "elsewhere");
  }
  std::ofstream(file) << "key";
  std::ofstream(fs::path(file).replace_extension("tmp")) << "half";
  key.delete_tpm_key();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::path(file).replace_extension("tmp")));
  key.delete_tpm_key();
  EXPECT_TRUE(events.empty()) << events[0];
}

// A helper that did not answer as it should is said in one line, by how it ended, and nothing
// that it sent counts: not a reply whose plaintexts do not fit the request (more or fewer than it
// asked for, or any with a failure that stopped them all), nor one with bytes after it.
TEST_F(HelperKey, EachWayAHelperFailsIsSaid) {
  using namespace std::chrono_literals;
  fs::create_directories(key_file.parent_path());
  std::ofstream(key_file) << "key";
  const struct {
    const char* name;
    std::string line;
    PinUnwrapError error;
  } cases[] = {
      {"other-version",
       "speaks another protocol than this app's version " + std::to_string(kProtocolVersion),
       PinUnwrapError::kFailed},
      {"garbage", "answered garbage", PinUnwrapError::kFailed},
      {"silent", "answered garbage", PinUnwrapError::kFailed},
      {"opened-then-crash", "ended by signal 9", PinUnwrapError::kFailed},
      {"sent-then-hang", "did not answer in time", PinUnwrapError::kOther},
      {"sent-then-opened-and-more", "answered garbage", PinUnwrapError::kOther},
      {"sent-then-opened-fewer", "answered garbage", PinUnwrapError::kOther},
      {"sent-then-opened-more", "answered garbage", PinUnwrapError::kOther},
      {"sent-then-wrong-with-all", "answered garbage", PinUnwrapError::kOther},
      {"sent-then-opened-and-a-byte", "answered garbage", PinUnwrapError::kOther},
  };
  const std::vector<std::uint8_t> ciphertext(256);
  const std::vector<quick_store::Bytes> two = {ciphertext, ciphertext};
  for (const auto& c : cases) {
    const fs::path link = folder / "stand-ins" / c.name;
    fs::create_directories(link.parent_path());
    fs::create_symlink(PELMORAN_TPM_STAND_IN, link);
    const Events sink;
    HelperPlatformKey key{link, tpm.tcti(), key_file, true, {2s, 2s}};
    const auto done = key.decrypt(right, two);
    EXPECT_TRUE(done.opened.empty()) << c.name;
    EXPECT_EQ(done.failure, c.error) << c.name;
    EXPECT_EQ(events, std::vector<std::string>{"quick unlock: the TPM helper " + c.line}) << c.name;
  }
}

// Several ciphertexts go to one helper, which loads the key once for all of them, and come back in
// order; a wrong PIN stops them at the first, which the TPM judges alone.
TEST_F(HelperKey, SeveralCiphertextsOneHelperOneLoad) {
  constexpr std::uint32_t kLoad = 0x157;
  constexpr std::uint32_t kRsaDecrypt = 0x159;
  testing::CuttingTpmProxy proxy(tpm.port(), testing::CuttingTpmProxy::kCutNothing);
  ASSERT_TRUE(proxy.running());
  HelperPlatformKey key{PELMORAN_TPM_HELPER, proxy.tcti(), key_file};
  const auto made = key.create_tpm_key(right);
  ASSERT_TRUE(made);
  ASSERT_TRUE(key.save_tpm_key(made->key_blob));
  const std::vector<std::uint8_t> second_key(32, 0x77);
  const auto first = wrapped_aes_key(made->public_blob);
  const auto parsed = quick_store::parse_rsa_public_blob(made->public_blob);
  ASSERT_TRUE(parsed);
  const auto second =
      crypto::rsa_oaep_sha256_encrypt(parsed->modulus, parsed->exponent, second_key).value();
  const std::vector<quick_store::Bytes> both = {first, second};
  // The software TPM tests its RSA on first use and has the first decryption sent again.
  ASSERT_TRUE(testing::decrypt_one(key, right, first));
  const int loads = proxy.commands(kLoad);
  const int decryptions = proxy.commands(kRsaDecrypt);

  const auto opened = key.decrypt(right, both);
  EXPECT_FALSE(opened.failure);
  ASSERT_EQ(opened.opened.size(), 2u);
  EXPECT_EQ(std::vector(opened.opened[0].span().begin(), opened.opened[0].span().end()), kAesKey);
  EXPECT_EQ(std::vector(opened.opened[1].span().begin(), opened.opened[1].span().end()),
            second_key);
  EXPECT_EQ(proxy.commands(kLoad), loads + 1);
  EXPECT_EQ(proxy.commands(kRsaDecrypt), decryptions + 2);

  const auto refused = key.decrypt(auth_of("wrong pin"), both);
  EXPECT_EQ(refused.failure, PinUnwrapError::kWrong);
  EXPECT_TRUE(refused.opened.empty());
  EXPECT_EQ(proxy.commands(kLoad), loads + 2);
  EXPECT_EQ(proxy.commands(kRsaDecrypt), decryptions + 3);
  EXPECT_TRUE(testing::helpers_of(::getpid()).empty());
}

// The real helper ends with a code of its own for a request of another protocol version, for one
// from a process that is not its parent (its app ended before the helper could tie its life to
// it), and for one that is not a request at all.
TEST(HelperProtocol, RequestsItRefusesEndItWithTheirOwnCodes) {
  const auto exit_code_for = [](std::vector<std::uint8_t> frame) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::dup2(pair[1], STDIN_FILENO);
      char* argv[] = {const_cast<char*>(PELMORAN_TPM_HELPER), nullptr};
      char* environment[] = {nullptr};
      ::execve(PELMORAN_TPM_HELPER, argv, environment);
      ::_exit(127);
    }
    ::close(pair[1]);
    (void)io::send_frame(pair[0], frame, io::kNoDeadline);
    ::shutdown(pair[0], SHUT_WR);
    int status = 0;
    ::waitpid(helper, &status, 0);
    ::close(pair[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  HelperRequest request;
  request.parent = static_cast<std::uint32_t>(::getpid());
  const auto encoded = [&] {
    const auto bytes = encode_request(request);
    return std::vector<std::uint8_t>(bytes.span().begin(), bytes.span().end());
  };
  auto other_version = encoded();
  other_version[0] = kProtocolVersion - 1;
  EXPECT_EQ(exit_code_for(other_version), kExitOtherVersion);
  auto trailing = encoded();
  trailing.push_back(0);
  EXPECT_EQ(exit_code_for(trailing), kExitGarbage);
  // A decryption of nothing, and a look at the TPM that carries a ciphertext.
  request.op = HelperOp::kDecrypt;
  EXPECT_EQ(exit_code_for(encoded()), kExitGarbage);
  request.op = HelperOp::kUsable;
  request.ciphertexts.emplace_back(256);
  EXPECT_EQ(exit_code_for(encoded()), kExitGarbage);
  request.ciphertexts.clear();
  request.parent = 1;
  EXPECT_EQ(exit_code_for(encoded()), kExitOrphaned);
}

// A reply is read exactly: its plaintexts come back as sent, and every shorter prefix of it, a
// byte after it, or a count of plaintexts beyond what follows is no reply. A decryption's reply
// answers its request only with one plaintext per ciphertext when done, and fewer when failed.
TEST(HelperProtocol, RepliesAreReadExactlyAndMustFitTheirRequest) {
  HelperReply reply;
  reply.plaintexts.emplace_back(std::vector<std::uint8_t>(32, 1));
  reply.plaintexts.emplace_back(std::vector<std::uint8_t>(32, 2));
  reply.lines.push_back({"quick unlock", "a line"});
  const auto bytes = encode_reply(reply);
  const auto decoded = decode_reply(bytes.span());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->plaintexts.size(), 2u);
  EXPECT_EQ(decoded->plaintexts[1].span()[0], 2);
  EXPECT_EQ(decoded->lines.size(), 1u);
  const std::vector<std::uint8_t> whole(bytes.span().begin(), bytes.span().end());
  for (std::size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(decode_reply(std::span(whole).first(size))) << size;
  }
  auto longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(decode_reply(longer));
  auto counted_more = whole;
  counted_more[5] = 3;  // the count of plaintexts, after version, status and an empty payload
  EXPECT_FALSE(decode_reply(counted_more));

  using quick_store::PinUnwrapError;
  const auto wrong = failed_status(PinUnwrapError::kWrong);
  const struct {
    HelperOp op;
    std::size_t asked;
    std::uint8_t status;
    std::size_t given;
    bool fits;
  } cases[] = {
      {HelperOp::kDecrypt, 2, kDone, 2, true},  {HelperOp::kDecrypt, 2, kDone, 1, false},
      {HelperOp::kDecrypt, 2, kDone, 3, false}, {HelperOp::kDecrypt, 2, wrong, 0, true},
      {HelperOp::kDecrypt, 2, wrong, 1, true},  {HelperOp::kDecrypt, 2, wrong, 2, false},
      {HelperOp::kDecrypt, 1, kDone, 0, false}, {HelperOp::kCreate, 0, kDone, 0, true},
      {HelperOp::kCreate, 0, kDone, 1, false},  {HelperOp::kUsable, 0, wrong, 1, false},
  };
  for (const auto& c : cases) {
    HelperRequest request;
    request.op = c.op;
    request.ciphertexts.assign(c.asked, std::vector<std::uint8_t>(256));
    HelperReply answer;
    answer.status = c.status;
    for (std::size_t i = 0; i < c.given; ++i) answer.plaintexts.emplace_back(32);
    EXPECT_EQ(answers(request, answer), c.fits)
        << static_cast<int>(c.op) << " " << c.asked << " " << int{c.status} << " " << c.given;
  }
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
  // A key file, so that the take gets as far as the helper.
  std::ofstream(folder / kKeyFileName) << "key";
  const fs::path before = fs::current_path();
  fs::current_path(folder.path());
  for (const auto& helper : {folder / "missing", folder / "not-a-program", fs::path(kHelperName)}) {
    const Events sink;
    HelperPlatformKey key{helper, "swtpm:host=127.0.0.1,port=1", folder / kKeyFileName, true};
    EXPECT_EQ(key.probe_tpm(), store::TpmPresence::kNotNow);
    EXPECT_FALSE(key.create_tpm_key(auth_of("1234")));
    EXPECT_EQ(testing::decrypt_one(key, auth_of("1234"), std::vector<std::uint8_t>(256)).error(),
              PinUnwrapError::kFailed);
    ASSERT_EQ(events.size(), 1u) << helper;
    EXPECT_TRUE(events[0].starts_with("quick unlock: cannot start " + helper.string() + ": "))
        << events[0];
  }
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(folder / "ran"));
}

}  // namespace
}  // namespace pelmoran::tpm
