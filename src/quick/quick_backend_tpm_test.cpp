// The backend over a real TPM (swtpm): keep, take, the TPM's counting of wrong PINs, its lockout,
// a dead connection, forgetting, and the clean-up run.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "cleanup/forget_pin.hpp"
#include "codec/codec.hpp"
#include "fakes/fake_hello_provider.hpp"
#include "fakes/fake_store_protector.hpp"
#include "linux/folders.hpp"
#include "quick/deferred.hpp"
#include "quick/endpoint.hpp"
#include "quick/handler.hpp"
#include "quick/helper_platform_key.hpp"
#include "quick/quick_backend.hpp"
#include "quick/tss_platform_key.hpp"
#include "services/services.hpp"
#include "shell/identity.hpp"
#include "support/cutting_tpm_proxy.hpp"
#include "support/helper_processes.hpp"
#include "support/joined_thread.hpp"
#include "support/swtpm.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kAt = 1'700'000'000;
constexpr std::uint64_t kNow = kAt + 60;

quick::KeepJob job(std::string_view verifier, std::string_view secret = "vault secret") {
  return {secret::SecretString("acct"),
          secret::SecretString("tenant"),
          secret::SecretString(secret),
          secret::SecretString(verifier),
          secret::SecretString("refresh"),
          kAt,
          3600};
}

struct TpmBackend : ::testing::Test {
  static void SetUpTestSuite() { ::setenv("TSS2_LOG", "all+none", 0); }
  void SetUp() override {
    ASSERT_TRUE(tpm.running()) << "swtpm did not start";
    // Plenty of tries for the record's own count; the lockout tests lower it.
    ASSERT_TRUE(tpm.set_lockout(32, 1));
  }

  testing::TempFolder folder{"pelmoran-tpm-backend"};
  testing::SoftwareTpm tpm{folder / "tpm"};
  fs::path data = folder / "data";
  std::shared_ptr<tpm::HelperPlatformKey> key = std::make_shared<tpm::HelperPlatformKey>(
      PELMORAN_TPM_HELPER, tpm.tcti(), data / tpm::kKeyFileName);
  std::shared_ptr<testing::FakeStoreProtector> protector =
      std::make_shared<testing::FakeStoreProtector>();
  std::vector<Task> deferred;
  bool defer = false;
  std::shared_ptr<QuickState> state = [this] {
    auto s = std::make_shared<QuickState>();
    s->store = {data / std::string(kRecordFileName), std::make_shared<testing::FakeHelloProvider>(),
                [this](Task task) {
                  if (defer) {
                    deferred.push_back(std::move(task));
                  } else {
                    task();
                  }
                  return true;
                },
                protector, key};
    s->set_random(std::make_shared<SystemRandom>());
    return s;
  }();
  LinuxQuickBackend backend{state};

  // The stand-in helper under `name`, which tells it how to misbehave.
  fs::path stand_in(const std::string& name) {
    const fs::path link = folder / "stand-ins" / name;
    fs::create_directories(link.parent_path());
    if (!fs::exists(link)) fs::create_symlink(PELMORAN_TPM_STAND_IN, link);
    return link;
  }

  std::optional<quick_store::QuickRecord> stored() {
    auto record = load_record(state->store);
    if (!record) return std::nullopt;
    return *record;
  }
  quick::TakeOutcome take(std::string_view verifier) {
    return backend.take_with_pin("acct", verifier, std::nullopt, kNow,
                                 backend.state().keeper->epoch());
  }
};

TEST_F(TpmBackend, KeepThenTakeWithTheRightPin) {
  EXPECT_TRUE(backend.backend_tpm_usable());
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  ASSERT_TRUE(stored());
  EXPECT_TRUE(key->key_exists());
  auto outcome = take("1234-credential");
  ASSERT_TRUE(std::holds_alternative<quick::TakeOk>(outcome));
  const auto& ok = std::get<quick::TakeOk>(outcome);
  EXPECT_EQ(ok.secret.view(), "vault secret");
  EXPECT_EQ(ok.refresh_token->view(), "refresh");
  EXPECT_EQ(ok.limit_secs, 3600u);
  EXPECT_EQ(stored()->tries, 0u);
}

