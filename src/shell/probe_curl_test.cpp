#include "shell/probe_curl.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "address/address.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace pelmoran::probe {

void PrintTo(ProbeOutcome outcome, std::ostream* os) {
  constexpr const char* kNames[] = {"kVault", "kNotVault", "kUnreachable"};
  *os << kNames[static_cast<int>(outcome)];
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hanging cases fail whatever the deadline; a short one keeps them quick.
constexpr auto kHangDeadline = 1000ms;
// Long enough for a head on a loaded machine, short enough that reading a stalled body by
// mistake shows quickly.
constexpr auto kHeadDeadline = 5000ms;

// Starts argv with stdout on `out_fd` (or /dev/null) and stderr on /dev/null.
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1, int close_fd = -1) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Runs openssl with the space-separated `fixed` words, then `files` (paths may hold spaces).
bool openssl(const std::string& fixed, const std::vector<std::string>& files) {
  std::vector<std::string> argv{"openssl"};
  std::istringstream words(fixed);
  for (std::string word; words >> word;) argv.push_back(word);
  argv.insert(argv.end(), files.begin(), files.end());
  return run(argv);
}

// A loopback port that takes connections into its backlog but never accepts or answers.
struct MuteListener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  MuteListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~MuteListener() { close(fd); }
};

