/*
 * Exercises handle_quick_request from the JSON body in to the serialized reply out. Each request
 * runs against a QuickContext built from the fixture's Keeper, a clock that reads the fixture's
 * `now`, and either the fake backend or no backend; the test compares status and text. The Keeper
 * holds one kept entry that keep writes and take reads. Tests inspect it with read_kept_entry, or
 * write it with write_kept_entry to reach states no request can produce. The fake records each
 * backend call in order, and the last tests run requests on several threads, or inside the fake's
 * during_take hook, to check that overlapping ops lose no try and undo nothing.
 */
#include "quick/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_quick_backend.hpp"
#include "fakes/heap_watch.hpp"

namespace pelmoran::quick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixed start of the fixture clock; an entry kept without fullUnlockAt takes it as its start,
// which is why kept-path replies show keptAt 1700000000.
constexpr std::uint64_t kNow = 1'700'000'000;

// The defaulted == makes EXPECT_EQ compare both status and text, and operator<< lets gtest print a
// mismatch readably.
struct Answer {
  std::uint16_t status;
  std::string text;
  bool operator==(const Answer&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << a.status << " " << a.text;
  }
};

Answer ok(std::string_view text) { return {200, std::string(text)}; }
// The only error reply the tests expect; every refused body must produce exactly this text.
const Answer kBadRequest{400, R"({"error":"bad request"})"};
// A gone answer is sent with status 200, not as an error status.
const Answer kGone = ok(R"({"gone":true})");

// Resumes the search after the inserted text, so a replacement containing `from` is not scanned
// again: replacing "@" with "@@" in "a@" gives "a@@", with the next search starting at index 3 and
// ending.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

class QuickHandler : public ::testing::Test {
 protected:
  // Without a backend the handler must still answer; the tests expect gone or {} rather than a
  // failure.
  Answer ask(std::string_view body) { return answer(context(&backend), body); }
  Answer ask_without_backend(std::string_view body) { return answer(context(nullptr), body); }

  QuickContext context(QuickBackend* with) {
    // The clock lambda captures `this`, so changing `now` between requests moves the handler's
    // time without rebuilding the context.
    return QuickContext{keeper, [this] { return now; }, with, std::nullopt};
  }
  // Static, so it uses only the context it is given; the threads in TakesAtTheSameTimeLoseNoTry
  // can call it directly.
  static Answer answer(const QuickContext& context, std::string_view body) {
    const QuickReply reply = handle_quick_request(context, body);
    return {reply.status, std::string(write_reply(reply).view())};
  }

  // Keeps "s3cret" under "pin" for account "a" at kNow with the given extra members.
  void keep(std::string_view extra = "") {
    // Goes through the no-backend path, so keep() itself adds nothing to backend.calls. `extra`
    // must begin with a comma, since it follows the verifier member. The ASSERT only leaves this
    // helper, not the calling test.
    ASSERT_EQ(ask_without_backend(std::string(R"({"op":"keep","accountId":"a","secret":"s3cret",)"
                                              R"("verifier":"pin")") +
                                  std::string(extra) + "}"),
              ok(R"({"lasts":"running"})"));
  }
  // nullopt when the keeper holds no entry, for example after a forget or an expired take.
  std::optional<KeptEntry> kept() {
    auto entry = read_kept_entry(keeper.entry());
    return entry;
  }
  // `extra` is placed before the closing brace, so it must begin with a comma; `account` defaults
  // to the account that keep() uses.
  Answer take(std::string_view verifier, std::string_view extra = "",
              std::string_view account = "a") {
    return ask(R"({"op":"take","accountId":")" + std::string(account) + R"(","verifier":")" +
               std::string(verifier) + "\"" + std::string(extra) + "}");
  }

  // Holds the single kept entry shared by every request in a test, including requests on other
  // threads.
  Keeper keeper;
  std::uint64_t now = kNow;
  // Loop tests reassign it with `backend = {}` so that recorded calls and outcomes cover only the
  // current case.
  testing::FakeQuickBackend backend;
};

// A body of exactly kMaxBodyBytes passes and one byte more is refused. After the JSON value only
// space, tab, CR and LF may follow. No refused body reaches the backend.
TEST_F(QuickHandler, BodyLimitAndWhatMayFollowTheValue) {
  const std::string request = R"({"op":"hello"})";
  const Answer hello = ok(R"({"app":"PelmoranDesktop","v":1})");
  // The request is 14 bytes, so kMaxBodyBytes - 14 spaces of padding make the body exactly
  // kMaxBodyBytes long.
  EXPECT_EQ(ask(request + std::string(kMaxBodyBytes - request.size(), ' ')), hello);
  EXPECT_EQ(ask(request + std::string(kMaxBodyBytes + 1 - request.size(), ' ')), kBadRequest);
  EXPECT_EQ(ask(request + " \t\r\n"), hello);
  // The NUL case needs an explicit length, because a string_view built from the literal alone
  // would stop at the NUL and be empty.
  for (const std::string_view after : {std::string_view("x"), std::string_view("{}"),
                                       std::string_view("\0", 1), std::string_view("\f")}) {
    EXPECT_EQ(ask(request + std::string(after)), kBadRequest);
  }
  // An op the handler does not know is refused like a malformed body.
  EXPECT_EQ(ask(R"({"op":"proxStatus"})"), kBadRequest);
  EXPECT_THAT(backend.calls, IsEmpty());
}