// A take opens the secret and the token with one helper, which loads the key into the TPM once; a
// wrong PIN goes to the TPM once and counts one try.
TEST_F(TpmBackend, EachTakeIsOneHelperThatLoadsTheKeyOnce) {
  constexpr std::uint32_t kLoad = 0x157;
  constexpr std::uint32_t kRsaDecrypt = 0x159;
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  // The software TPM tests its RSA on first use and has the first decryption sent again.
  ASSERT_TRUE(std::holds_alternative<quick::TakeOk>(take("1234-credential")));
  testing::CuttingTpmProxy proxy(tpm.port(), testing::CuttingTpmProxy::kCutNothing);
  ASSERT_TRUE(proxy.running());
  state->store.platform_key = std::make_shared<tpm::HelperPlatformKey>(
      PELMORAN_TPM_HELPER, proxy.tcti(), data / tpm::kKeyFileName);
  const struct {
    const char* verifier;
    bool opens;
    int decryptions;
    std::uint32_t tries;
  } cases[] = {
      {"1234-credential", true, 2, 0},
      {"0000-credential", false, 1, 1},
      {"0000-credential", false, 1, 2},
      {"1234-credential", true, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verifier);
    const int loads = proxy.commands(kLoad);
    const int decryptions = proxy.commands(kRsaDecrypt);
    auto outcome = take(c.verifier);
    if (c.opens) {
      ASSERT_TRUE(std::holds_alternative<quick::TakeOk>(outcome));
      EXPECT_EQ(std::get<quick::TakeOk>(outcome).secret.view(), "vault secret");
      EXPECT_EQ(std::get<quick::TakeOk>(outcome).refresh_token->view(), "refresh");
    } else {
      EXPECT_TRUE(std::holds_alternative<quick::TakeWrong>(outcome));
    }
    EXPECT_EQ(proxy.commands(kLoad), loads + 1);
    EXPECT_EQ(proxy.commands(kRsaDecrypt), decryptions + c.decryptions);
    EXPECT_EQ(stored()->tries, c.tries);
  }
}

// The secret opens and the token does not: the take answers with the secret alone and resets the
// count, through the helper and in the process alike. A token's RSA part longer than any key makes
// is never sent; sent with the secret's, it would not fit the helper's request.
TEST_F(TpmBackend, ATokenThatDoesNotOpenIsLeftOutOfTheTake) {
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  auto kept = stored();
  ASSERT_TRUE(kept);
  const auto wrap = [](std::size_t rsa_size, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(2 + rsa_size + 12 + 16, fill);
    bytes[0] = static_cast<std::uint8_t>(rsa_size >> 8);
    bytes[1] = static_cast<std::uint8_t>(rsa_size);
    return codec::base64_encode(bytes);
  };
  const struct {
    const char* what;
    std::string token_w;
  } cases[] = {
      {"an RSA part longer than any key makes", wrap(65'000, 0x11)},
      {"an RSA part of 513 bytes", wrap(513, 0x11)},
      {"an RSA part that the key does not open", wrap(256, 0x11)},
      {"the secret's wrap", kept->secret_w},
      {"not base64", "not base64"},
  };
  const std::shared_ptr<PlatformKey> keys[] = {
      key, std::make_shared<tpm::TssPlatformKey>(tpm.tcti(), data / tpm::kKeyFileName)};
  for (const auto& platform_key : keys) {
    state->store.platform_key = platform_key;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (platform_key == key ? " (helper)" : ""));
      auto record = *kept;
      record.token_w = c.token_w;
      record.tries = 2;
      ASSERT_TRUE(save_record(*protector, state->store.record_path, record));
      auto outcome = take("1234-credential");
      ASSERT_TRUE(std::holds_alternative<quick::TakeOk>(outcome));
      EXPECT_EQ(std::get<quick::TakeOk>(outcome).secret.view(), "vault secret");
      EXPECT_FALSE(std::get<quick::TakeOk>(outcome).refresh_token);
      ASSERT_TRUE(stored());
      EXPECT_EQ(stored()->tries, 0u);
      EXPECT_EQ(stored()->token_w, c.token_w);
      EXPECT_TRUE(key->key_exists());
    }
    // Such a secret is gone, as any that no key of ours opens.
    SCOPED_TRACE(platform_key == key ? "the secret's (helper)" : "the secret's");
    auto record = *kept;
    record.secret_w = cases[0].token_w;
    ASSERT_TRUE(save_record(*protector, state->store.record_path, record));
    EXPECT_TRUE(std::holds_alternative<quick::TakeGone>(take("1234-credential")));
    EXPECT_FALSE(stored());
    ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
    kept = stored();
    ASSERT_TRUE(kept);
  }
}

