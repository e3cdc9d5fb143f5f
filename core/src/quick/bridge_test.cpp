/*
 * Tests the Hello op check against valid, malformed and near-miss bodies, the reason phrase and
 * headers of responses, completion of held requests by id, wiping of the reply text, and the
 * seconds conversion. Two fake held requests stand in for the webview. One logs each call as text,
 * and the other records only the body size so the secret is never copied.
 */
#include "quick/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/heap_watch.hpp"
#include "quick/handler.hpp"

namespace pelmoran::quick {
namespace {

using ::testing::ElementsAre;

TEST(IsHelloOp, PicksOnlyTheTwoHelloOps) {
  const struct {
    std::string_view body;
    bool hello;
  } cases[] = {
      {R"({"op":"helloKeep","accountId":"a","x":[1,{"y":null}]})", true},
      {" \t\r\n{ \"op\" :\n\"helloTake\" ,\t\"x\" : [ 1 , { \"y\" : null } ] }\r\n \t", true},
      {R"({"x":{"op":1},"x":2,"op":"helloTake"})", true},
      {R"({"op":"hello\u004beep"})", true},  // escapes resolved as the request decoder does
      {R"({"\u006fp":"helloTake"})", true},
      {R"({"x":1})", false},
      {R"({"op":7})", false},
      {R"({"op":null})", false},
      {R"({"op":["helloKeep"]})", false},
      {R"({"op":"HelloKeep"})", false},
      {R"({"op":"helloForget"})", false},
      {R"({"op":"helloKeep ","x":1})", false},
      {R"({"op":"helloKeep","op":"helloKeep"})", false},
      {R"({"op":"helloKeep"}x)", false},
      {R"({"op":"helloKeep"}{})", false},
      {R"(["helloKeep"])", false},
      {R"("helloKeep")", false},
      {R"({"op":"helloKeep")", false},
      {"\xEF\xBB\xBF{\"op\":\"helloKeep\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hello_op(c.body), c.hello) << c.body;
  const auto nested = [](std::size_t levels) {
    return R"({"op":"helloKeep","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // 126 arrays inside the object make 127 nesting levels, which are read; one more level makes the
  // scan fail.
  EXPECT_TRUE(is_hello_op(nested(126)));
  EXPECT_FALSE(is_hello_op(nested(127)));
}

TEST(IsHelloOp, ReadsAtMostTheBodyLimit) {
  const std::string request = R"({"op":"helloTake"})";
  // Padding with spaces brings the body to exactly kMaxBodyBytes, which is accepted; one more byte
  // is refused by the size check before any scanning.
  const std::string padded = request + std::string(kMaxBodyBytes - request.size(), ' ');
  EXPECT_TRUE(is_hello_op(padded));
  EXPECT_FALSE(is_hello_op(padded + " "));
}

// A held request that writes down what the bridge did with it.
class RecordingRequest final : public HeldRequest {
 public:
  struct Log {
    std::vector<std::string> events;
  };
  RecordingRequest(Log& log, bool response_works) : log_(log), works_(response_works) {}
  // Logging on destruction shows when the bridge releases the request relative to its other calls.
  ~RecordingRequest() override { log_.events.push_back("released"); }

  bool set_response(const BridgeResponse& r) override {
    // Status, reason, headers and body go into one line so a test can compare the whole response
    // at once.
    log_.events.push_back("response " + std::to_string(r.status) + " " +
                          std::string(r.reason_phrase) + " " + std::string(r.headers) + " " +
                          std::string(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
    // Returning false lets a test drive the about:blank fallback.
    return works_;
  }
  void send_to_blank() override { log_.events.push_back("about:blank"); }
  void complete() override { log_.events.push_back("complete"); }

 private:
  Log& log_;
  bool works_;
};

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(BuildBridgeResponse, ReasonPhraseAndHeaders) {
  // 30 bytes for the content type, 2 for CR LF and 23 for the cache line make 55, which confirms
  // there is no trailing line break.
  EXPECT_EQ(kBridgeHeaders.size(), 55u);
  for (const std::uint16_t status : {200, 400, 403, 404, 405, 413, 500, 503}) {
    RecordingRequest::Log log;
    {
      // The inner block ends the request's life, so "released" is logged last.
      RecordingRequest request(log, true);
      build_bridge_response(request, status, bytes("{}"));
    }
    const std::string reason = status == 200 ? "OK" : "Refused";
    EXPECT_THAT(log.events,
                ElementsAre("response " + std::to_string(status) + " " + reason +
                                " Content-Type: application/json\r\nCache-Control: no-store {}",
                            "released"));
  }
}

TEST(BuildBridgeResponse, FallsBackToBlankWhenNoResponseCanBeSet) {
  RecordingRequest::Log log;
  {
    RecordingRequest request(log, false);
    build_bridge_response(request, 200, bytes("{}"));
  }
  // The three events are response, about:blank and released; build_bridge_response never calls
  // complete itself.
  ASSERT_EQ(log.events.size(), 3u);
  EXPECT_EQ(log.events[1], "about:blank");
}

TEST(PendingRequests, EachCompletionFindsItsOwnRequest) {
  PendingRequests pending;
  RecordingRequest::Log first;
  RecordingRequest::Log second;
  pending.insert(1, std::make_unique<RecordingRequest>(first, true));
  pending.insert(2, std::make_unique<RecordingRequest>(second, false));
  // Completing out of insertion order checks that each id reaches its own request; request 2 fails
  // set_response and so also goes to about:blank before complete.
  complete_pending_request(pending, 2, 500, secret::SecretString(R"({"error":"failed"})"));
  complete_pending_request(pending, 1, 200, secret::SecretString(R"({"hello":true})"));
  // Both entries are removed by their completions.
  EXPECT_EQ(pending.size(), 0u);
  const std::string headers = " Content-Type: application/json\r\nCache-Control: no-store ";
  EXPECT_THAT(first.events, ElementsAre("response 200 OK" + headers + R"({"hello":true})",
                                        "complete", "released"));
  EXPECT_THAT(second.events, ElementsAre("response 500 Refused" + headers + R"({"error":"failed"})",
                                         "about:blank", "complete", "released"));
  // A request that is no longer held gets nothing.
  complete_pending_request(pending, 1, 200, secret::SecretString("{}"));
  EXPECT_EQ(first.events.size(), 3u);
}

// Sees the body without copying it anywhere.
class SizeRequest final : public HeldRequest {
 public:
  explicit SizeRequest(std::size_t& size) : size_(size) {}
  bool set_response(const BridgeResponse& response) override {
    size_ = response.body.size();
    return true;
  }
  void send_to_blank() override {}
  void complete() override {}

 private:
  std::size_t& size_;
};

TEST(PendingRequests, ReplyTextIsWipedWhetherOrNotItIsSent) {
  constexpr std::string_view kReply = R"({"keptAt":1,"secret":"deferred-secret-Xk3Pq8"})";
  PendingRequests pending;
  std::size_t sent_size = 0;
  pending.insert(7, std::make_unique<SizeRequest>(sent_size));
  secret::SecretString sent(kReply);
  secret::SecretString unsent(kReply);
  std::size_t dirty = 0;
  std::size_t freed = 0;
  {
    // The watch is given the secret marker. Id 8 is not held, so the second call covers the unsent
    // path, and the test expects at least two frees seen by the watch and a dirty count of zero.
    testing::HeapWatch watch({"deferred-secret-Xk3Pq8"});
    complete_pending_request(pending, 7, 200, std::move(sent));
    complete_pending_request(pending, 8, 200, std::move(unsent));
    freed = watch.freed();
    dirty = watch.dirty();
  }
  // The full body reached set_response before it was wiped.
  EXPECT_EQ(sent_size, kReply.size());
  EXPECT_GE(freed, 2u);
  EXPECT_EQ(dirty, 0u);
}

TEST(UnixClock, WholeSecondsAndNothingBefore1970) {
  EXPECT_EQ(unix_seconds(0), 0u);
  EXPECT_EQ(unix_seconds(999), 0u);
  EXPECT_EQ(unix_seconds(1000), 1u);
  EXPECT_EQ(unix_seconds(1999), 1u);
  // Negative times map to 0, including a full day before 1970, which would otherwise wrap in the
  // unsigned cast.
  EXPECT_EQ(unix_seconds(-1), 0u);
  EXPECT_EQ(unix_seconds(-86'400'000), 0u);
  EXPECT_EQ(unix_seconds(1'700'000'000'123), 1'700'000'000u);
  // Only a lower bound can be checked for the live clock.
  EXPECT_GT(unix_clock(), 1'600'000'000u);
}

}  // namespace
}  // namespace pelmoran::quick
