/*
 * Tests relay_extension_message, which sends an extension's message body over a Unix socket to the
 * app and returns the reply members. A one-shot server thread plays the app: it reads up to the
 * first newline, records what arrived and sends a fixed answer. The body must go out compact, with
 * sorted keys and a newline, and the reply must carry the request's id exactly as written. A
 * malformed body or answer gives "bad". A missing target, or a server that fails the peer rules,
 * gives "no_app" without sending anything. The last test relays to a real ExtPipeServer.
 */
#include "ext_host_unix/host_relay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "ext_host_unix/ext_server.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "random/random.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::ext_host {
namespace {

using namespace std::chrono_literals;

// Renders reply members as JSON text so the tests can compare plain strings.
std::string text(const ext_unlock::ReplyMembers& reply) {
  return std::string(ext_unlock::write_members(reply).view());
}

// A listening socket that takes one client and answers it as the test says.
class OneShotServer {
 public:
  OneShotServer(const std::string& path, std::string answer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 4);
    // Accepts one client and reads until a newline arrives or the client stops sending, then sends
    // the answer once. An empty answer sends no bytes.
    thread_ = std::thread([this, answer = std::move(answer)] {
      Fd client(::accept(listener_.get(), nullptr, nullptr));
      char buffer[8192];
      ssize_t n;
      while ((n = ::read(client.get(), buffer, sizeof buffer)) > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        if (received_.find('\n') != std::string::npos) break;
      }
      ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  // Shutting down the listener ends an accept that is still waiting, so the join finishes even
  // when no client came.
  ~OneShotServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // What the client sent, once the server has answered.
  std::string received() {
    // Joining first makes received_ safe to read, since only the server thread writes it.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  Fd listener_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string received_;
  std::thread thread_;
};

class HostRelayTest : public ::testing::Test {
 protected:
  HostRelayTest() {
    // The server rules are this process's own with no session check, so the server thread in this
    // same process passes the relay's peer check.
    target_ = PipeTarget{(runtime_ / "pelmoran-desktop-ext-1000").string(),
                         *rules_for_own_peer(/*same_session=*/false)};
  }
  std::string relay(std::string_view body) { return text(relay_extension_message(body, target_)); }

  testing::TempFolder runtime_;
  std::optional<PipeTarget> target_;
};

TEST_F(HostRelayTest, SendsTheObjectAgainCompactAndSortedAndSetsTheId) {
  OneShotServer app(target_->socket_path, "{\"error\":\"closed\",\"id\":5}\n");
  // Surrounding spaces and a CRLF are accepted, and the answer's id 5 is replaced by the request's
  // 9.
  EXPECT_EQ(relay(" {\"op\":\"state\",\r\n \"id\":9} "), "{\"error\":\"closed\",\"id\":9}");
  // Keys are sorted, so id comes before op, and the line ends with a newline.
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
  // Neither side has an id, so null is inserted, sorted between gen and open.
  EXPECT_EQ(relay("{\"op\":\"wait\",\"since\":2}"), "{\"gen\":3,\"id\":null,\"open\":true}");
}

TEST_F(HostRelayTest, BodiesThatAreNotOneObjectAreBadWithANullId) {
  // Empty text, an array, a string, trailing text, two objects and invalid UTF-8 are all "bad"
  // even though no server listens, so parsing happens before any connection.
  for (const std::string_view body :
       {"", "[1,2]", "\"op\"", "{\"id\":1} x", "{\"id\":1}{}", "{\"id\":\"\xff\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(relay(body), "{\"error\":\"bad\",\"id\":null}");
  }
  // One byte over kMaxBodyBytes is "bad" even though it is only whitespace.
  EXPECT_EQ(relay(std::string(kMaxBodyBytes + 1, ' ')), "{\"error\":\"bad\",\"id\":null}");
}

TEST_F(HostRelayTest, AppThatClosesOrAnswersNonsenseIsBad) {
  // A closed connection, an array and a cut-off object each give "bad", while the id still comes
  // back with its keys sorted.
  for (const char* answer : {"", "[]\n", "{\"gen\":\n"}) {
    SCOPED_TRACE(answer);
    OneShotServer app(target_->socket_path, answer);
    EXPECT_EQ(relay("{\"id\":[1,{\"b\":2,\"a\":1}],\"op\":\"state\"}"),
              "{\"error\":\"bad\",\"id\":[1,{\"a\":1,\"b\":2}]}");
    // Removing the socket file lets the next case bind the same path.
    std::filesystem::remove(target_->socket_path);
  }
}

TEST_F(HostRelayTest, NoAppWhenNothingServesOrTheServerIsNotOurs) {
  EXPECT_EQ(relay("{\"id\":4,\"op\":\"state\"}"), "{\"error\":\"no_app\",\"id\":4}");
  // With no target there is nothing to connect to, yet the parsed id still comes back.
  EXPECT_EQ(text(relay_extension_message("{\"id\":4}", std::nullopt)),
            "{\"error\":\"no_app\",\"id\":4}");

  const struct {
    const char* what;
    void (*spoil)(PeerRules&);
  } cases[] = {
      {"another uid", [](PeerRules& r) { r.uid += 1; }},
      {"another executable",
       [](PeerRules& r) {
         // Changing both inode and path defeats both ways in which same_executable can match.
         r.executable.file.inode += 1;
         r.executable.path += ".other";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = target_;
    c.spoil(target->server);
    OneShotServer impostor(target->socket_path, "{\"k\":\"stolen\"}\n");
    EXPECT_EQ(text(relay_extension_message("{\"id\":1,\"k\":\"secret\",\"op\":\"wrap\"}", target)),
              "{\"error\":\"no_app\",\"id\":1}");
    // The request, key and all, never went out.
    EXPECT_EQ(impostor.received(), "");
    std::filesystem::remove(target->socket_path);
  }
}

TEST_F(HostRelayTest, RelaysToTheRunningServer) {
  SystemRandom random;
  // A fake sealed store on a fake disk builds a fresh unlock state, which reports generation 0.
  auto state = ext_unlock::ExtUnlockState::build(
      std::make_unique<testing::FakeSealedStore>(std::make_shared<testing::FakeDisk>()),
      std::nullopt, random);
  ExtServerConfig config;
  config.socket_path = target_->socket_path;
  // The server asks for the same session; the relaying client is this same process, so it passes.
  config.peers = *rules_for_own_peer(true);
  auto server = ExtPipeServer::listen(config, state, std::make_shared<const SystemClock>());
  ASSERT_NE(server, nullptr);
  std::thread serving([&] { server->serve(); });
  EXPECT_EQ(
      relay("{\"id\":{\"z\":1,\"a\":[true]},\"op\":\"state\"}"),
      "{\"gen\":0,\"id\":{\"a\":[true],\"z\":1},\"near\":false,\"open\":false,\"ready\":false}");
  // stop has to come before the join, because serve keeps the thread running until it is stopped.
  server->stop();
  serving.join();
}

}  // namespace
}  // namespace pelmoran::ext_host