TEST_F(TpmBackend, WrongPinsCountDownToTheFifthThatForgets) {
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  for (const std::uint32_t left : {4u, 3u, 2u, 1u}) {
    const auto outcome = take("0000-credential");
    ASSERT_TRUE(std::holds_alternative<quick::TakeWrong>(outcome));
    EXPECT_EQ(std::get<quick::TakeWrong>(outcome).tries_left, left);
    EXPECT_EQ(stored()->tries, 5 - left);
  }
  const auto fifth = take("0000-credential");
  ASSERT_TRUE(std::holds_alternative<quick::TakeWrong>(fifth));
  EXPECT_EQ(std::get<quick::TakeWrong>(fifth).tries_left, 0u);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(key->key_exists());
  EXPECT_TRUE(std::holds_alternative<quick::TakeGone>(take("1234-credential")));
}

TEST_F(TpmBackend, TheTpmsLockoutIsLockedAndCountsNoTry) {
  // Recovery long enough that each take, a helper process of its own, lands inside the lockout.
  ASSERT_TRUE(tpm.set_lockout(/*max_tries=*/1, /*recovery_secs=*/10));
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  ASSERT_TRUE(std::holds_alternative<quick::TakeWrong>(take("0000-credential")));
  EXPECT_EQ(stored()->tries, 1u);
  // The TPM refuses even the right PIN now; the record keeps its count and stays.
  EXPECT_TRUE(std::holds_alternative<quick::TakeLocked>(take("1234-credential")));
  EXPECT_TRUE(std::holds_alternative<quick::TakeLocked>(take("1234-credential")));
  EXPECT_EQ(stored()->tries, 1u);
  EXPECT_TRUE(key->key_exists());
  // Once the TPM recovers, the right PIN opens and the count is reset.
  EXPECT_TRUE(testing::wait_until(
      [&] { return std::holds_alternative<quick::TakeOk>(take("1234-credential")); }));
  EXPECT_EQ(stored()->tries, 0u);
}

TEST_F(TpmBackend, ADeadTpmConnectionIsNotNowAndCountsNoTry) {
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  tpm.stop();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(std::holds_alternative<quick::TakeLocked>(take("1234-credential")));
  }
  EXPECT_EQ(stored()->tries, 0u);
  EXPECT_TRUE(key->key_exists());
  ASSERT_TRUE(tpm.restart());
  EXPECT_TRUE(std::holds_alternative<quick::TakeOk>(take("1234-credential")));
}

