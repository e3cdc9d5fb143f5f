#include "ext_bridge/ext_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_client.hpp"
#include "codec/codec.hpp"
#include "diag/diag.hpp"
#include "ext_bridge/ext_upkeep.hpp"
#include "ext_unlock/bridge_test_fixture.hpp"
#include "fakes/fake_clock.hpp"
#include "json/reader.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::ext_host {
namespace {

using namespace std::chrono_literals;
using testing::connect_raw;
using testing::read_to_end;
using testing::round_trip;
using testing::send_text;

// A bound, not a pause: it returns once `condition` holds. Generous, since a loaded machine takes
// seconds to start the lock holders (flock(1), python3) and get them scheduled.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

using testing::SteppedClock;

class ExtServerTest : public ext_unlock::BridgeTest {
 protected:
  ExtServerTest() {
    config_.socket_path = (runtime_ / "pelmoran-desktop-ext-1000").string();
    config_.peers = *rules_for_own_peer(/*same_session=*/true);
  }
  ~ExtServerTest() override { stop(); }

  void start() {
    server_ = ExtPipeServer::listen(config_, state_, clock_);
    ASSERT_NE(server_, nullptr);
    serving_ = std::thread([this] { server_->serve(); });
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    serving_.join();
    server_.reset();
  }
  std::string ask(std::string_view line) { return round_trip(config_.socket_path, line); }

  // An approval whose slot has two seconds left by the system's clock: nobody asks, and its key
  // is gone no sooner than its minute's end, and soon after it. The timer wakes at the end; the
  // margin is only for a loaded machine's scheduler.
  void expect_closed_at_the_end_of_its_minute() {
    constexpr std::int64_t kSchedulingMargin = 5'000;
    const std::int64_t opened = clock_->monotonic_ms() - ext_unlock::kSlotLifetimeMs + 2'000;
    approve_at(opened);
    // Asked as of the opening, the slot stays open until something else closes it.
    ASSERT_TRUE(state_->ext_unlock_status(opened).open);
    while (state_->ext_unlock_status(opened).open &&
           clock_->monotonic_ms() < opened + ext_unlock::kSlotLifetimeMs + kSchedulingMargin) {
      std::this_thread::sleep_for(5ms);
    }
    const std::int64_t seen = clock_->monotonic_ms();
    EXPECT_FALSE(state_->ext_unlock_status(opened).open) << "still open well after its end";
    EXPECT_GE(seen, opened + ext_unlock::kSlotLifetimeMs) << "closed before its end";
  }

  testing::TempFolder runtime_;
  ExtServerConfig config_;
  std::shared_ptr<const Clock> clock_ = std::make_shared<const SystemClock>();
  std::unique_ptr<ExtPipeServer> server_;
  std::thread serving_;
};

TEST_F(ExtServerTest, AnswersEachOpOnceAndCloses) {
  start();
  struct stat info {};
  ASSERT_EQ(::stat(config_.socket_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(ask("{\"op\":\"state\",\"id\":7}\n"),
            "{\"gen\":0,\"id\":7,\"near\":false,\"open\":false,\"ready\":false}\n");
  // Nothing after the first line feed is read; a line that does not decode has a null id.
  EXPECT_EQ(ask("[\"x\",\"state\"]\n{\"op\":\"wait\"}\n"),
            "{\"gen\":0,\"id\":\"x\",\"near\":false,\"open\":false,\"ready\":false}\n");
  EXPECT_EQ(ask("{\"op\":\"state\"} x\n"), "{\"error\":\"bad\",\"id\":null}\n");
  EXPECT_EQ(ask("{\"op\":\"wrap\",\"id\":1,\"k\":\"AAAA\"}\n"), "{\"error\":\"off\",\"id\":1}\n");
  // A client that closes before its line feed sent what it sent.
  {
    auto fd = connect_raw(config_.socket_path);
    ASSERT_TRUE(send_text(fd.get(), "{\"op\":\"state\",\"id\":2}"));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(fd.get()),
              "{\"gen\":0,\"id\":2,\"near\":false,\"open\":false,\"ready\":false}\n");
  }
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }));
}