// Account fields take 1 to 128 printable ASCII characters, from 0x21 to 0x7E, after JSON
// unescaping. Length fields take 1 to 512 bytes, counted in bytes rather than characters.
TEST_F(QuickHandler, FieldRulesAtTheirBoundaries) {
  // Each template names the field under test with "@".
  const std::string_view account_fields[] = {
      R"({"op":"keep","accountId":"@","secret":"s","verifier":"v"})",
      R"({"op":"keep","accountId":"a","secret":"s","verifier":"v","tenantId":"@"})",
      R"({"op":"token","accountId":"@","refreshToken":"r"})",
      R"({"op":"helloKeep","accountId":"@","helloSecret":"h","refreshToken":"r"})",
      R"({"op":"helloTake","accountId":"@"})",
      R"({"op":"helloForget","accountId":"@"})",
  };
  const std::string_view length_fields[] = {
      R"({"op":"keep","accountId":"a","secret":"@","verifier":"v"})",
      R"({"op":"keep","accountId":"a","secret":"s","verifier":"@"})",
      R"({"op":"keep","accountId":"a","secret":"s","verifier":"v","refreshToken":"@"})",
      R"({"op":"token","accountId":"a","refreshToken":"@"})",
      R"({"op":"helloKeep","accountId":"a","helloSecret":"@","refreshToken":"r"})",
      R"({"op":"helloKeep","accountId":"a","helloSecret":"h","refreshToken":"@"})",
  };
  std::string printable;
  // Builds the 94 printable characters, with quote and backslash swapped for 'q' so the text can
  // go into the JSON template without escaping.
  for (char c = 0x21; c <= 0x7E; ++c) printable += c == '"' || c == '\\' ? 'q' : c;
  // 128 is the upper bound. The escaped pair decodes to a quote and a backslash, both printable,
  // so escapes are judged by what they decode to.
  const std::string accepted_accounts[] = {std::string(128, 'x'), "!", printable.substr(0, 90),
                                           R"(\"\\)"};
  // Refused: one past the bound, empty, a space, DEL, a multibyte character, and escapes that
  // decode to a space or a tab.
  const std::string refused_accounts[] = {std::string(129, 'x'), "",     "a b", "a\x7F", "\xC3\xA9",
                                          R"(a\u0020)",          R"(\t)"};
  for (const auto body : account_fields) {
    for (const auto& value : accepted_accounts) {
      // Only "not 400" is checked, since each op answers differently once its fields pass.
      EXPECT_NE(ask(replace_all(std::string(body), "@", value)).status, 400) << body << value;
    }
    for (const auto& value : refused_accounts) {
      EXPECT_EQ(ask(replace_all(std::string(body), "@", value)), kBadRequest) << body << value;
    }
  }
  for (const auto body : length_fields) {
    for (const auto& value : {std::string(512, 'x'), std::string("x"), std::string(" "),
                              std::string(R"(\u0000)"), std::string(170, 'x') + "\xE2\x82\xAC"}) {
      EXPECT_NE(ask(replace_all(std::string(body), "@", value)).status, 400) << body << value;
    }
    for (const auto& value :
         {std::string(513, 'x'), std::string(""), std::string(510, 'x') + "\xE2\x82\xAC"}) {
      EXPECT_EQ(ask(replace_all(std::string(body), "@", value)), kBadRequest) << body << value;
    }
  }
  // "take" tests no field: empty texts go on to the backend.
  backend.calls.clear();
  // The default fake answers a backend take as gone, so an empty account and verifier reach the
  // backend instead of being refused.
  EXPECT_EQ(ask(R"({"op":"take","accountId":"","verifier":""})"), kGone);
  EXPECT_THAT(backend.calls, ElementsAre("take_with_pin"));
  EXPECT_EQ(ask_without_backend(R"({"op":"take","accountId":"","verifier":""})"), kGone);
}

// A refused keep for account "b" must leave the kept entry for "a" in place, and a refused token
// op must make no backend call.
TEST_F(QuickHandler, AFailedFieldTestTouchesNothing) {
  keep();
  backend.calls.clear();
  EXPECT_EQ(ask(R"({"op":"keep","accountId":"b","secret":"s","verifier":"v","tenantId":"t t"})"),
            kBadRequest);
  EXPECT_EQ(ask(R"({"op":"token","accountId":"a","refreshToken":""})"), kBadRequest);
  EXPECT_THAT(backend.calls, IsEmpty());
  EXPECT_EQ(kept()->account_id.view(), "a");
}