// A helper that dies, hangs or answers garbage: the TPM counts as not reached, the page hears "not
// now" and no try is counted; the helper is gone each time.
TEST_F(TpmBackend, AHelperThatDoesNotAnswerIsNotNowAndCountsNoTry) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  const auto not_now = [&](const std::string& what) {
    EXPECT_TRUE(std::holds_alternative<quick::TakeLocked>(take("1234-credential"))) << what;
    ASSERT_TRUE(stored()) << what;
    EXPECT_EQ(stored()->tries, 0u) << what;
    EXPECT_TRUE(testing::helpers_of(::getpid()).empty()) << what;
  };
  const auto helper_at = [&](const fs::path& helper, tpm::HelperTimeouts timeouts = {}) {
    return std::make_shared<tpm::HelperPlatformKey>(helper, tpm.tcti(), data / tpm::kKeyFileName,
                                                    false, timeouts);
  };

  // A TPM that does not answer holds the helper past its time.
  tpm.pause();
  state->store.platform_key = helper_at(PELMORAN_TPM_HELPER, {1s, 1s});
  not_now("hung");
  // Killed while it waits for the TPM.
  state->store.platform_key = key;
  std::thread killer([] {
    std::vector<pid_t> running;
    if (testing::wait_until([&] {
          running = testing::helpers_of(::getpid());
          return !running.empty();
        })) {
      ::kill(running[0], SIGKILL);
    }
  });
  not_now("killed");
  killer.join();
  tpm.resume();

  for (const char* name : {"garbage", "silent", "opened-then-crash"}) {
    state->store.platform_key = helper_at(stand_in(name));
    not_now(name);
  }
  state->store.platform_key = key;
  EXPECT_TRUE(std::holds_alternative<quick::TakeOk>(take("1234-credential")));
}

// The decryption was sent and then the connection failed: the TPM may have judged the PIN and
// counted it, so the record counts the try too; the page hears "not now".
TEST_F(TpmBackend, ATransportFailureAfterTheDecryptionWasSentCountsATry) {
  constexpr std::uint32_t kRsaDecrypt = 0x159;
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  testing::CuttingTpmProxy proxy(tpm.port(), kRsaDecrypt);
  ASSERT_TRUE(proxy.running());
  state->store.platform_key = std::make_shared<tpm::HelperPlatformKey>(
      PELMORAN_TPM_HELPER, proxy.tcti(), data / tpm::kKeyFileName);
  EXPECT_TRUE(std::holds_alternative<quick::TakeLocked>(take("1234-credential")));
  EXPECT_EQ(proxy.cuts(), 1);
  EXPECT_EQ(stored()->tries, 1u);
  // swtpm has no resource manager to flush what the cut connection had loaded, as the kernel's
  // does when a connection closes: a restart does.
  ASSERT_TRUE(tpm.restart());
  state->store.platform_key = key;
  EXPECT_TRUE(std::holds_alternative<quick::TakeOk>(take("1234-credential")));
  EXPECT_EQ(stored()->tries, 0u);
}

// Once the helper said that the decryption went to the TPM, whatever becomes of its answer (a
// stall to the deadline, a crash, garbage, more than one reply) counts the try, each time: the
// TPM may have judged the PIN.
TEST_F(TpmBackend, AnyFailureAfterTheDecryptionWentOutCountsATry) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  std::uint32_t tries = 0;
  const auto counted = [&](const std::string& what) {
    EXPECT_TRUE(std::holds_alternative<quick::TakeLocked>(take("1234-credential"))) << what;
    ASSERT_TRUE(stored()) << what;
    EXPECT_EQ(stored()->tries, ++tries) << what;
    EXPECT_TRUE(testing::helpers_of(::getpid()).empty()) << what;
  };
  // Four stand-ins to a record, each counted in turn: a fifth try would forget it.
  for (const char* name :
       {"sent-then-hang", "sent-then-crash", "sent-then-garbage", "sent-then-opened-and-more",
        "sent-then-opened-fewer", "sent-then-opened-more", "sent-then-wrong-with-all",
        "sent-then-opened-and-a-byte", "sent-then-never-asked"}) {
    if (tries == quick::kMaxTries) {
      state->store.platform_key = key;
      ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
      tries = 0;
    }
    state->store.platform_key = std::make_shared<tpm::HelperPlatformKey>(
        stand_in(name), tpm.tcti(), data / tpm::kKeyFileName, false, tpm::HelperTimeouts{2s, 2s});
    counted(name);
  }
  // A relay that passes the decryption to the TPM and never answers, on a record kept anew.
  state->store.platform_key = key;
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  tries = 0;
  constexpr std::uint32_t kRsaDecrypt = 0x159;
  testing::CuttingTpmProxy proxy(tpm.port(), kRsaDecrypt, testing::CuttingTpmProxy::After::kHold);
  ASSERT_TRUE(proxy.running());
  for (int i = 1; i <= 2; ++i) {
    state->store.platform_key = std::make_shared<tpm::HelperPlatformKey>(
        PELMORAN_TPM_HELPER, proxy.tcti(), data / tpm::kKeyFileName, false,
        tpm::HelperTimeouts{10s, 10s});
    counted("stalled relay");
    EXPECT_EQ(proxy.cuts(), i);
    // What the stalled connection loaded stays in swtpm (no resource manager) until it restarts.
    ASSERT_TRUE(tpm.restart());
  }
  state->store.platform_key = key;
  EXPECT_TRUE(std::holds_alternative<quick::TakeOk>(take("1234-credential")));
  EXPECT_EQ(stored()->tries, 0u);
}