TEST_F(ExtServerTest, WrapsAndUnwrapsThroughAnApproval) {
  start();
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  const std::string k = codec::base64url_encode(key);
  state_->enroll_ext_keypair(secret_);
  state_->set_ext_enabled(true);
  const auto wrapped = json::read(ask("{\"id\":1,\"k\":\"" + k + "\",\"op\":\"wrap\"}\n"));
  ASSERT_TRUE(wrapped && wrapped->contains("w")) << ask("{\"op\":\"state\"}\n");
  const std::string w = (*wrapped)["w"].get<std::string>();
  const std::string unwrap = "{\"id\":2,\"op\":\"unwrap\",\"w\":\"" + w + "\"}\n";

  EXPECT_EQ(ask(unwrap), "{\"error\":\"closed\",\"id\":2}\n");
  // A wait returns as soon as the phone's approval advances the generation.
  auto waited = std::async(std::launch::async,
                           [&] { return ask("{\"id\":3,\"op\":\"wait\",\"since\":0}\n"); });
  std::this_thread::sleep_for(200ms);
  approve_at(clock_->monotonic_ms());
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), "{\"gen\":1,\"id\":3,\"open\":true}\n");

  EXPECT_EQ(ask(unwrap), "{\"id\":2,\"k\":\"" + k + "\"}\n");
  EXPECT_EQ(ask(unwrap), "{\"error\":\"used\",\"id\":2}\n");
}

TEST_F(ExtServerTest, ClientsThatAreNotOurHostGetNoReply) {
  struct Case {
    const char* what;
    void (*spoil)(PeerRules&);
  };
  const Case cases[] = {
      {"another uid", [](PeerRules& r) { r.uid += 1; }},
      {"another executable",
       [](PeerRules& r) {
         r.executable.file.inode += 1;
         r.executable.path += ".other";
       }},
      {"another login session", [](PeerRules& r) { r.session = r.session.value() + "1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(config_.peers);
    start();
    EXPECT_EQ(ask("{\"op\":\"state\"}\n"), "");
    EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }));
    stop();
    config_.peers = *rules_for_own_peer(true);
  }
}

TEST_F(ExtServerTest, SilentClientGetsBadAfterTheDeadline) {
  config_.read_timeout = 300ms;
  start();
  auto fd = connect_raw(config_.socket_path);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd.get()), "{\"error\":\"bad\",\"id\":null}\n");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }));
}

TEST_F(ExtServerTest, ThirtyThirdClientIsClosedUnansweredUntilASlotFrees) {
  config_.read_timeout = 30s;
  start();
  std::vector<io::Fd> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(connect_raw(config_.socket_path));
  ASSERT_TRUE(eventually([&] { return server_->connections() == 32; }));
  // Closed unanswered: the close may even beat the client's request, which then cannot be sent.
  const auto refused = ask("{\"op\":\"state\"}\n");
  EXPECT_TRUE(refused.empty() || refused == "<no connection>") << refused;
  // One of the 32 ends its line: its reply frees a slot for the next client.
  ::shutdown(silent[0].get(), SHUT_WR);
  EXPECT_EQ(read_to_end(silent[0].get()), "{\"error\":\"bad\",\"id\":null}\n");
  ASSERT_TRUE(eventually([&] { return server_->connections() == 31; }));
  EXPECT_EQ(ask("{\"op\":\"state\",\"id\":1}\n"),
            "{\"gen\":0,\"id\":1,\"near\":false,\"open\":false,\"ready\":false}\n");
  silent.clear();
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }));
}

TEST_F(ExtServerTest, LeftoverSocketIsReplacedButALiveOneIsLeftAlone) {
  {
    // What an instance that died leaves: a socket file that nobody serves.
    io::Fd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, config_.socket_path.c_str());
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  start();
  EXPECT_NE(ask("{\"op\":\"state\"}\n"), "");

  auto state = ext_unlock::ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_),
                                                 std::nullopt, random_);
  EXPECT_EQ(ExtPipeServer::listen(config_, state, clock_), nullptr);
  EXPECT_NE(ask("{\"op\":\"state\"}\n"), "") << "the live instance still serves";
}

