/*
 * Drives relay_extension_message end to end against sockets in a temporary folder: stub servers on
 * threads of this same process, and the product's ExtPipeServer. The target's rules are built from
 * this test process's own uid and executable, so every listener here passes the peer check unless
 * a test spoils the rules. OneShotServer accepts one client, records its request line and sends a
 * scripted answer, optionally held back. BusyServer fills its backlog so connects report a busy
 * socket. RunningServer serves a real ExtUnlockState over a fake sealed store. Tests remove the
 * socket file before binding the same path again.
 */
#include "ext_bridge/host_relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <future>
#include <thread>

#include "codec/codec.hpp"
#include "ext_bridge/ext_server.hpp"
#include "ext_bridge/native_host.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "fakes/heap_watch.hpp"
#include "random/random.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::ext_host {
namespace {

using namespace std::chrono_literals;

// Turns the reply members into the text write_members makes of them, so each expectation below
// pins key order and spacing as well as content.
std::string text(const ext_unlock::ReplyMembers& reply) {
  return std::string(ext_unlock::write_members(reply).view());
}

// A listening socket that takes one client and answers it as the test says.
class OneShotServer {
 public:
  // With `hold`, the answer waits until `release` (or the server's end).
  OneShotServer(const std::string& path, std::string answer, bool hold = false) : hold_(hold) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 4);
    // The thread reads `hold` from its own capture, not from hold_, which release() changes on the
    // test's thread; the answer is moved in, so the thread owns it.
    thread_ = std::thread([this, hold, answer = std::move(answer)] {
      // Blocks until the relay connects; if none does, the destructor's shutdown of the listener
      // makes this fail, and the read and send below then fail at once on the invalid descriptor.
      io::Fd client(::accept(listener_.get(), nullptr, nullptr));
      char buffer[8192];
      ssize_t n;
      // Reads only up to the first line feed: the relay sends one request line and then waits for
      // the answer, so waiting for end of input would stall both sides. A read of 0 (the relay
      // closed without sending) leaves received_ empty.
      while ((n = ::read(client.get(), buffer, sizeof buffer)) > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        if (received_.find('\n') != std::string::npos) break;
      }
      if (hold) released_.get_future().wait();
      ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  // Releases first so a held thread is not left waiting on the promise, then shuts the listener
  // down to wake an accept that never got a client, and only then joins.
  ~OneShotServer() {
    release();
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // Clears hold_ before setting the value so the destructor's second call does nothing; a
  // std::promise takes one value only, and a second set_value would throw.
  void release() {
    if (hold_) {
      hold_ = false;
      released_.set_value();
    }
  }
  // What the client sent, once the server has answered.
  std::string received() {
    // Joining first means the server has answered and stopped writing received_, so reading it
    // here does not race the server's thread.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  io::Fd listener_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string received_;
  // The test's thread's alone: the server's thread has its own copy.
  bool hold_;
  std::promise<void> released_;
  std::thread thread_;
};

class HostRelayTest : public ::testing::Test {
 protected:
  HostRelayTest() {
    // The socket sits in a fresh temporary folder per test, and the rules describe this very
    // process without a session check, so servers started below in this process pass peer_passes.
    target_ = PipeTarget{(runtime_ / "pelmoran-desktop-ext-1000").string(),
                         *rules_for_own_peer(/*same_session=*/false)};
  }
  // Uses the default RelayTimes: one second between busy retries and 35 seconds for the reply.
  std::string relay(std::string_view body) { return text(relay_extension_message(body, target_)); }

  testing::TempFolder runtime_;
  std::optional<PipeTarget> target_;
};

TEST_F(HostRelayTest, SendsTheObjectAgainCompactAndSortedAndSetsTheId) {
  OneShotServer app(target_->socket_path, "{\"error\":\"closed\",\"id\":5}\n");
  // The request is parsed and written again canonically: whitespace and the CR LF dropped, keys
  // sorted, one line feed added; the app's id 5 is replaced by the request's 9.
  EXPECT_EQ(relay(" {\"op\":\"state\",\r\n \"id\":9} "), "{\"error\":\"closed\",\"id\":9}");
  EXPECT_EQ(app.received(), "{\"id\":9,\"op\":\"state\"}\n");
}

TEST_F(HostRelayTest, AnIdOfAnyJsonGoesOutAndComesBackAsWritten) {
  OneShotServer app(target_->socket_path, "{\"gen\":0,\"id\":null}\n");
  // A repeated name keeps its last value; numbers are never converted.
  EXPECT_EQ(relay(R"({"id":1,"op":"state","id":[1e400,-0,123456789012345678901234567890]})"),
            R"({"gen":0,"id":[1e400,-0,123456789012345678901234567890]})");
  EXPECT_EQ(app.received(), R"({"id":[1e400,-0,123456789012345678901234567890],"op":"state"})"
                            "\n");
}

TEST_F(HostRelayTest, AnswerWithoutAnIdGetsTheRequestsOrNull) {
  OneShotServer app(target_->socket_path, "{\"gen\":3,\"open\":true}\n");
  // The request has no id, so the relay's default JSON null is set on the app's reply, sorted
  // among its members.
  EXPECT_EQ(relay("{\"op\":\"wait\",\"since\":2}"), "{\"gen\":3,\"id\":null,\"open\":true}");
}

TEST_F(HostRelayTest, BodiesThatAreNotOneObjectAreBadWithANullId) {
  // Each body fails to parse as one JSON object before any connection is tried, so no server is
  // needed and the id stays the default null.
  for (const std::string_view body :
       {"", "[1,2]", "\"op\"", "{\"id\":1} x", "{\"id\":1}{}", "{\"id\":\"\xff\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(relay(body), "{\"error\":\"bad\",\"id\":null}");
  }
  // 4097 bytes is one over kMaxBodyBytes, refused on length before any parsing.
  EXPECT_EQ(relay(std::string(kMaxBodyBytes + 1, ' ')), "{\"error\":\"bad\",\"id\":null}");
}

TEST_F(HostRelayTest, AppThatClosesOrAnswersNonsenseIsBad) {
  // An app that closes without answering, answers an array, or sends an unfinished object gives
  // "bad" each time, and the error carries the request's id in canonical form, its inner keys
  // sorted.
  for (const char* answer : {"", "[]\n", "{\"gen\":\n"}) {
    SCOPED_TRACE(answer);
    OneShotServer app(target_->socket_path, answer);
    EXPECT_EQ(relay("{\"id\":[1,{\"b\":2,\"a\":1}],\"op\":\"state\"}"),
              "{\"error\":\"bad\",\"id\":[1,{\"a\":1,\"b\":2}]}");
    // Binding fails on a path that still exists, so the socket file goes before the next iteration
    // binds it again.
    std::filesystem::remove(target_->socket_path);
  }
}

TEST_F(HostRelayTest, NoAppWhenNothingServesOrTheServerIsNotOurs) {
  // Nothing listens at the path, so the connect fails outright, with no retry, and the result is
  // no_app with the request's id.
  EXPECT_EQ(relay("{\"id\":4,\"op\":\"state\"}"), "{\"error\":\"no_app\",\"id\":4}");
  // With no target at all, the relay answers no_app without trying to connect.
  EXPECT_EQ(text(relay_extension_message("{\"id\":4}", std::nullopt)),
            "{\"error\":\"no_app\",\"id\":4}");

  // Each case alters a rule so this process no longer matches it; the executable case changes both
  // inode and path, since either change alone still matches through same_executable's other
  // branch.
  const struct {
    const char* what;
    void (*spoil)(PeerRules&);
  } cases[] = {
      {"another uid", [](PeerRules& r) { r.uid += 1; }},
      {"another executable",
       [](PeerRules& r) {
         r.executable.file.inode += 1;
         r.executable.path += ".other";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = target_;
    c.spoil(target->server);
    // The impostor is this same process, which passes the unspoiled rules but not these, so the
    // relay drops the connection after the check and the impostor's read sees end of input.
    OneShotServer impostor(target->socket_path, "{\"k\":\"stolen\"}\n");
    EXPECT_EQ(text(relay_extension_message("{\"id\":1,\"k\":\"secret\",\"op\":\"wrap\"}", target)),
              "{\"error\":\"no_app\",\"id\":1}");
    // The request, key and all, never went out.
    EXPECT_EQ(impostor.received(), "");
    std::filesystem::remove(target->socket_path);
  }
}

TEST_F(HostRelayTest, ReplyLinesUpTo4096BytesPassAndLongerOnesAreNoApp) {
  for (const std::size_t length : {kMaxBodyBytes, kMaxBodyBytes + 1}) {
    SCOPED_TRACE(length);
    // {"x":"aaa…"} of exactly `length` bytes before its line feed.
    const std::string answer = "{\"x\":\"" + std::string(length - 8, 'a') + "\"}";
    ASSERT_EQ(answer.size(), length);
    OneShotServer app(target_->socket_path, answer + "\n");
    const std::string reply = relay("{\"id\":3,\"op\":\"state\"}");
    if (length == kMaxBodyBytes) {
      EXPECT_EQ(reply, "{\"id\":3,\"x\":\"" + std::string(length - 8, 'a') + "\"}");
    } else {
      EXPECT_EQ(reply, "{\"error\":\"no_app\",\"id\":3}");
    }
    std::filesystem::remove(target_->socket_path);
  }
}

TEST_F(HostRelayTest, AnAppThatDoesNotAnswerInTimeIsNoApp) {
  OneShotServer app(target_->socket_path, "{\"gen\":1}\n", /*hold=*/true);
  // Keeps the default busy wait but cuts the reply timeout to 300 ms, which the held server
  // outlasts.
  const RelayTimes times{kBusyWait, 300ms};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(
      text(relay_extension_message("{\"id\":\"w\",\"op\":\"wait\",\"since\":0}", target_, times)),
      "{\"error\":\"no_app\",\"id\":\"w\"}");
  // At least the timeout elapsed, so the relay waited out the full deadline rather than failing
  // early.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  app.release();
  // Released after the relay gave up, the server still shows the whole request arrived, so the
  // timeout came while waiting for the reply, not while sending.
  EXPECT_EQ(app.received(), "{\"id\":\"w\",\"op\":\"wait\",\"since\":0}\n");
}

// A socket whose backlog is full: the app's listening thread is not taking clients.
class BusyServer {
 public:
  // The listener accepts nothing until serve_after; the connect from waiting_ takes the only
  // backlog place, so the relay's non-blocking connect gets EAGAIN, which connect_to treats as
  // busy.
  explicit BusyServer(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 0);
    // With a backlog of 0, one waiting client fills it.
    ::connect(waiting_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Takes the waiting client and the next one, and answers the next one.
  void serve_after(std::chrono::milliseconds delay, std::string answer) {
    thread_ = std::thread([this, delay, answer = std::move(answer)] {
      std::this_thread::sleep_for(delay);
      // Accepting the waiting client first frees the backlog, so the relay's next attempt is
      // queued and then accepted here.
      io::Fd first(::accept(listener_.get(), nullptr, nullptr));
      io::Fd client(::accept(listener_.get(), nullptr, nullptr));
      char buffer[512];
      // A request that never came gets no answer, which the relay's caller sees.
      if (::read(client.get(), buffer, sizeof buffer) <= 0) return;
      ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  ~BusyServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

 private:
  io::Fd listener_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  io::Fd waiting_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::thread thread_;
};

TEST_F(HostRelayTest, ABusySocketIsTriedFiveTimesThenNoApp) {
  // Busy waits of 50 ms keep the test short; five of them make at least 250 ms.
  const RelayTimes times{50ms, kReplyTimeout};
  {
    BusyServer app(target_->socket_path);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(text(relay_extension_message("{\"id\":1,\"op\":\"state\"}", target_, times)),
              "{\"error\":\"no_app\",\"id\":1}");
    // A wait after each of the five attempts, the fifth included.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 5 * times.busy_wait);
  }
  std::filesystem::remove(target_->socket_path);
  // Free again after two waits: a later attempt gets through.
  BusyServer app(target_->socket_path);
  // Accepts begin at about 120 ms: attempts near 0, 50 and 100 ms fail, the one near 150 ms gets
  // in, and the reply comes back with id 2.
  app.serve_after(2 * times.busy_wait + 20ms, "{\"gen\":4}\n");
  EXPECT_EQ(text(relay_extension_message("{\"id\":2,\"op\":\"state\"}", target_, times)),
            "{\"gen\":4,\"id\":2}");
}

// The product's server on the target's socket, over a state of its own, until it goes.
class RunningServer {
 public:
  explicit RunningServer(const std::string& path) {
    ExtServerConfig config;
    config.socket_path = path;
    // The real server also requires the client's login session; the relay runs in this same
    // process, so it passes.
    config.peers = *rules_for_own_peer(true);
    server_ = ExtPipeServer::listen(config, state, std::make_shared<const SystemClock>());
    // When listen fails no thread starts and the destructor returns at once; listening() lets the
    // test check this.
    if (server_) serving_ = std::thread([this] { server_->serve(); });
  }
  ~RunningServer() {
    if (!server_) return;
    server_->stop();
    serving_.join();
  }
  bool listening() const { return server_ != nullptr; }
  std::size_t connections() const { return server_->connections(); }

  // Declared in this order so random and disk exist when state is built from them, and all three
  // exist before the constructor hands state to the server.
  SystemRandom random;
  std::shared_ptr<testing::FakeDisk> disk = std::make_shared<testing::FakeDisk>();
  std::shared_ptr<ext_unlock::ExtUnlockState> state = ext_unlock::ExtUnlockState::build(
      std::make_unique<testing::FakeSealedStore>(disk), std::nullopt, random);

 private:
  std::unique_ptr<ExtPipeServer> server_;
  std::thread serving_;
};

TEST_F(HostRelayTest, RelaysToTheRunningServer) {
  RunningServer app(target_->socket_path);
  ASSERT_TRUE(app.listening());
  // A state request to the real server on a fresh state; the id object comes back with its keys
  // sorted.
  EXPECT_EQ(
      relay("{\"id\":{\"z\":1,\"a\":[true]},\"op\":\"state\"}"),
      "{\"gen\":0,\"id\":{\"a\":[true],\"z\":1},\"near\":false,\"open\":false,\"ready\":false}");
}

TEST_F(HostRelayTest, NoUnwipedCopyOfTheKeyStaysOnTheHeapOnEitherSide) {
  RunningServer app(target_->socket_path);
  ASSERT_TRUE(app.listening());
  const auto& state = app.state;
  std::array<std::uint8_t, 32> phone_secret{};
  phone_secret.fill(0x42);
  state->enroll_ext_keypair(phone_secret);
  state->set_ext_enabled(true);
  state->set_ext_session_locked(false);
  // The bridge's own secret key, which the unwrap works with, is watched too.
  const auto pair = ext_unlock::open_ext_key_record(app.disk->text(), phone_secret);
  ASSERT_TRUE(pair);
  const std::string_view bridge_secret(reinterpret_cast<const char*>(pair->secret_key.data()),
                                       pair->secret_key.size());

  std::array<std::uint8_t, 32> key{};
  // A fixed 32-byte key, watched both as raw bytes and as its base64url text, the form it travels
  // in inside the JSON.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  const secret::SecretString k(codec::base64url_encode(key));
  const std::string_view raw(reinterpret_cast<const char*>(key.data()), key.size());
  secret::SecretString wrap_body("{\"id\":1,\"k\":\"");
  wrap_body += k.view();
  wrap_body += "\",\"op\":\"wrap\"}";
  std::string unwrap_body;
  bool unwrapped = false;
  int frame[2] = {-1, -1};
  std::size_t dirty = 0;
  {
    // Covers the relay and the server alike, since both run in this process: unwiped copies of the
    // key text, the raw key and the bridge's secret key all count.
    testing::HeapWatch watch({k.view(), raw, bridge_secret});
    auto wrapped = relay_extension_message(wrap_body.view(), target_);
    const auto w = wrapped.find(std::string_view("w"));
    ASSERT_NE(w, wrapped.end());
    unwrap_body = "{\"id\":2,\"op\":\"unwrap\",\"w\":" + std::string(w->second.view()) + "}";
    state->open_ext_slot(phone_secret, SystemClock().monotonic_ms());
    auto reply = relay_extension_message(unwrap_body, target_);
    const auto got = reply.find(std::string_view("k"));
    ASSERT_NE(got, reply.end());
    // The JSON string value begins with its quote, so the key text is compared from offset 1.
    unwrapped = got->second.view().substr(1, k.size()) == k.view();
    // Out to the browser as the host writes it, stdout being a pipe for the while.
    ASSERT_EQ(::pipe2(frame, O_CLOEXEC), 0);
    // The real stdout is kept and put back once the frame is written; the write end is then
    // closed, leaving only the read end for the check below.
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_EQ(::dup2(frame[1], STDOUT_FILENO), STDOUT_FILENO);
    write_host_reply(std::move(reply));
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(frame[1]);
    // The server's connection threads free their buffers on their own time.
    for (int i = 0; i < 500 && app.connections() != 0; ++i) std::this_thread::sleep_for(10ms);
    // Up to 500 waits of 10 ms, about five seconds, for the connection threads to end before the
    // heap is checked.
    ASSERT_EQ(app.connections(), 0u);
    dirty = watch.dirty();
  }
  EXPECT_TRUE(unwrapped);
  EXPECT_EQ(dirty, 0u);
  // The frame carried the key: the write was watched, not skipped.
  secret::SecretBytes written(4096);
  const ssize_t n = ::read(frame[0], written.data(), written.size());
  ::close(frame[0]);
  // The first four bytes are the little-endian length; the rest is the JSON body, which must
  // contain the key text.
  ASSERT_GT(n, 4);
  const std::string_view body(reinterpret_cast<const char*>(written.data()) + 4,
                              static_cast<std::size_t>(n) - 4);
  EXPECT_NE(body.find(k.view()), std::string_view::npos);
}

}  // namespace
}  // namespace pelmoran::ext_host