TEST_F(TpmBackend, ForgetDeletesRecordAndKey) {
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  backend.backend_forget(backend.state().keeper->hold(), "another account");
  EXPECT_TRUE(stored());
  backend.backend_forget(backend.state().keeper->hold(), "acct");
  EXPECT_FALSE(stored());
  EXPECT_FALSE(fs::exists(state->store.record_path));
  EXPECT_FALSE(key->key_exists());
}

// The first keep, stale once the second began, writes no key at all: not one that it deletes
// again, which a keep of another app (or a helper that outlived its app) could meet.
TEST_F(TpmBackend, TwoKeepsLeaveOnlyTheSecond) {
  defer = true;
  ASSERT_TRUE(
      backend.start_keep(backend.state().keeper->hold(), job("first-credential", "first secret")));
  ASSERT_EQ(deferred.size(), 1u);
  Task first = std::move(deferred[0]);
  deferred.clear();
  fs::create_directories(data);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, data.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  // The second keep comes while the TPM makes the first one's key.
  tpm.pause();
  testing::JoinedThread keeping(std::move(first), [&] { tpm.resume(); });
  EXPECT_TRUE(testing::wait_until([] { return testing::helpers_of(::getpid()).size() == 1; }));
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(),
                                 job("second-credential", "second secret")));
  tpm.resume();
  keeping.join();
  alignas(inotify_event) char events[4096];
  std::vector<std::string> written;
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0) written.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_TRUE(written.empty()) << written[0];
  ASSERT_EQ(deferred.size(), 1u);
  deferred[0]();
  auto outcome = take("second-credential");
  ASSERT_TRUE(std::holds_alternative<quick::TakeOk>(outcome));
  EXPECT_EQ(std::get<quick::TakeOk>(outcome).secret.view(), "second secret");
  EXPECT_TRUE(std::holds_alternative<quick::TakeWrong>(take("first-credential")));
}

TEST_F(TpmBackend, APageKeepLastsAcrossARestart) {
  std::uint64_t now = kAt;
  const quick::QuickContext context{*state->keeper, [&] { return now; }, &backend, std::nullopt};
  const auto ask = [&](std::string_view body) {
    const auto reply = quick::handle_quick_request(context, body);
    return std::string(quick::write_reply(reply).view());
  };
  // The first question only starts a look at the TPM; the answer comes with the next.
  EXPECT_EQ(ask(R"({"op":"about"})"), R"({"hello":false,"lasts":"running"})");
  EXPECT_EQ(ask(R"({"op":"about"})"), R"({"hello":false,"lasts":"restart"})");
  EXPECT_EQ(ask(R"({"op":"keep","accountId":"acct","secret":"s3cret","verifier":"v-1234",)"
                R"("restart":true,"tenantId":"t","refreshToken":"rt","limitSecs":600})"),
            R"({"lasts":"restart"})");
  // The app restarts: the kept entry is gone, the record answers.
  quick::clear_kept_entry(state->keeper->entry());
  now = kAt + 30;
  EXPECT_EQ(ask(R"({"op":"peek"})"), R"({"accountId":"acct","tenantId":"t"})");
  EXPECT_EQ(ask(R"({"op":"take","accountId":"acct","verifier":"v-0000"})"),
            R"({"triesLeft":4,"wrong":true})");
  EXPECT_EQ(ask(R"({"op":"take","accountId":"acct","verifier":"v-1234"})"),
            R"({"keptAt":1700000000,"refreshToken":"rt","secret":"s3cret"})");
  EXPECT_EQ(stored()->tries, 0u);
  // Forgetting the account takes the record and the key with it.
  EXPECT_EQ(ask(R"({"op":"forget","accountId":"acct"})"), "{}");
  EXPECT_FALSE(stored());
  EXPECT_FALSE(key->key_exists());
}