// limitSecs that is absent, 0, above 1,209,600 or at uint64 max falls back to 1,209,600; smaller
// values are kept. fullUnlockAt becomes the start only when it is not later than now: 1800000000
// is ignored, while 1600000000 and 0 are used.
TEST_F(QuickHandler, KeepSetsStartAndLifetime) {
  const struct {
    std::string_view extra;
    std::uint64_t at;
    std::uint64_t limit_secs;
  } cases[] = {
      {"", kNow, 1'209'600},
      {R"(,"limitSecs":0)", kNow, 1'209'600},
      {R"(,"limitSecs":1209600)", kNow, 1'209'600},
      {R"(,"limitSecs":1209601)", kNow, 1'209'600},
      {R"(,"limitSecs":18446744073709551615)", kNow, 1'209'600},
      {R"(,"limitSecs":1)", kNow, 1},
      {R"(,"fullUnlockAt":1800000000)", kNow, 1'209'600},
      {R"(,"fullUnlockAt":1600000000,"limitSecs":60)", 1'600'000'000, 60},
      {R"(,"fullUnlockAt":0)", 0, 1'209'600},
  };
  // Each keep overwrites the previous entry and resets tries to 0.
  for (const auto& c : cases) {
    keep(c.extra);
    const auto entry = kept();
    ASSERT_TRUE(entry) << c.extra;
    EXPECT_EQ(entry->at, c.at) << c.extra;
    EXPECT_EQ(entry->limit_secs, c.limit_secs) << c.extra;
    EXPECT_EQ(entry->tries, 0u);
    EXPECT_EQ(entry->secret.view(), "s3cret");
    EXPECT_EQ(entry->verifier.view(), "pin");
  }
}

// A keep lasts across a restart only with restart true, a tenantId, a refreshToken, a usable TPM
// and a keep task that started. In every case the in-memory entry is still written.
TEST_F(QuickHandler, KeepLastsAcrossRestartsOnlyWithEverythingGiven) {
  const struct {
    std::string_view extra;
    bool tpm;
    std::string_view lasts;
    std::vector<std::string> calls;
    bool started = true;
  } cases[] = {
      {R"(,"restart":true,"tenantId":"t","refreshToken":"r")",
       true,
       "restart",
       {"backend_tpm_usable_now", "start_keep"}},
      // A keep task that could not start makes nothing last across a restart.
      {R"(,"restart":true,"tenantId":"t","refreshToken":"r")",
       true,
       "running",
       {"backend_tpm_usable_now", "start_keep"},
       false},
      {R"(,"restart":true,"tenantId":"t","refreshToken":"r")",
       false,
       "running",
       {"backend_tpm_usable_now", "backend_forget"}},
      {R"(,"restart":true,"refreshToken":"r")", true, "running", {"backend_forget"}},
      {R"(,"restart":true,"tenantId":"t")", true, "running", {"backend_forget"}},
      {R"(,"restart":false,"tenantId":"t","refreshToken":"r")",
       true,
       "running",
       {"backend_forget"}},
      {R"(,"restart":null,"tenantId":"t","refreshToken":"r")", true, "running", {"backend_forget"}},
      {R"(,"tenantId":"t","refreshToken":"r")", true, "running", {"backend_forget"}},
  };
  for (const auto& c : cases) {
    backend = {};
    backend.tpm_usable = c.tpm;
    backend.keep_started = c.started;
    const std::string body =
        R"({"op":"keep","accountId":"a","secret":"s","verifier":"v","limitSecs":9,)"
        R"("fullUnlockAt":5)" +
        std::string(c.extra) + "}";
    EXPECT_EQ(ask(body), ok(R"({"lasts":")" + std::string(c.lasts) + "\"}")) << c.extra;
    EXPECT_EQ(backend.calls, c.calls) << c.extra;
    // Each forget issued by keep carries no account.
    for (const auto& forgot : backend.forgets) EXPECT_EQ(forgot, std::nullopt);
    EXPECT_EQ(kept()->account_id.view(), "a");
  }
  // The final case forgot, so the reset fake holds no keep job; the single run below records one.
  ASSERT_EQ(backend.keeps.size(), 0u);
  backend = {};
  backend.tpm_usable = true;
  ask(R"({"op":"keep","accountId":"a","secret":"s","verifier":"v","limitSecs":9,)"
      R"("fullUnlockAt":5,"restart":true,"tenantId":"t","refreshToken":"r"})");
  ASSERT_EQ(backend.keeps.size(), 1u);
  const auto& job = backend.keeps[0];
  EXPECT_EQ(std::tie(job.account_id, job.tenant_id, job.secret, job.verifier, job.refresh_token),
            std::make_tuple("a", "t", "s", "v", "r"));
  // The job's start and lifetime come from fullUnlockAt 5 and limitSecs 9 in the body.
  EXPECT_EQ(job.at, 5u);
  EXPECT_EQ(job.limit_secs, 9u);
}