// A clean exit takes the socket and the lock file away while it holds the lock; the next instance
// makes its own, and the first instance's later end leaves them alone.
TEST_F(ExtServerTest, AReleasedSocketLeavesNothingForTheNextInstance) {
  const std::string lock_path = config_.socket_path + ".lock";
  start();
  EXPECT_NE(ask("{\"op\":\"state\"}\n"), "");
  server_->release();
  EXPECT_FALSE(std::filesystem::exists(config_.socket_path));
  EXPECT_FALSE(std::filesystem::exists(lock_path));

  auto next = ExtPipeServer::listen(config_, state_, clock_);
  ASSERT_NE(next, nullptr);
  stop();
  server_ = std::move(next);
  serving_ = std::thread([this] { server_->serve(); });
  EXPECT_NE(ask("{\"op\":\"state\"}\n"), "") << "the next instance's socket is still there";
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  stop();
  EXPECT_FALSE(std::filesystem::exists(config_.socket_path));
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

// An instance that opened the lock file just before its holder removed it and left must not take
// that file's lock for the instance lock: a third would then make a new file and serve too.
TEST_F(ExtServerTest, ALockFileRemovedAsItWasOpenedIsNoLock) {
  auto first = ExtPipeServer::listen(config_, state_, clock_);
  ASSERT_NE(first, nullptr);
  ExtServerConfig racing = config_;
  racing.before_lock_taken = [&first] { first.reset(); };
  server_ = ExtPipeServer::listen(racing, state_, clock_);
  ASSERT_NE(server_, nullptr);
  serving_ = std::thread([this] { server_->serve(); });
  EXPECT_EQ(ExtPipeServer::listen_or_why(config_, state_, clock_).error(),
            ListenFailure::kLockHeld);
  EXPECT_NE(ask("{\"op\":\"state\"}\n"), "");
}

TEST_F(ExtServerTest, RefusesARuntimeFolderThatIsNotTheUsersAlone) {
  struct Case {
    const char* what;
    int (*spoil)(const char* folder);
  };
  const Case cases[] = {
      {"others can write", [](const char* f) { return ::chmod(f, 0777); }},
      {"its group can write", [](const char* f) { return ::chmod(f, 0770); }},
      {"another user owns it", [](const char* f) { return ::chown(f, ::geteuid() + 1, -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder runtime;
    config_.socket_path = (runtime / "pelmoran-desktop-ext-1000").string();
    if (c.spoil(runtime.path().c_str()) != 0) {
      ASSERT_EQ(errno, EPERM);
      std::cout << "[ SKIPPED  ] " << c.what << ": only root may give a folder away\n";
      continue;
    }
    EXPECT_EQ(ExtPipeServer::listen(config_, state_, clock_), nullptr);
    EXPECT_FALSE(std::filesystem::exists(config_.socket_path));
    // Refused for good: no waiting as for a held lock.
    EXPECT_EQ(ExtPipeServer::listen_when_free(config_, state_, clock_), nullptr);
  }
}

// The descriptor this process listens on at `path`, or -1.
int listening_descriptor(const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_un address{};
    socklen_t size = sizeof address;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sun_family == AF_UNIX && path == address.sun_path &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

TEST_F(ExtServerTest, GivesUpAfterTenFailedAcceptsInARowAndTheSlotStillCloses) {
  const auto upkeep = ExtUpkeep::start(state_, clock_);
  config_.accept_pause = 20ms;
  start();
  EXPECT_NE(ask("{\"op\":\"state\"}\n"), "");
  // The listening descriptor turns into one that is always readable and never accepts.
  const int listener = listening_descriptor(config_.socket_path);
  ASSERT_GE(listener, 0);
  const io::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(::dup2(null.get(), listener), listener);
  // A client wakes the wait that began on the socket; every look after it finds the descriptor
  // replaced.
  const auto knock = connect_raw(config_.socket_path);
  auto ended = std::async(std::launch::async, [this] { serving_.join(); });
  const bool gave_up = ended.wait_for(10s) == std::future_status::ready;
  if (!gave_up) server_->stop();
  ended.wait();
  EXPECT_TRUE(gave_up);
  // A pause after every failure, the tenth included: it ends about ten pauses after the first.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 10 * config_.accept_pause);
  server_.reset();
  expect_closed_at_the_end_of_its_minute();
}

// Holds the socket's lock from a process of its own, as a stray instance or another program would.
class LockHolder {
 public:
  explicit LockHolder(const std::string& lock_path, bool shared = false)
      : LockHolder({"flock", shared ? "-s" : "-x", "-o", lock_path, "sleep", "60"}) {}
  // Whatever `argv` runs, in a group of its own.
  explicit LockHolder(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A group of its own: flock runs sleep as its child, which must end with it, or it keeps the
    // test's output open for a minute.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    if (::posix_spawnp(&pid_, argv[0], nullptr, &attributes, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    ::posix_spawnattr_destroy(&attributes);
  }
  ~LockHolder() { release(); }
  pid_t pid() const { return pid_; }
  // Waits for the process started to end by itself, however long a loaded machine takes to run
  // it; true when it exited with 0. Whatever it left running in its group is still released.
  bool exited_cleanly() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return false;
    reaped_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  void release() {
    if (pid_ <= 0) return;
    // The group outlives its leader while any member runs, so its id is not reused meanwhile.
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

std::mutex g_reports_mutex;
std::vector<std::string> g_reports;

void keep_report(std::string_view context, std::string_view error) {
  std::lock_guard lock(g_reports_mutex);
  g_reports.push_back(std::string(context) + ": " + std::string(error));
}

std::vector<std::string> reports() {
  std::lock_guard lock(g_reports_mutex);
  return g_reports;
}

// Reports kept from here on, none from before (a repeated run's included).
void keep_reports() {
  {
    std::lock_guard lock(g_reports_mutex);
    g_reports.clear();
  }
  diag::set_extra_sink(keep_report);
}

// listen_when_free on a thread of its own. A test that ends before it returns (a failed wait)
// stops it, rather than wait out its retry with the test's end.
class Listening {
 public:
  Listening(const ExtServerConfig& config, std::shared_ptr<ext_unlock::ExtUnlockState> state,
            std::shared_ptr<const Clock> clock)
      : future_(std::async(std::launch::async, [config, state, clock, stop = stop_.get_token()] {
          return ExtPipeServer::listen_when_free(config, state, clock, stop);
        })) {}
  ~Listening() { stop_.request_stop(); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  bool done_within(std::chrono::milliseconds wait) {
    return future_.wait_for(wait) == std::future_status::ready;
  }
  std::unique_ptr<ExtPipeServer> get() { return future_.get(); }
  void stop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  std::future<std::unique_ptr<ExtPipeServer>> future_;
};

TEST_F(ExtServerTest, AHeldLockIsReportedOnceAndServedWhenFreed) {
  const std::string lock_path = config_.socket_path + ".lock";
  EXPECT_EQ(instance_lock_holder(config_.socket_path), std::nullopt);
  LockHolder holder(lock_path);
  ASSERT_GT(holder.pid(), 0);
  const std::string named = "process " + std::to_string(holder.pid()) + " (flock)";
  ASSERT_TRUE(eventually([&] { return instance_lock_holder(config_.socket_path) == named; }))
      << instance_lock_holder(config_.socket_path).value_or("free");

  keep_reports();
  config_.lock_retry = 50ms;
  Listening listening(config_, state_, clock_);
  ASSERT_TRUE(eventually([] { return !reports().empty(); }));
  std::this_thread::sleep_for(300ms);  // several more tries
  EXPECT_EQ(reports(),
            std::vector<std::string>{"extension bridge: " + lock_path + " is held by " + named +
                                     "; the browser extension is not served until it "
                                     "is free"});
  EXPECT_FALSE(std::filesystem::exists(config_.socket_path));

  holder.release();
  ASSERT_TRUE(listening.done_within(30s));
  server_ = listening.get();
  diag::set_extra_sink(nullptr);
  ASSERT_NE(server_, nullptr);
  serving_ = std::thread([this] { server_->serve(); });
  EXPECT_EQ(ask("{\"op\":\"state\",\"id\":1}\n"),
            "{\"gen\":0,\"id\":1,\"near\":false,\"open\":false,\"ready\":false}\n");
  EXPECT_EQ(reports().size(), 1u);

  // The lock table names the process that took the lock; once that one has forked and ended, its
  // child holds the lock under a PID that the table does not show, and may be reused.
  LockHolder forked({"python3", "-c",
                     "import fcntl, os, sys, time\n"
                     "f = open(sys.argv[1], 'a')\n"
                     "fcntl.flock(f, fcntl.LOCK_EX)\n"
                     "if os.fork(): os._exit(0)\n"
                     "time.sleep(60)\n",
                     config_.socket_path + "3.lock"});
  // The lock is taken before the fork, and the parent's end leaves it to the child alone: no
  // window of time to guess, which an interpreter's start on a loaded machine can outlast.
  ASSERT_TRUE(forked.exited_cleanly());
  EXPECT_EQ(instance_lock_holder(config_.socket_path + "3"), "another process");

  // A shared lock keeps the socket from another instance all the same.
  LockHolder shared(config_.socket_path + "2.lock", /*shared=*/true);
  const std::string named_shared = "process " + std::to_string(shared.pid()) + " (flock)";
  EXPECT_TRUE(
      eventually([&] { return instance_lock_holder(config_.socket_path + "2") == named_shared; }));
}

// The old instance goes between the failed listen and the look at who holds the lock: its lock is
// freed at once, or a moment later, when a child that shares its descriptor ends after it (as
// flock(1)'s child does, whose descriptor is closed only once it runs). Either way the lock is
// taken without a wait for the next retry, and nothing is reported: nobody holds it for good.
TEST_F(ExtServerTest, ALockFreedAsItsHolderLeavesIsTakenWithoutWaitingForTheRetry) {
  const struct {
    const char* name;
    std::vector<std::string> holder;
  } cases[] = {
      {"freed with its holder", {"flock", "-x", "-o", "LOCK", "sleep", "60"}},
      {"kept a moment by a child of its holder",
       {"python3", "-c",
        "import fcntl, os, sys, time\n"
        "f = open(sys.argv[1], 'a')\n"
        "fcntl.flock(f, fcntl.LOCK_EX)\n"
        "parent = os.getpid()\n"
        "if os.fork() == 0:\n"
        "    os.setsid()\n"  // out of the group that the release ends
        "    open(sys.argv[1] + '.ready', 'w').close()\n"
        "    while os.getppid() == parent: time.sleep(0.005)\n"
        "    time.sleep(0.2)\n"
        "    os._exit(0)\n"
        "time.sleep(60)\n",
        "LOCK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder runtime;
    config_.socket_path = (runtime / "pelmoran-desktop-ext-1000").string();
    const std::string lock_path = config_.socket_path + ".lock";
    std::vector<std::string> args = c.holder;
    std::replace(args.begin(), args.end(), std::string("LOCK"), lock_path);
    LockHolder holder(args);
    ASSERT_GT(holder.pid(), 0);
    ASSERT_TRUE(eventually([&] { return instance_lock_holder(config_.socket_path).has_value(); }));
    if (args[0] == "python3") {
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(lock_path + ".ready"); }));
    }
    keep_reports();
    config_.before_lock_probe = [&holder] { holder.release(); };
    config_.lock_retry = 1h;  // a wait would not end within the test
    Listening listening(config_, state_, clock_);
    ASSERT_TRUE(listening.done_within(30s)) << "waiting for the next retry";
    server_ = listening.get();
    diag::set_extra_sink(nullptr);
    ASSERT_NE(server_, nullptr);
    serving_ = std::thread([this] { server_->serve(); });
    EXPECT_NE(ask("{\"op\":\"state\"}\n"), "");
    EXPECT_EQ(reports(), std::vector<std::string>{}) << "nothing held it for good";
    stop();
  }
}

// While the lock stays held, the tries slow down to `lock_retry` and stay there: once a live holder
// is named, after the quick tries when none is. A stop ends the wait for the next one.
TEST_F(ExtServerTest, TheTriesForAHeldLockNeverSpinAndEndOnAStop) {
  const struct {
    const char* name;
    std::vector<std::string> holder;
    bool forks;  // the holder's first process leaves the lock to its child, whom nothing names
    int probes;
  } cases[] = {
      {"a live holder", {"flock", "-x", "-o", "LOCK", "sleep", "60"}, false, 1},
      {"a holder that no process is named for",
       {"python3", "-c",
        "import fcntl, os, sys, time\n"
        "f = open(sys.argv[1], 'a')\n"
        "fcntl.flock(f, fcntl.LOCK_EX)\n"
        "if os.fork(): os._exit(0)\n"
        "time.sleep(60)\n",
        "LOCK"},
       true,
       kLockLeavingTries + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock_path = config_.socket_path + ".lock";
    std::vector<std::string> args = c.holder;
    std::replace(args.begin(), args.end(), std::string("LOCK"), lock_path);
    LockHolder holder(args);
    ASSERT_GT(holder.pid(), 0);
    if (c.forks) {
      ASSERT_TRUE(holder.exited_cleanly());
    }
    ASSERT_TRUE(eventually([&] {
      const auto named = instance_lock_holder(config_.socket_path);
      return named && named->starts_with(c.forks ? "another" : "process ");
    }));
    keep_reports();
    auto probes = std::make_shared<std::atomic<int>>(0);
    config_.before_lock_probe = [probes] { ++*probes; };
    config_.lock_retry = 1h;
    Listening listening(config_, state_, clock_);
    ASSERT_TRUE(eventually([&] { return !reports().empty(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(probes->load(), c.probes);
    EXPECT_EQ(reports().size(), 1u);
    listening.stop();
    ASSERT_TRUE(listening.done_within(30s)) << "the stop did not end the wait";
    EXPECT_EQ(listening.get(), nullptr);
    diag::set_extra_sink(nullptr);
  }
}

// The first read is made as the upkeep starts; the next ones on a thread of its own when due,
// while the server answers from what is known.
TEST_F(ExtServerTest, AnUnreadRecordIsReadAgainWhenDueWithNoClientAsking) {
  auto clock = std::make_shared<SteppedClock>();
  clock_ = clock;
  state_->enroll_ext_keypair(secret_);
  disk_->key_unavailable = true;
  state_ = ext_unlock::ExtUnlockState::build_from_record(
      std::make_unique<testing::FakeSealedStore>(disk_), random_);
  state_->set_ext_enabled(true);
  const int loads = disk_->loads;
  const auto upkeep = ExtUpkeep::start(state_, clock_, /*longest_sleep=*/20ms);
  EXPECT_EQ(disk_->loads, loads + 1) << "the first read, before the upkeep's start returns";
  start();
  disk_->key_unavailable = false;
  clock->set(ext_unlock::kRecordRetryMs - 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ask("{\"op\":\"state\",\"id\":1}\n"),
            "{\"gen\":0,\"id\":1,\"near\":false,\"open\":false,\"ready\":false}\n");
  EXPECT_EQ(disk_->loads, loads + 1) << "no read before it is due";
  clock->set(ext_unlock::kRecordRetryMs);
  EXPECT_TRUE(eventually([&] { return state_->ext_unlock_status(0).ready; }));
  EXPECT_EQ(ask("{\"op\":\"state\",\"id\":1}\n"),
            "{\"gen\":0,\"id\":1,\"near\":false,\"open\":false,\"ready\":true}\n");
  // Read for good: no more reads, however long it runs.
  clock->set(10 * ext_unlock::kRecordRetryMs);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(disk_->loads, loads + 2);
}

// While another process holds the socket's lock, nothing is served, yet a slot's key goes at the
// end of its minute, by the system's clock.
TEST_F(ExtServerTest, WhileTheLockIsHeldElsewhereTheSlotStillClosesAtItsEnd) {
  const auto upkeep = ExtUpkeep::start(state_, clock_);
  LockHolder holder(config_.socket_path + ".lock");
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(eventually([&] { return instance_lock_holder(config_.socket_path).has_value(); }));
  config_.lock_retry = 50ms;
  ::testing::internal::CaptureStderr();  // the held lock's line
  Listening listening(config_, state_, clock_);
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(listening.done_within(0s)) << "served with the lock held";
  expect_closed_at_the_end_of_its_minute();
  holder.release();
  ASSERT_TRUE(listening.done_within(30s));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_NE(listening.get(), nullptr);
}

}  // namespace
}  // namespace pelmoran::ext_host