TEST_F(TpmBackend, TheCleanUpRunDeletesRecordAndKey) {
  const fs::path xdg = folder / "xdg";
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  ::setenv(tpm::kTctiVariable, tpm.tcti().c_str(), 1);
  // The clean-up run reaches no keyring here: the files go all the same.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const auto app_data = folders::local_data_folder();
  ASSERT_EQ(app_data, xdg / shell::kIdentifier);

  auto app_key = std::make_shared<tpm::HelperPlatformKey>(PELMORAN_TPM_HELPER, tpm.tcti(),
                                                          *app_data / tpm::kKeyFileName);
  state->store.record_path = *app_data / std::string(kRecordFileName);
  state->store.platform_key = app_key;
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  ASSERT_TRUE(fs::exists(state->store.record_path));
  ASSERT_TRUE(app_key->key_exists());
  std::ofstream(temp_sibling(state->store.record_path)) << "left over";

  forget_pin::run();

  EXPECT_FALSE(fs::exists(state->store.record_path));
  EXPECT_FALSE(fs::exists(temp_sibling(state->store.record_path)));
  EXPECT_FALSE(app_key->key_exists());
  ::unsetenv(tpm::kTctiVariable);

  // The service it went through is the app's one: one backend, one kept entry.
  auto& quick = services::quick_unlock();
  ASSERT_TRUE(quick.backend_ready());
  const auto context = quick.quick_context();
  EXPECT_EQ(context.backend, quick.backend());
  EXPECT_EQ(&context.keeper, &quick.keeper());
  ASSERT_TRUE(quick::write_kept_entry(
      context.keeper.entry(),
      {secret::SecretString("a"), secret::SecretString("s"), secret::SecretString("v"), 0, 1, 1}));
  quick.clear_kept_entry();
  EXPECT_FALSE(quick::read_kept_entry(context.keeper.entry()));
  // Built once: a later call with another folder changes nothing.
  quick.init_backend(folder / "elsewhere", /*joined_tasks=*/false);
  EXPECT_EQ(quick.backend(), context.backend);
  EXPECT_EQ(static_cast<LinuxQuickBackend*>(quick.backend())->state().store.record_path,
            *app_data / std::string(kRecordFileName));
}

// The page's requests as the endpoint serves them: "hello" at once, every other op on a thread
// of its own, its reply completed when the test, as the main thread, runs what was posted.
class Page {
 public:
  explicit Page(LinuxQuickBackend& backend) : backend_(backend) {}
  ~Page() {
    // Every thread has posted its reply once its request is answered; none is left running.
    (void)pump_until([&] { return unanswered() == 0; }, std::chrono::seconds(120));
  }

  using Answer = std::shared_ptr<std::optional<std::string>>;