// A loopback port whose first client is answered in plain HTTP, whatever it sent: no TLS server.
struct PlainAnswer {
  MuteListener listener;
  std::thread answering{[this] {
    pollfd ready{listener.fd, POLLIN, 0};
    if (poll(&ready, 1, 10'000) != 1) return;
    const int client = accept(listener.fd, nullptr, nullptr);
    if (client < 0) return;
    char hello[4096];
    pollfd in{client, POLLIN, 0};
    if (poll(&in, 1, 10'000) == 1 && read(client, hello, sizeof hello) > 0) {
      constexpr std::string_view kAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      (void)!write(client, kAnswer.data(), kAnswer.size());
      // Closed once the client has gone, so that it reads the answer rather than a reset.
      shutdown(client, SHUT_WR);
      while (poll(&in, 1, 10'000) == 1 && read(client, hello, sizeof hello) > 0) {
      }
    }
    close(client);
  }};
  ~PlainAnswer() { answering.join(); }
};

int closed_port() {
  MuteListener bound;
  return bound.port;  // closed again when `bound` goes
}

// A throwaway CA and a certificate for 127.0.0.1 (IP address only) made once per suite; a fresh
// test vault server per test, stopped by its pid.
class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "probe-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir_ = pattern;
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
    const std::string new_key = "-nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    certs_ok_ =
        openssl(
            "req -x509 -days 1 -subj /CN=Throwaway-probe-test-CA " + new_key +
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
            {"-keyout", path("ca.key"), "-out", path("ca.pem")}) &&
        openssl("req -subj /CN=127.0.0.1 " + new_key,
                {"-keyout", path("server.key"), "-out", path("server.csr")}) &&
        openssl("x509 -req -days 1 -CAcreateserial",
                {"-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-extfile", path("ext.cnf"), "-out", path("server.pem")});
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ok_) << "openssl could not make the test certificates";
    std::filesystem::remove(dir_ / "requests.log");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = spawn({"/usr/bin/python3", PELMORAN_VAULT_SERVER, path("server.pem"), path("server.key"),
                  path("requests.log")},
                 fds[1], fds[0]);
    close(fds[1]);
    std::string line;
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&ready, 1, 10'000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    close(fds[0]);
    std::istringstream(line) >> tls_port_ >> plain_port_;
    ASSERT_GT(plain_port_, 0) << "the test vault did not start";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  static std::string path(const char* name) { return (dir_ / name).string(); }

  std::string url(std::string_view route) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + std::string(route);
  }

  static ProbeOptions trusting(std::chrono::milliseconds deadline = ProbeOptions{}.deadline) {
    return {.ca_file = path("ca.pem"), .deadline = deadline};
  }

  // "path<TAB>sorted header names" per request the server read.
  static std::string requests() {
    std::ifstream in(dir_ / "requests.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static inline std::filesystem::path dir_;
  static inline bool certs_ok_ = false;
  pid_t pid_ = -1;
  int tls_port_ = 0;
  int plain_port_ = 0;
};

struct Case {
  const char* route;
  ProbeOutcome outcome;
};

TEST_F(ProbeTest, JudgesTheFinalResponse) {
  const Case cases[] = {
      {"/title", ProbeOutcome::kVault},
      {"/meta-name-first", ProbeOutcome::kVault},
      {"/meta-content-first", ProbeOutcome::kVault},
      {"/meta-single-quotes", ProbeOutcome::kNotVault},
      {"/upper-charset", ProbeOutcome::kVault},
      {"/padded-type", ProbeOutcome::kVault},
      {"/xhtml", ProbeOutcome::kNotVault},
      {"/no-type", ProbeOutcome::kNotVault},
      {"/type-0x80", ProbeOutcome::kNotVault},
      {"/type-0x7f", ProbeOutcome::kNotVault},
      {"/type-with-tab", ProbeOutcome::kVault},
      {"/type-html-then-plain", ProbeOutcome::kVault},
      {"/type-plain-then-html", ProbeOutcome::kNotVault},
      {"/interim-plain-final-html", ProbeOutcome::kVault},
      {"/interim-html-final-none", ProbeOutcome::kNotVault},
      {"/trailer-type", ProbeOutcome::kNotVault},
      {"/chunked", ProbeOutcome::kVault},
      {"/bad-utf8", ProbeOutcome::kVault},
      {"/ends-at-cap", ProbeOutcome::kVault},
      {"/straddles-cap", ProbeOutcome::kNotVault},
      {"/past-cap", ProbeOutcome::kNotVault},
      // Never ends; reaching the cap is a clean end.
      {"/endless", ProbeOutcome::kVault},
  };
  for (const auto& [route, outcome] : cases) {
    SCOPED_TRACE(route);
    EXPECT_EQ(probe_vault_at(url(route), trusting()), outcome);
  }
}

TEST_F(ProbeTest, AsksTheAppPageOfTheVaultUrl) {
  const auto vault = address::check_vault_address("127.0.0.1:" + std::to_string(tls_port_));
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ(probe_vault(*vault, trusting()), ProbeOutcome::kVault);
}

TEST_F(ProbeTest, OtherStatusIsNotVaultWithoutBodyOrRedirect) {
  // Each body stalls after a vault page, so reading it would run into the deadline.
  for (int status : {301, 302, 307, 308, 204, 206, 404, 500}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(probe_vault_at(url("/status/" + std::to_string(status)), trusting(kHeadDeadline)),
              ProbeOutcome::kNotVault);
  }
  EXPECT_TRUE(requests().contains("/status/302\t"));
  EXPECT_FALSE(requests().contains("/redirect-target")) << requests();
}

TEST_F(ProbeTest, DeadlineMakesItUnreachable) {
  const MuteListener mute;
  ASSERT_GT(mute.port, 0);
  const std::string targets[] = {
      url("/silent"),         // handshake done, no head
      url("/stall-body"),     // head and a vault page, then the body stalls
      url("/stall-no-type"),  // body must be read even when the answer looks settled
      "https://127.0.0.1:" + std::to_string(mute.port) + "/app/",  // no handshake
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto start = Clock::now();
    EXPECT_EQ(probe_vault_at(target, trusting(kHangDeadline)), ProbeOutcome::kUnreachable);
    EXPECT_LT(Clock::now() - start, 30s);
  }
}

// Each refusal by TLS is told apart from a server that never answered, with curl's reason.
TEST_F(ProbeTest, RefusesWhatItCannotTrustOrReach) {
  constexpr std::string_view kUntrusted = "the certificate it answered with is not trusted (";
  const PlainAnswer plain;
  ProbeOptions unreadable_store = trusting();
  unreadable_store.ca_file = path("no-such-ca.pem");
  const struct {
    std::string target;
    ProbeOptions options;
    std::string_view tls_failure;  // how the failure's text starts; empty for none
    std::string_view reason;       // a part of curl's reason
  } cases[] = {
      // The throwaway CA is not in the system store.
      {url("/title"), {}, kUntrusted, "local issuer"},
      // The certificate names the address only.
      {"https://localhost:" + std::to_string(tls_port_) + "/title", trusting(), kUntrusted,
       "localhost"},
      {"https://127.0.0.1:" + std::to_string(plain.listener.port) + "/app/", trusting(),
       "the TLS handshake failed (", ""},
      {url("/title"), unreadable_store, "the trusted certificates could not be read (", ""},
      {"http://127.0.0.1:" + std::to_string(plain_port_) + "/title", trusting(), "", ""},
      {"https://127.0.0.1:" + std::to_string(closed_port()) + "/app/", trusting(), "", ""},
      {"not a url", trusting(), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string tls_failure = "left from before";
    EXPECT_EQ(probe_vault_at(c.target, c.options, &tls_failure), ProbeOutcome::kUnreachable);
    if (c.tls_failure.empty()) {
      EXPECT_EQ(tls_failure, "");
      continue;
    }
    EXPECT_TRUE(tls_failure.starts_with(c.tls_failure)) << tls_failure;
    EXPECT_TRUE(tls_failure.ends_with(')')) << tls_failure;
    EXPECT_TRUE(tls_failure.contains(c.reason)) << tls_failure;
    EXPECT_EQ(tls_failure.find_first_of("\r\n"), std::string::npos) << tls_failure;
  }
  EXPECT_FALSE(requests().contains("/title")) << requests();
}

TEST_F(ProbeTest, SendsNoHeadersOfItsOwn) {
  ASSERT_EQ(probe_vault_at(url("/title"), trusting()), ProbeOutcome::kVault);
  EXPECT_EQ(requests(), "/title\taccept,host\n");
}

TEST_F(ProbeTest, GoesThroughTheProxyFromTheEnvironment) {
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  {
    const testing::ScopedEnv proxy("https_proxy", dead_proxy);
    EXPECT_EQ(probe_vault_at(url("/title"), trusting()), ProbeOutcome::kUnreachable);
  }
  EXPECT_EQ(probe_vault_at(url("/title"), trusting()), ProbeOutcome::kVault);
}

}  // namespace
}  // namespace pelmoran::probe
