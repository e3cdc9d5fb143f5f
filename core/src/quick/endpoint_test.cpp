/*
 * Tests serve_desktop_endpoint, the gate and router in front of the quick handler. The fixture's
 * serve() sends one request to a target built for kOrigin and flattens the outcome into a status,
 * a body and whether it was deferred. Its context factory counts each call in quick_runs, so a
 * test can tell whether a body reached the quick handler on this thread. The tests check which
 * refusal wins when several apply, which lane each op is deferred to, and, under a heap watch,
 * that bodies ending at the endpoint leave no copy of their text behind.
 */
#include "quick/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fakes/fake_quick_backend.hpp"
#include "fakes/heap_watch.hpp"

namespace pelmoran::quick {
namespace {

constexpr std::string_view kOrigin = "https://vault.example:8443";
// The only address the gate accepts. The cases below vary it by a query, a fragment, a trailing
// slash, letter case and host, and each variant is refused with 404.
constexpr std::string_view kUrl = "https://vault.example:8443/app/__desktop/quick-unlock";

// The span covers exactly text.size() bytes, with no terminator, so a test's body reaches the
// endpoint byte for byte.
secret::SecretBytes bytes_of(std::string_view text) {
  return secret::SecretBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Counts how often the quick path asked for its context, so that a test sees which path ran.
class Endpoint : public ::testing::Test {
 protected:
  // For a deferral, status stays 0 and body holds the bytes handed over rather than a reply.
  struct Answer {
    std::uint16_t status = 0;
    std::string body;
    bool deferred = false;
  };

  Answer serve(std::string_view uri, std::string_view method,
               std::optional<std::string_view> origin, std::string_view body) {
    auto outcome = serve_desktop_endpoint(
        EndpointTarget::for_origin(kOrigin), {uri, method, origin, bytes_of(body)}, prox, [this] {
          ++quick_runs;
          return QuickContext{keeper, [] { return 1000; }, &backend, std::nullopt};
        });
    if (auto* deferred = std::get_if<Deferral>(&outcome)) {
      return {
          0,
          std::string(reinterpret_cast<const char*>(deferred->body.data()), deferred->body.size()),
          true};
    }
    // Any outcome that is not a Deferral must be a reply; std::get throws otherwise.
    auto& reply = std::get<EndpointReply>(outcome);
    return {reply.status, std::string(reply.body.view()), false};
  }

  Keeper keeper;
  testing::FakeQuickBackend backend;
  ProxNotStarted prox;
  // Never reset, so each test reads it as a total over all of its requests.
  int quick_runs = 0;
};

TEST_F(Endpoint, GateChecksAddressMethodOriginAndSizeInThatOrder) {
  const std::string hello = R"({"op":"hello"})";
  // hello is 14 bytes, so this pads it with 4082 spaces to exactly kMaxBodyBytes (4096) and is
  // still served. One more space makes 4097 and the 413 case.
  const std::string at_limit = hello + std::string(kMaxBodyBytes - hello.size(), ' ');
  const std::string refused(kRefusedBody);
  const struct {
    std::string_view uri;
    std::string_view method;
    std::optional<std::string_view> origin;
    std::string body;
    std::uint16_t status;
    std::string reply;
  } cases[] = {
      {kUrl, "POST", kOrigin, hello, 200, R"({"app":"PelmoranDesktop","v":1})"},
      {"https://vault.example:8443/app/__desktop/quick-unlock?x=1", "POST", kOrigin, hello, 404,
       refused},
      {"https://vault.example:8443/app/__desktop/quick-unlock#x", "POST", kOrigin, hello, 404,
       refused},
      {"https://vault.example:8443/app/__desktop/quick-unlock/", "POST", kOrigin, hello, 404,
       refused},
      {"https://vault.example:8443/app/__desktop/Quick-Unlock", "POST", kOrigin, hello, 404,
       refused},
      {"https://other.example/app/__desktop/quick-unlock", "POST", kOrigin, hello, 404, refused},
      {kUrl, "post", kOrigin, hello, 405, refused},
      {kUrl, "GET", kOrigin, hello, 405, refused},
      {kUrl, "POST", "https://vault.example:8443/", hello, 403, refused},
      {kUrl, "POST", std::nullopt, hello, 403, refused},
      {kUrl, "POST", "", hello, 403, refused},
      {kUrl, "POST", "https://other.example", hello, 403, refused},
      {kUrl, "POST", kOrigin, at_limit, 200, R"({"app":"PelmoranDesktop","v":1})"},
      {kUrl, "POST", kOrigin, at_limit + " ", 413, refused},
      // The order: a GET elsewhere is 404, a GET without Origin is 405, an oversized body from
      // another origin is 403.
      {"https://vault.example:8443/app/", "GET", std::nullopt, hello, 404, refused},
      {kUrl, "GET", std::nullopt, hello, 405, refused},
      {kUrl, "POST", "https://other.example", at_limit + " ", 403, refused},
  };
  for (const auto& c : cases) {
    const auto answer = serve(c.uri, c.method, c.origin, c.body);
    EXPECT_FALSE(answer.deferred) << c.uri;
    // The body size is printed because the two limit cases share their address, method and origin.
    EXPECT_EQ(answer.status, c.status) << c.uri << " " << c.method << " " << c.body.size();
    EXPECT_EQ(answer.body, c.reply) << c.uri << " " << c.method;
  }
  // Every refused case is turned away before the factory is called.
  EXPECT_EQ(quick_runs, 2);  // only the two bodies that passed reached the quick handler
}

// Only "hello" and bodies that name none of the quick ops are answered on the main thread; every
// other quick op may wait for the TPM or the key service, and is handed over whole to run off it,
// on the lane that the table of ops names: those that change what is kept in the order they came.
TEST_F(Endpoint, RouterSendsEachOpToItsOwner) {
  const std::string refused(kRefusedBody);
  // kProx is answered by prox, kHere by the quick handler on this thread, and the other three name
  // the lane a deferral must carry.
  enum Where { kProx, kHere, kOwnThread, kInOrder, kHelloThread };
  const struct {
    std::string_view body;
    Where where;
    std::uint16_t status = 0;
    std::string_view reply = {};
  } cases[] = {
      {"", kHere, 400, R"({"error":"bad request"})"},
      {R"({"op":"proxStatus"})", kProx, 503, kStartingBody},
      {" {\"op\":\"proxTake\",\"accountId\":\"x\"}\n", kProx, 503, kStartingBody},
      {R"({"op":"proxNothing"})", kProx, 400, refused},
      {R"({"op":"prox"})", kProx, 400, refused},
      {R"({"op":"proxStatus"}x)", kHere, 400, R"({"error":"bad request"})"},
      {R"({"op":"helloTake","accountId":"a"}x)", kHere, 400, R"({"error":"bad request"})"},
      {"not json", kHere, 400, R"({"error":"bad request"})"},
      {R"({"op":"hello"})", kHere, 200, R"({"app":"PelmoranDesktop","v":1})"},
      {R"({"op":"hel\u006co"})", kHere, 200, R"({"app":"PelmoranDesktop","v":1})"},
      // An op that is none of ours asks nothing of the machine: refused here, unread.
      {R"({"op":"Proxstatus"})", kHere, 400, R"({"error":"bad request"})"},
      {R"({"op":"pro"})", kHere, 400, R"({"error":"bad request"})"},
      {R"({"op":"about"})", kOwnThread},
      {R"({"op":"peek"})", kOwnThread},
      {R"({"op":"take","accountId":"a","verifier":"v"})", kOwnThread},
      {R"({"op":"keep"})", kInOrder},
      {R"({"op":"token"})", kInOrder},
      {R"({"op":"forget"})", kInOrder},
      {R"({"op":"helloForget","accountId":"a"})", kInOrder},
      {R"({"op":"f\u006frget"})", kInOrder},
      {R"({"op":"helloTake","accountId":"a"})", kHelloThread},
  };
  for (const auto& c : cases) {
    const int runs_before = quick_runs;
    auto outcome = serve_desktop_endpoint(
        EndpointTarget::for_origin(kOrigin), {kUrl, "POST", kOrigin, bytes_of(c.body)}, prox,
        [this] {
          ++quick_runs;
          return QuickContext{keeper, [] { return 1000; }, &backend, std::nullopt};
        });
    // Only bodies answered here build a context; prox answers and deferrals never call the
    // factory.
    EXPECT_EQ(quick_runs - runs_before, c.where == kHere ? 1 : 0) << c.body;
    if (auto* deferred = std::get_if<Deferral>(&outcome)) {
      // Any lane other than kHello and kInOrder counts as kOwnThread here.
      const Where where = deferred->lane == Lane::kHello     ? kHelloThread
                          : deferred->lane == Lane::kInOrder ? kInOrder
                                                             : kOwnThread;
      EXPECT_EQ(c.where, where) << c.body;
      // The deferral must carry the body unchanged, escapes and surrounding whitespace included.
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(deferred->body.data()),
                                 deferred->body.size()),
                c.body);
      continue;
    }
    // A reply instead of a deferral is right only for bodies routed to this thread or to prox.
    EXPECT_TRUE(c.where == kHere || c.where == kProx) << c.body;
    const auto& reply = std::get<EndpointReply>(outcome);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body.view(), c.reply) << c.body;
  }
}