  Answer send(std::string_view body) {
    auto answer = std::make_shared<std::optional<std::string>>();
    const auto target = quick::EndpointTarget::for_origin(kOrigin);
    auto outcome = quick::serve_desktop_endpoint(
        target,
        {target.endpoint_url, "POST", kOrigin,
         secret::SecretBytes(
             std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))},
        prox_, [this] { return context(); });
    if (auto* deferred = std::get_if<quick::Deferral>(&outcome)) {
      quick::run_on_lane(path_, deferred->lane, std::make_unique<Recorded>(answer),
                         std::move(deferred->body));
    } else {
      *answer = std::string(std::get<quick::EndpointReply>(outcome).body.view());
    }
    answers_.push_back(answer);
    return answer;
  }

  // Runs the posted completions on this thread until `done` holds or `limit` has passed.
  template <class Done>
  bool pump_until(Done done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return false;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
    return true;
  }

 private:
  static constexpr std::string_view kOrigin = "https://vault.example";

  class Recorded final : public quick::HeldRequest {
   public:
    explicit Recorded(Answer answer) : answer_(std::move(answer)) {}
    bool set_response(const quick::BridgeResponse& response) override {
      *answer_ = std::string(response.body.begin(), response.body.end());
      return true;
    }
    void send_to_blank() override {}
    void complete() override {}

   private:
    Answer answer_;
  };

  quick::QuickContext context() {
    return quick::QuickContext{*backend_.state().keeper, [] { return kNow; }, &backend_,
                               std::nullopt};
  }
  std::size_t unanswered() const {
    return std::ranges::count_if(answers_, [](const Answer& a) { return !a->has_value(); });
  }

  LinuxQuickBackend& backend_;
  quick::ProxNotStarted prox_;
  quick::PendingRequests pending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
  std::vector<Answer> answers_;
  const quick::DeferredPath path_{pending_,
                                  [this](std::function<void()> work) {
                                    std::lock_guard lock(mutex_);
                                    posted_.push_back(std::move(work));
                                    changed_.notify_all();
                                    return true;
                                  },
                                  [](std::string_view name, std::move_only_function<void()> body) {
                                    auto started = thread::start({name}, std::move(body));
                                    if (started) started->detach();
                                    return started.has_value();
                                  },
                                  [this] { return context(); }};
};