// Each miss lowers triesLeft by one. Misses one to four write the new count to the backend; the
// fifth clears the entry and forgets account "a" instead.
TEST_F(QuickHandler, FiveMissesCountDownToTheForget) {
  keep();
  for (const int left : {4, 3, 2, 1, 0}) {
    EXPECT_EQ(take("nip"), ok(R"({"triesLeft":)" + std::to_string(left) + R"(,"wrong":true})"));
  }
  EXPECT_EQ(kept(), std::nullopt);
  // Each miss short of the fifth is counted on the record too; the fifth forgets it.
  EXPECT_THAT(backend.calls,
              ElementsAre("count_kept_tries:a:1", "count_kept_tries:a:2", "count_kept_tries:a:3",
                          "count_kept_tries:a:4", "backend_forget"));
  EXPECT_EQ(backend.forgets, std::vector<std::optional<std::string>>{"a"});
  // With the entry gone, the take goes to the backend, and the default fake answers gone.
  EXPECT_EQ(take("pin"), kGone);  // the sixth goes to the backend
  EXPECT_EQ(backend.takes.size(), 1u);
}

// A right PIN resets tries to 0. The reset is written to the backend only when the count was above
// zero.
TEST_F(QuickHandler, AMatchResetsTheTries) {
  keep();
  for (int i = 0; i < 4; ++i) take("nip");
  EXPECT_EQ(kept()->tries, 4u);
  EXPECT_EQ(take("pin"), ok(R"({"keptAt":1700000000,"secret":"s3cret"})"));
  EXPECT_EQ(kept()->tries, 0u);
  EXPECT_EQ(take("nip"), ok(R"({"triesLeft":4,"wrong":true})"));
  // The record follows the entry's count, reset by the right PIN; a right PIN with no miss
  // before it writes nothing.
  EXPECT_THAT(backend.calls,
              ElementsAre("count_kept_tries:a:1", "count_kept_tries:a:2", "count_kept_tries:a:3",
                          "count_kept_tries:a:4", "count_kept_tries:a:0", "count_kept_tries:a:1"));
  EXPECT_EQ(take("pin"), ok(R"({"keptAt":1700000000,"secret":"s3cret"})"));
  backend.calls.clear();
  EXPECT_EQ(take("pin"), ok(R"({"keptAt":1700000000,"secret":"s3cret"})"));
  EXPECT_THAT(backend.calls, IsEmpty());
}

TEST_F(QuickHandler, VerifiersMatchOnlyWhole) {
  keep();
  // Only an exact byte match counts. Each miss is followed by a right take to reset tries, so six
  // misses never reach the fifth-miss forget.
  for (const std::string_view verifier : {"pi", "pinn", "PIN", "", "pin ", R"(pin\u0000)"}) {
    EXPECT_THAT(take(verifier).text, ::testing::HasSubstr(R"("wrong":true)")) << verifier;
    take("pin");
  }
}

// An entry is usable while now is at or after its start and before start plus limit. A take's own
// limitSecs can shorten that window but not lengthen it, and 0 means no limit given.
TEST_F(QuickHandler, LifetimeBoundaries) {
  const struct {
    std::string_view keep_extra;
    std::int64_t after;  // seconds after kNow that the take happens
    std::string_view take_extra;
    bool usable;
  } cases[] = {
      {R"(,"limitSecs":1)", 0, "", true},
      {R"(,"limitSecs":1)", 1, "", false},
      {"", 1'209'599, "", true},
      {"", 1'209'600, "", false},
      {"", -1, "", false},  // a clock earlier than the entry's start
      {R"(,"fullUnlockAt":0)", 0, "", false},
      {R"(,"limitSecs":3600)", 59, R"(,"limitSecs":60)", true},
      {R"(,"limitSecs":3600)", 60, R"(,"limitSecs":60)", false},
      {R"(,"limitSecs":3600)", 60, R"(,"limitSecs":0)", true},
      {R"(,"limitSecs":60)", 60, R"(,"limitSecs":3600)", false},
  };
  for (const auto& c : cases) {
    now = kNow;
    keep(c.keep_extra);
    now = kNow + c.after;
    // Any backend take would return "other", so a reply with "s3cret" proves the kept entry
    // answered.
    backend.take = TakeOk{secret::SecretString("other"), std::nullopt, 1, 2};
    const Answer answer = take("pin", c.take_extra);
    if (c.usable) {
      EXPECT_THAT(answer.text, ::testing::HasSubstr(R"("secret":"s3cret")")) << c.keep_extra;
      EXPECT_EQ(kept()->tries, 0u);
    } else {
      EXPECT_EQ(answer, kGone) << c.keep_extra << " " << c.after;
      EXPECT_EQ(kept(), std::nullopt);
    }
    EXPECT_THAT(backend.takes, IsEmpty()) << "an entry of the account never asks the backend";
  }
  // Entries no request can keep: too many tries, and a lifetime beyond the cap.
  const struct {
    std::uint32_t tries;
    std::uint64_t limit_secs;
    std::uint64_t after;
    bool usable;
  } stored[] = {
      {4, kLifetimeCapSecs, 0, true},
      {5, kLifetimeCapSecs, 0, false},
      {0, 2'000'000, 1'209'599, true},
      {0, 2'000'000, 1'209'600, false},
  };
  for (const auto& c : stored) {
    ASSERT_TRUE(write_kept_entry(
        keeper.entry(), KeptEntry{secret::SecretString("a"), secret::SecretString("s3cret"),
                                  secret::SecretString("pin"), c.tries, kNow, c.limit_secs}));
    now = kNow + c.after;
    const Answer answer = take("pin");
    if (c.usable) {
      EXPECT_THAT(answer.text, ::testing::HasSubstr(R"("secret":"s3cret")")) << c.tries;
    } else {
      EXPECT_EQ(answer, kGone) << c.tries << " " << c.limit_secs;
      EXPECT_EQ(kept(), std::nullopt);
    }
    EXPECT_THAT(backend.takes, IsEmpty());
  }
}