TEST_F(Endpoint, HelloOpsAreHandedOverWhole) {
  for (const std::string_view body :
       {R"({"op":"helloKeep","accountId":"a","helloSecret":"s","refreshToken":"t"})",
        " {\"op\":\"helloTake\",\"accountId\":\"a\"}\t"}) {
    const auto answer = serve(kUrl, "POST", kOrigin, body);
    EXPECT_TRUE(answer.deferred);
    EXPECT_EQ(answer.body, body);
  }
  EXPECT_EQ(quick_runs, 0);
  // Handing over must touch neither the quick context nor the backend.
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(Endpoint, BodiesAreWipedOnEveryPathThatEndsHere) {
  const std::string marker = "endpoint-secret-Qw7Zr2";
  const std::string keep =
      R"({"op":"keep","accountId":"a","secret":")" + marker + R"(","verifier":"v"})";
  // A keep is answered off the main thread; one that does not decode is answered here.
  const std::string undecodable = keep + "x";
  // Adding kMaxBodyBytes spaces puts the body past the limit, whatever the length of keep.
  const std::string oversized = keep + std::string(kMaxBodyBytes, ' ');
  const std::string prox_body = R"({"op":"proxStatus","x":")" + marker + R"("})";
  std::size_t dirty = 0;
  {
    testing::HeapWatch watch({marker});
    (void)serve(kUrl, "POST", kOrigin, undecodable);
    (void)serve(kUrl, "POST", kOrigin, oversized);
    (void)serve(kUrl, "POST", "https://other.example", keep);
    (void)serve(kUrl, "POST", kOrigin, prox_body);
    // Read before the watch leaves its scope, so the count covers exactly the four requests above.
    dirty = watch.dirty();
  }
  EXPECT_EQ(dirty, 0u);
}

}  // namespace
}  // namespace pelmoran::quick