// A take after a restart waits for a TPM that does not answer; the page's other requests are
// answered meanwhile, and the take answers as usual once the TPM does.
TEST_F(TpmBackend, ATakeThatWaitsForTheTpmHoldsUpNoOtherRequest) {
  ASSERT_TRUE(backend.backend_tpm_usable());
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(), job("1234-credential")));
  Page page(backend);
  tpm.pause();
  const auto take = page.send(R"({"op":"take","accountId":"acct","verifier":"1234-credential"})");
  // The take's helper has started and waits on the TPM.
  ASSERT_TRUE(testing::wait_until([] { return !testing::helpers_of(::getpid()).empty(); }));
  const auto started = std::chrono::steady_clock::now();
  const auto hello = page.send(R"({"op":"hello"})");
  const auto peek = page.send(R"({"op":"peek"})");
  const auto about = page.send(R"({"op":"about"})");
  EXPECT_TRUE(page.pump_until([&] { return peek->has_value() && about->has_value(); },
                              std::chrono::seconds(30)));
  std::cout << "hello, peek and about answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms while the take waited\n";
  EXPECT_FALSE(take->has_value()) << "answered while the TPM was stopped";
  EXPECT_EQ(*hello, R"({"app":"PelmoranDesktop","v":1})");
  EXPECT_EQ(*peek, R"({"accountId":"acct","tenantId":"tenant"})");
  EXPECT_EQ(*about, R"({"hello":false,"lasts":"restart"})");

  tpm.resume();
  EXPECT_TRUE(page.pump_until([&] { return take->has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(take->value_or(""), R"({"keptAt":1700000000,"refreshToken":"refresh",)"
                                R"("secret":"vault secret"})");
  EXPECT_EQ(stored()->tries, 0u);
}

// A keep meets a TPM that was never looked at and is stopped now: it answers from what is known
// (nothing lasts yet) and leaves the look to a thread of its own, so that a forget sent after it is
// answered at once, and a take sent after the forget gets no secret.
TEST_F(TpmBackend, AStoppedTpmHoldsUpNoRequestOfTheInOrderLane) {
  defer = true;  // the look waits here until the TPM is running again
  Page page(backend);
  tpm.pause();
  const auto keep =
      page.send(R"({"op":"keep","accountId":"acct","secret":"S","verifier":"1234-credential",)"
                R"("tenantId":"tenant","refreshToken":"refresh","restart":true})");
  const auto sent = std::chrono::steady_clock::now();
  const auto forget = page.send(R"({"op":"forget","accountId":"acct"})");
  EXPECT_TRUE(page.pump_until([&] { return forget->has_value(); }, std::chrono::seconds(10)))
      << "the forget waited for the TPM";
  std::cout << "forget answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - sent)
                   .count()
            << " ms after it was sent, the TPM stopped\n";
  EXPECT_EQ(keep->value_or(""), R"({"lasts":"running"})");
  EXPECT_EQ(forget->value_or(""), "{}");
  // The look runs now, on a thread of its own, and waits for the stopped TPM meanwhile.
  ASSERT_EQ(deferred.size(), 1u) << "the look, handed to a thread of its own";
  testing::JoinedThread look(std::move(deferred.front()), [&] { tpm.resume(); });
  deferred.clear();
  ASSERT_TRUE(testing::wait_until([] { return !testing::helpers_of(::getpid()).empty(); }));
  const auto take = page.send(R"({"op":"take","accountId":"acct","verifier":"1234-credential"})");
  const auto token = page.send(R"({"op":"token","accountId":"acct","refreshToken":"r2"})");
  EXPECT_TRUE(page.pump_until([&] { return take->has_value() && token->has_value(); },
                              std::chrono::seconds(10)));
  EXPECT_EQ(take->value_or(""), R"({"gone":true})");
  tpm.resume();
  look.join();
  EXPECT_TRUE(backend.backend_tpm_usable_now());
  EXPECT_FALSE(stored());
}

// The start-up look met a stopped TPM and ran out of time: quick unlock is not given up for the
// run. "about" answers at once meanwhile, and offers "restart" again once the TPM answers.
TEST_F(TpmBackend, AStartUpLookThatMetAStoppedTpmIsMadeAgain) {
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  auto short_key = std::make_shared<tpm::HelperPlatformKey>(
      PELMORAN_TPM_HELPER, tpm.tcti(), data / tpm::kKeyFileName, false,
      tpm::HelperTimeouts{std::chrono::seconds(2), std::chrono::seconds(2)});
  auto looking = std::make_shared<QuickState>();
  looking->store = {data / std::string(kRecordFileName),
                    std::make_shared<testing::FakeHelloProvider>(),
                    [&](Task task) {
                      std::lock_guard lock(threads_mutex);
                      threads.emplace_back(std::move(task));
                      return true;
                    },
                    protector, short_key};
  looking->set_random(std::make_shared<SystemRandom>());
  looking->tpm.set_retry_after_ms(0);
  LinuxQuickBackend app{looking};
  const auto about = [&] {
    const quick::QuickContext context{*looking->keeper, [] { return kNow; }, &app, std::nullopt};
    return std::string(
        quick::write_reply(quick::handle_quick_request(context, R"({"op":"about"})")).view());
  };

  tpm.pause();
  // The start-up look: on a thread of its own.
  EXPECT_EQ(about(), R"({"hello":false,"lasts":"running"})");
  EXPECT_TRUE(testing::wait_until([] { return !testing::helpers_of(::getpid()).empty(); }))
      << "the look is under way after about has answered";
  EXPECT_EQ(about(), R"({"hello":false,"lasts":"running"})");
  // It runs out of time: not usable for now.
  EXPECT_FALSE(app.backend_tpm_usable());

  tpm.resume();
  EXPECT_TRUE(
      testing::wait_until([&] { return about() == R"({"hello":false,"lasts":"restart"})"; }));
  std::lock_guard lock(threads_mutex);
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace pelmoran::store