// The shorter take limit of 60 is written back into the entry. A later take with no limit at kNow
// + 70 finds it expired, since 70 is at least 60.
TEST_F(QuickHandler, AShorterTakeLifetimeLastsForGood) {
  keep(R"(,"limitSecs":3600)");
  now = kNow + 30;
  EXPECT_THAT(take("pin", R"(,"limitSecs":60)").text, ::testing::HasSubstr("s3cret"));
  EXPECT_EQ(kept()->limit_secs, 60u);
  now = kNow + 70;
  EXPECT_EQ(take("pin"), kGone);
  // The next take finds no entry and asks the backend.
  EXPECT_EQ(take("pin"), kGone);
  EXPECT_THAT(backend.calls, ElementsAre("take_with_pin"));
}

// A take for "b" while "a" is kept goes to the backend with b's account, verifier, limit and now.
// Here limitSecs 0 reaches the backend as 0 instead of being dropped.
TEST_F(QuickHandler, AnotherAccountsTakeGoesToTheBackend) {
  const struct {
    TakeOutcome outcome;
    Answer answer;
    std::string_view kept_account;
  } cases[] = {
      {TakeOk{secret::SecretString("bs"), secret::SecretString("tok"), 77, 99},
       ok(R"({"keptAt":77,"refreshToken":"tok","secret":"bs"})"), "b"},
      {TakeOk{secret::SecretString("bs"), std::nullopt, 77, 99},
       ok(R"({"keptAt":77,"secret":"bs"})"), "b"},
      {TakeWrong{3}, ok(R"({"triesLeft":3,"wrong":true})"), "a"},
      {TakeGone{}, kGone, "a"},
      {TakeLocked{}, ok(R"({"gone":true,"locked":true})"), "a"},
  };
  for (const auto& c : cases) {
    // Restores a's entry each round, since the TakeOk cases replaced it with b's.
    keep();
    backend = {};
    backend.take = c.outcome;
    now = kNow + 5;
    EXPECT_EQ(take("bpin", R"(,"limitSecs":0)", "b"), c.answer);
    ASSERT_EQ(backend.takes.size(), 1u);
    EXPECT_EQ(backend.takes[0].account_id, "b");
    EXPECT_EQ(backend.takes[0].verifier, "bpin");
    EXPECT_EQ(backend.takes[0].limit_secs, std::optional<std::uint64_t>(0));
    EXPECT_EQ(backend.takes[0].now, kNow + 5);
    const auto entry = kept();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->account_id.view(), c.kept_account);
    if (c.kept_account == "b") {
      EXPECT_EQ(*entry, (KeptEntry{secret::SecretString("b"), secret::SecretString("bs"),
                                   secret::SecretString("bpin"), 0, 77, 99}));
    } else {
      EXPECT_EQ(entry->tries, 0u);
    }
  }
}

// On the kept path the secret always comes from the entry, never from the backend's "ignored". The
// backend is asked only for a token, and only when wantToken is true.
TEST_F(QuickHandler, RefreshTokenOnTheKeptPathOnlyWhenWanted) {
  keep();
  backend.take = TakeOk{secret::SecretString("ignored"), secret::SecretString("tok"), 1, 2};
  const Answer plain = ok(R"({"keptAt":1700000000,"secret":"s3cret"})");
  EXPECT_EQ(take("pin"), plain);
  EXPECT_EQ(take("pin", R"(,"wantToken":false)"), plain);
  EXPECT_THAT(backend.calls, IsEmpty());
  EXPECT_EQ(take("pin", R"(,"wantToken":true)"),
            ok(R"({"keptAt":1700000000,"refreshToken":"tok","secret":"s3cret"})"));
  ASSERT_EQ(backend.takes.size(), 1u);
  // The token request carries no lifetime limit.
  EXPECT_EQ(backend.takes[0].limit_secs, std::nullopt);
  // The token is asked for without waiting for the TPM's lock.
  EXPECT_THAT(backend.calls, ElementsAre("take_token"));
  // No token, gone, locked or no backend all still return the kept secret, just without a token.
  backend.take = TakeOk{secret::SecretString("ignored"), std::nullopt, 1, 2};
  EXPECT_EQ(take("pin", R"(,"wantToken":true)"), plain);
  backend.take = TakeGone{};
  EXPECT_EQ(take("pin", R"(,"wantToken":true)"), plain);
  // The TPM busy with another take or a keep: the secret goes out without a token.
  backend.take = TakeLocked{};
  EXPECT_EQ(take("pin", R"(,"wantToken":true)"), plain);
  EXPECT_EQ(ask_without_backend(R"({"op":"take","accountId":"a","verifier":"pin",)"
                                R"("wantToken":true})"),
            plain);
  EXPECT_EQ(kept()->secret.view(), "s3cret");
}

// Forget with no account, or with the kept account, clears the entry; any other account, compared
// case-sensitively, leaves it in place. restartOnly true leaves the entry in place but still
// forwards the forget to the backend.
TEST_F(QuickHandler, Forget) {
  const struct {
    std::string_view body;
    bool entry_stays;
    std::optional<std::string> forgot;
  } cases[] = {
      {R"({"op":"forget"})", false, std::nullopt},
      {R"({"op":"forget","accountId":"a"})", false, "a"},
      {R"({"op":"forget","accountId":"b"})", true, "b"},
      {R"({"op":"forget","accountId":"A"})", true, "A"},
      {R"({"op":"forget","restartOnly":true})", true, std::nullopt},
      {R"({"op":"forget","accountId":"a","restartOnly":true})", true, "a"},
      {R"({"op":"forget","accountId":"a","restartOnly":false})", false, "a"},
  };
  for (const auto& c : cases) {
    keep();
    backend = {};
    EXPECT_EQ(ask(c.body), ok("{}")) << c.body;
    EXPECT_EQ(kept().has_value(), c.entry_stays) << c.body;
    EXPECT_EQ(backend.forgets, std::vector<std::optional<std::string>>{c.forgot}) << c.body;
  }
  keep();
  // Without a backend, forget still clears the kept entry.
  EXPECT_EQ(ask_without_backend(R"({"op":"forget"})"), ok("{}"));
  EXPECT_EQ(kept(), std::nullopt);
}

// about reports lasts "restart" only while the TPM is usable right now, and hello from
// hello_available. Each about asks for both, in that order.
TEST_F(QuickHandler, AboutPeekAndToken) {
  EXPECT_EQ(ask_without_backend(R"({"op":"about"})"), ok(R"({"hello":false,"lasts":"running"})"));
  backend.tpm_usable = true;
  backend.hello = true;
  EXPECT_EQ(ask(R"({"op":"about"})"), ok(R"({"hello":true,"lasts":"restart"})"));
  backend.tpm_usable = false;
  EXPECT_EQ(ask(R"({"op":"about"})"), ok(R"({"hello":true,"lasts":"running"})"));
  EXPECT_THAT(backend.calls, ElementsAre("backend_tpm_usable_now", "hello_available",
                                         "backend_tpm_usable_now", "hello_available"));

  keep();
  backend = {};
  // peek reports only the backend's record, passing the current time. can_hello_take is asked only
  // when a record exists, and hello appears in the reply only when it is true.
  EXPECT_EQ(ask(R"({"op":"peek"})"), ok("{}"));  // the kept entry does not count
  EXPECT_EQ(ask_without_backend(R"({"op":"peek"})"), ok("{}"));
  backend.record = {{"acc", "ten"}};
  now = kNow + 11;
  EXPECT_EQ(ask(R"({"op":"peek"})"), ok(R"({"accountId":"acc","tenantId":"ten"})"));
  backend.can_hello = true;
  EXPECT_EQ(ask(R"({"op":"peek"})"), ok(R"({"accountId":"acc","hello":true,"tenantId":"ten"})"));
  EXPECT_THAT(backend.peeks, ElementsAre(kNow, kNow + 11, kNow + 11));
  using CanHelloTake = testing::FakeQuickBackend::CanHelloTakeCall;
  EXPECT_THAT(backend.can_hello_takes,
              ElementsAre(CanHelloTake{"acc", kNow + 11}, CanHelloTake{"acc", kNow + 11}));

  backend = {};
  // token forwards the account and refresh token to the backend for rewrapping and answers {};
  // without a backend it still answers {}.
  EXPECT_EQ(ask(R"({"op":"token","accountId":"a","refreshToken":"r"})"), ok("{}"));
  EXPECT_THAT(backend.calls, ElementsAre("rewrap_token:a:r"));
  EXPECT_EQ(ask_without_backend(R"({"op":"token","accountId":"a","refreshToken":"r"})"), ok("{}"));
}

// Each helloKeep and helloTake outcome maps to a reply with one flag, or to the secret with an
// optional token.
TEST_F(QuickHandler, HelloOps) {
  now = kNow + 3;
  const std::string keep_body =
      R"({"op":"helloKeep","accountId":"a","helloSecret":"h","refreshToken":"r"})";
  const std::pair<HelloKeepResult, std::string_view> keeps[] = {
      {HelloKeepResult::kStored, R"({"hello":true})"},
      {HelloKeepResult::kCancelled, R"({"cancelled":true})"},
      {HelloKeepResult::kGone, R"({"gone":true})"},
      {HelloKeepResult::kBusy, R"({"busy":true})"},
      {HelloKeepResult::kFailed, R"({"failed":true})"},
  };
  for (const auto& [result, reply] : keeps) {
    backend.hello_keep_result = result;
    EXPECT_EQ(ask(keep_body), ok(reply));
  }
  using HelloKeep = testing::FakeQuickBackend::HelloKeepCall;
  // Every helloKeep passes the account, the hello secret, the refresh token and the current time
  // unchanged.
  EXPECT_THAT(
      backend.hello_keeps,
      ::testing::AllOf(::testing::SizeIs(5), ::testing::Each(HelloKeep{"a", "h", "r", kNow + 3})));
  const std::string take_body = R"({"op":"helloTake","accountId":"a","limitSecs":7})";
  const std::pair<HelloTakeOutcome, std::string_view> takes[] = {
      {HelloTakeOk{secret::SecretString("hs"), std::nullopt, 5}, R"({"keptAt":5,"secret":"hs"})"},
      {HelloTakeOk{secret::SecretString("hs"), secret::SecretString("t"), 5},
       R"({"keptAt":5,"refreshToken":"t","secret":"hs"})"},
      {HelloTakeCancelled{}, R"({"cancelled":true})"},
      {HelloTakeBusy{}, R"({"busy":true})"},
      {HelloTakeGone{}, R"({"gone":true})"},
      {HelloTakeFailed{}, R"({"failed":true})"},
  };
  for (const auto& [outcome, reply] : takes) {
    backend.hello_take_outcome = outcome;
    EXPECT_EQ(ask(take_body), ok(reply));
  }
  using HelloTake = testing::FakeQuickBackend::HelloTakeCall;
  EXPECT_THAT(backend.hello_takes,
              ::testing::AllOf(::testing::SizeIs(6), ::testing::Each(HelloTake{"a", 7, kNow + 3})));
  backend.hello_takes.clear();
  // Without limitSecs the backend gets nullopt; a hello take never writes the kept entry.
  EXPECT_EQ(ask(R"({"op":"helloTake","accountId":"a"})"), ok(R"({"failed":true})"));
  EXPECT_THAT(backend.hello_takes, ElementsAre(HelloTake{"a", std::nullopt, kNow + 3}));
  EXPECT_EQ(kept(), std::nullopt);
  EXPECT_EQ(ask(R"({"op":"helloForget","accountId":"a"})"), ok("{}"));
  EXPECT_EQ(backend.hello_forgets, std::vector<std::string>{"a"});
  // Without a backend the hello keep and take answer gone, while helloForget still answers {}.
  EXPECT_EQ(ask_without_backend(keep_body), kGone);
  EXPECT_EQ(ask_without_backend(take_body), kGone);
  EXPECT_EQ(ask_without_backend(R"({"op":"helloForget","accountId":"a"})"), ok("{}"));
}

TEST_F(QuickHandler, RepliesCarryNoSecretIntoUnwipedMemory) {
  constexpr std::string_view kSecret = "kept-secret-Hq7Wz2Nc9Lp";
  constexpr std::string_view kPin = "pin-credential-Vb4Ty8Mr3";
  constexpr std::string_view kToken = "refresh-token-Jd6Gk1Sx5Q";
  const std::string keep_body = R"({"op":"keep","accountId":"a","secret":")" +
                                std::string(kSecret) + R"(","verifier":")" + std::string(kPin) +
                                R"(","restart":true,"tenantId":"t","refreshToken":")" +
                                std::string(kToken) + "\"}";
  const std::string take_body =
      R"({"op":"take","accountId":"a","verifier":")" + std::string(kPin) + R"(","wantToken":true})";
  const std::string other_take =
      R"({"op":"take","accountId":"b","verifier":")" + std::string(kPin) + "\"}";
  backend.tpm_usable = true;
  std::size_t freed = 0;
  std::size_t dirty = 0;
  {
    backend.take = TakeOk{secret::SecretString(kSecret), secret::SecretString(kToken), 1, 2};
    // Reserving room ahead means the fake's vectors need not reallocate while the watch runs.
    backend.keeps.reserve(4);
    backend.takes.reserve(4);
    backend.calls.reserve(16);
    // HeapWatch is given the three secret texts that the body and the fake carry.
    testing::HeapWatch watch({kSecret, kPin, kToken});
    // A keep that lasts across a restart, a kept take that wants a token, and a take for another
    // account that goes to the backend.
    for (const auto* body : {&keep_body, &take_body, &other_take}) {
      const QuickReply reply = handle_quick_request(context(&backend), *body);
      // The reply and its written text are destroyed at the end of each pass, inside the watch.
      const secret::SecretString text = write_reply(reply);
    }
    freed = watch.freed();
    dirty = watch.dirty();
  }
  // Requiring more than ten frees keeps the zero dirty count from passing on a run that freed
  // almost nothing.
  EXPECT_GT(freed, 10u);
  EXPECT_EQ(dirty, 0u);
}

// The ops run on threads of their own now: many wrong takes of the kept entry at once still
// count every try, so the five misses answer 4, 3, 2, 1 and 0 once each and then the entry is
// gone.
TEST_F(QuickHandler, TakesAtTheSameTimeLoseNoTry) {
  // Twenty rounds of 12 threads, each spinning on `go` so that all of them take at about the same
  // time.
  for (int round = 0; round < 20; ++round) {
    keep();
    backend = {};
    std::vector<std::thread> threads;
    std::vector<Answer> answers(12);
    std::atomic<bool> go = false;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        // No backend is given, so the tries are counted only in the keeper's entry.
        answers[i] = answer(context(nullptr), R"({"op":"take","accountId":"a","verifier":"x"})");
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    std::multiset<std::string> seen;
    for (const auto& a : answers) seen.insert(a.text);
    // Five threads get the wrong answers; the other seven find the entry gone.
    EXPECT_EQ(seen.count(R"({"gone":true})"), answers.size() - 5) << "round " << round;
    for (int left = 0; left <= 4; ++left) {
      EXPECT_EQ(seen.count(R"({"triesLeft":)" + std::to_string(left) + R"(,"wrong":true})"), 1u)
          << "round " << round << " left " << left;
    }
    EXPECT_EQ(read_kept_entry(keeper.entry()), std::nullopt);
  }
}

// A take that the backend answers while other requests run: a keep, a forget of its account or
// of all, or a lock that came meanwhile ends it, so that it hands out no secret and writes no
// entry over what they left; a forget of another account or a peek does not.
TEST_F(QuickHandler, ABackendTakeNeverUndoesWhatCameWhileItWorked) {
  // `ends` means the op cuts short a backend take in progress. The forget of "b" ends it because
  // "b" is the taking account, while "z" is unrelated.
  struct Op {
    const char* body;  // none: a lock of the vault
    bool ends;
    bool writes;                        // leaves the entry as `leaves`; else untouched
    std::optional<std::string> leaves;  // the account held afterwards, when it writes
  };
  const Op ops[] = {
      {R"({"op":"keep","accountId":"a","secret":"s3cret","verifier":"pin"})", true, true, "a"},
      {R"({"op":"forget"})", true, true, std::nullopt},
      {R"({"op":"forget","accountId":"b"})", true, false, std::nullopt},
      {R"({"op":"forget","accountId":"z"})", false, false, std::nullopt},
      {R"({"op":"forget","restartOnly":true})", true, false, std::nullopt},
      {R"({"op":"peek"})", false, false, std::nullopt},
      {nullptr, true, false, std::nullopt},
  };
  const auto held_account = [&]() -> std::optional<std::string> {
    auto entry = read_kept_entry(keeper.entry());
    if (!entry) return std::nullopt;
    return std::string(entry->account_id.view());
  };
  // For each seed, "a" is either kept or not, then zero to three random ops run while the backend
  // take for "b" is in progress.
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    clear_kept_entry(keeper.entry());
    // The random draws happen in a fixed order per seed, so any failure repeats under the traced
    // seed.
    if (random() % 2 == 0) keep();
    backend = {};
    backend.take = TakeOk{secret::SecretString("b-secret"), std::nullopt, kNow, 600};
    bool ended = false;
    bool first_ending_is_lock = false;
    std::optional<std::string> left = held_account();
    const std::size_t count = random() % 4;
    // The fake calls this hook in the middle of its take, so the ops overlap the outer request.
    backend.during_take = [&] {
      for (std::size_t i = 0; i < count; ++i) {
        const Op& op = ops[random() % std::size(ops)];
        const auto before = held_account();
        if (op.body != nullptr) {
          (void)ask(op.body);
        } else {
          // Stands for a vault lock by moving the keeper's current hold to Ending::kLock.
          keeper.move(keeper.hold(), Ending::kLock);
        }
        if (op.writes) left = op.leaves;
        // The first change that ends the take decides its reply.
        if (op.ends && !ended) first_ending_is_lock = op.body == nullptr;
        ended = ended || op.ends;
        // Each op must change the entry only as its table row says. This ASSERT leaves only the
        // hook.
        ASSERT_EQ(held_account(), op.writes ? op.leaves : before);
      }
    };
    const Answer answer = ask(R"({"op":"take","accountId":"b","verifier":"b-pin"})");
    // With nothing to end it, the take writes b's entry and returns the backend's secret and
    // start.
    if (!ended) {
      EXPECT_EQ(answer, ok(R"({"keptAt":1700000000,"secret":"b-secret"})"));
      EXPECT_EQ(held_account(), "b");
      continue;
    }
    // The reply shows locked only when a lock was the first ending. The entry must be what the ops
    // left, never b's.
    EXPECT_EQ(answer, first_ending_is_lock ? ok(R"({"gone":true,"locked":true})") : kGone);
    EXPECT_EQ(held_account(), left);
  }
}

}  // namespace
}  // namespace pelmoran::quick
