#include "quick/hello_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <variant>

#include "fakes/fake_hello_provider.hpp"
#include "fakes/fake_platform_key.hpp"
#include "fakes/fake_random.hpp"
#include "fakes/fake_store_protector.hpp"
#include "fakes/heap_watch.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

namespace fs = std::filesystem;
using quick::HelloKeepResult;
using quick_store::QuickRecord;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kAccount = "acct-1";

// A real record store over a fake protector, a deterministic Hello and spawned tasks that run at
// once; `clock` is the monotonic clock (milliseconds) that measures prompts.
class HelloOps : public ::testing::Test {
 protected:
  HelloOps() {
    state.store = StoreContext{folder / std::string(kRecordFileName), provider,
                               [](Task task) {
                                 task();
                                 return true;
                               },
                               protector, key};
    state.random = &random;
    state.monotonic_ms = [this] { return clock.load(); };
  }

  void store_record(std::uint64_t at = kNow - 10, std::uint64_t limit = 600,
                    std::uint32_t tries = 0) {
    const QuickRecord record{
        2, std::string(kAccount), "tenant", at, limit, tries, "UEs=", "U1c=", "VFc=", std::nullopt};
    ASSERT_TRUE(save_record(*protector, state.store.record_path, record));
  }
  std::optional<QuickRecord> stored() {
    const auto turn = state.keeper->hold();
    auto loaded = load_record(state.store);
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
  }
  HelloKeepResult keep(std::string_view secret = "hello-secret", std::string_view token = "rt-1") {
    return hello_keep(state, kAccount, secret, token, kNow, state.keeper->epoch());
  }
  quick::HelloTakeOutcome take(std::optional<std::uint64_t> limit = std::nullopt) {
    return hello_take(state, kAccount, limit, kNow, state.keeper->epoch());
  }
  // What a keep of the page does to the keeper while a prompt is open.
  void newer_keep() { state.keeper->move(state.keeper->hold(), quick::Ending::kKeep, kAccount); }
  // Runs `work` on another thread while the prompt is open, as a second request would.
  template <class F>
  void while_prompting(F work) {
    provider->during_prompt = [work] { std::thread(work).join(); };
  }

  testing::TempFolder folder{"pelmoran-hello"};
  std::shared_ptr<testing::FakeStoreProtector> protector =
      std::make_shared<testing::FakeStoreProtector>();
  std::shared_ptr<testing::FakePlatformKey> key = std::make_shared<testing::FakePlatformKey>();
  std::shared_ptr<testing::FakeHelloProvider> provider =
      std::make_shared<testing::FakeHelloProvider>();
  testing::FakeRandom random;
  std::atomic<std::uint64_t> clock{100'000};
  HelloState state;
};

TEST_F(HelloOps, KeepTakeAndForget) {
  store_record();
  ASSERT_EQ(keep(), HelloKeepResult::kStored);
  const auto record = stored();
  ASSERT_TRUE(record && record->hello);
  EXPECT_EQ(record->hello->name.size(), 47u);
  EXPECT_TRUE(record->hello->name.starts_with("Pelmoran-Hello-"));
  EXPECT_FALSE(state.pending_token.armed());

  auto taken = take();
  auto* ok = std::get_if<quick::HelloTakeOk>(&taken);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->secret.view(), "hello-secret");
  ASSERT_TRUE(ok->refresh_token);
  EXPECT_EQ(ok->refresh_token->view(), "rt-1");
  EXPECT_EQ(ok->at, kNow - 10);
  EXPECT_EQ(stored()->tries, 0u);  // a Hello take counts no try

  // A second keep replaces the part and deletes the first credential.
  const std::string first = record->hello->name;
  ASSERT_EQ(keep("second"), HelloKeepResult::kStored);
  EXPECT_EQ(provider->deleted(), std::vector<std::string>{first});
  const std::string second = stored()->hello->name;

  hello_forget(state, "another-account");
  EXPECT_TRUE(stored()->hello);
  hello_forget(state, kAccount);
  const auto after = stored();
  ASSERT_TRUE(after);  // the PIN part stays
  EXPECT_FALSE(after->hello);
  EXPECT_EQ(provider->deleted().back(), second);
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeGone>(take()));
}

TEST(RecordUsable, LifetimeTriesAndATakesOwnLimit) {
  const QuickRecord record{2, "a", "t", 1000, 600, 4, "", "", "", std::nullopt};
  const struct {
    std::uint64_t now;
    std::optional<std::uint64_t> limit;
    std::uint32_t tries;
    bool usable;
  } cases[] = {
      {1000, std::nullopt, 4, true},  {1599, std::nullopt, 4, true},
      {1600, std::nullopt, 4, false}, {999, std::nullopt, 4, false},
      {1599, std::nullopt, 5, false}, {1599, 0, 4, true},  // 0 counts as no limit
      {1299, 300, 4, true},           {1300, 300, 4, false},
      {1599, 9000, 4, true},  // a take's limit only ever shortens
  };
  for (const auto& c : cases) {
    auto r = record;
    r.tries = c.tries;
    EXPECT_EQ(record_usable(r, c.now, c.limit), c.usable) << c.now << " " << c.tries;
  }
  auto capped = record;
  capped.limit_secs = 9'000'000;
  EXPECT_TRUE(record_usable(capped, 1000 + 1'209'599, std::nullopt));
  EXPECT_FALSE(record_usable(capped, 1000 + 1'209'600, std::nullopt));
}

TEST_F(HelloOps, KeepLeavesAnUnusableRecordAloneTakeForgetsIt) {
  for (const std::uint32_t tries : {0u, 5u}) {
    store_record(tries == 0 ? kNow - 600 : kNow - 10, 600, tries);
    EXPECT_EQ(keep(), HelloKeepResult::kGone);
    EXPECT_TRUE(stored());
    EXPECT_TRUE(provider->calls().empty());
  }
  ASSERT_EQ(hello_keep(state, "other-account", "s", "t", kNow, 0), HelloKeepResult::kGone);
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeGone>(take()));
  EXPECT_FALSE(fs::exists(state.store.record_path));
}

TEST_F(HelloOps, OneHelloOpAtATime) {
  store_record();
  ASSERT_EQ(keep(), HelloKeepResult::kStored);
  // A take while a keep waits on the user is busy at once, and the keep goes on.
  quick::HelloTakeOutcome during_keep = quick::HelloTakeFailed{};
  provider->during_prompt = [&] {
    std::thread([&] { during_keep = take(); }).join();
    provider->during_prompt = nullptr;
  };
  EXPECT_EQ(keep(), HelloKeepResult::kStored);
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeBusy>(during_keep));

  // A keep while a take waits is busy before it looks at the record.
  HelloKeepResult during_take = HelloKeepResult::kStored;
  while_prompting([&] { during_take = hello_keep(state, "no-such-account", "s", "t", kNow, 0); });
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeOk>(take()));
  EXPECT_EQ(during_take, HelloKeepResult::kBusy);

  // A take looks at the record first: an unusable one is gone (and forgotten), not busy.
  quick::HelloTakeOutcome expired_take = quick::HelloTakeBusy{};
  while_prompting(
      [&] { expired_take = hello_take(state, kAccount, std::nullopt, kNow + 10'000, 0); });
  EXPECT_EQ(keep(), HelloKeepResult::kGone);  // the take forgot the record meanwhile
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeGone>(expired_take));
  EXPECT_FALSE(stored());
}

TEST_F(HelloOps, CancelledPrompts) {
  store_record();
  provider->create_error = HelloError::kCancelled;
  EXPECT_EQ(keep(), HelloKeepResult::kCancelled);
  EXPECT_TRUE(provider->existing().empty());
  EXPECT_TRUE(provider->deleted().empty());

  provider->create_error.reset();
  provider->sign_error = HelloError::kCancelled;
  EXPECT_EQ(keep(), HelloKeepResult::kCancelled);
  EXPECT_TRUE(provider->existing().empty());  // the second prompt's cancel deletes the first's key
  EXPECT_EQ(provider->deleted().size(), 1u);
  EXPECT_FALSE(stored()->hello);

  provider->sign_error.reset();
  ASSERT_EQ(keep(), HelloKeepResult::kStored);
  provider->sign_error = HelloError::kCancelled;
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeCancelled>(take()));
  provider->sign_error = HelloError::kFailed;
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeFailed>(take()));
  EXPECT_TRUE(stored()->hello);  // neither touches the record
}

TEST_F(HelloOps, ACredentialRemovedFromThePcDropsThePart) {
  store_record();
  ASSERT_EQ(keep(), HelloKeepResult::kStored);
  provider->remove_outside(stored()->hello->name);
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeGone>(take()));
  const auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->hello);
  EXPECT_EQ(key->deletions.load(), 0);  // the PIN part and its key stay
}

TEST_F(HelloOps, APartThatDoesNotOpen) {
  // A character changed mid-text: still canonical base64, but no longer what was sealed.
  const auto altered = [](std::string text) {
    char& c = text[text.size() / 2];
    c = c == 'A' ? 'B' : 'A';
    return text;
  };
  using Change = std::function<void(quick_store::HelloPart&)>;
  const struct {
    const char* name;
    std::string_view secret;
    Change change;
    bool newer_keep_meanwhile;
    bool opens;  // false: gone, and the part dropped unless a newer keep came meanwhile
  } cases[] = {
      {"challenge not base64", "hello-secret",
       [](quick_store::HelloPart& part) { part.challenge = "not base64!"; }, false, false},
      {"another challenge", "hello-secret",
       [](quick_store::HelloPart& part) { part.challenge = std::string(43, 'A') + "="; }, false,
       false},
      {"private key altered", "hello-secret",
       [&](quick_store::HelloPart& part) { part.private_w = altered(part.private_w); }, false,
       false},
      {"secret altered", "hello-secret",
       [&](quick_store::HelloPart& part) { part.secret_w = altered(part.secret_w); }, false, false},
      {"secret not UTF-8", "hello \xC3\x28 secret", [](quick_store::HelloPart&) {}, false, false},
      {"private key altered, a newer keep meanwhile", "hello-secret",
       [&](quick_store::HelloPart& part) { part.private_w = altered(part.private_w); }, true,
       false},
      {"refresh token altered", "hello-secret",
       [&](quick_store::HelloPart& part) { part.token_w = altered(part.token_w); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_record();
    provider->during_prompt = nullptr;
    ASSERT_EQ(keep(c.secret), HelloKeepResult::kStored);
    auto record = *stored();
    c.change(*record.hello);
    ASSERT_TRUE(save_record(*protector, state.store.record_path, record));
    if (c.newer_keep_meanwhile) provider->during_prompt = [this] { newer_keep(); };
    const auto deleted_before = provider->deleted().size();

    auto taken = take();
    const auto after = stored();
    ASSERT_TRUE(after);  // the PIN part and its key stay in every case
    EXPECT_EQ(key->deletions.load(), 0);
    if (c.opens) {
      auto* ok = std::get_if<quick::HelloTakeOk>(&taken);
      ASSERT_NE(ok, nullptr);
      EXPECT_EQ(ok->secret.view(), c.secret);
      EXPECT_FALSE(ok->refresh_token);
      EXPECT_EQ(after->hello, record.hello);
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<quick::HelloTakeGone>(taken));
    if (c.newer_keep_meanwhile) {
      EXPECT_EQ(after->hello, record.hello);
      EXPECT_EQ(provider->deleted().size(), deleted_before);
    } else {
      EXPECT_FALSE(after->hello);
      EXPECT_EQ(provider->deleted().size(), deleted_before + 1);
      EXPECT_EQ(provider->deleted().back(), record.hello->name);
    }
  }
}

TEST_F(HelloOps, LifetimeEndingDuringThePrompt) {
  // The keep's prompts may outlast the record: the part is stored all the same.
  store_record(kNow - 590, 600);
  provider->during_prompt = [this] { clock += 30'000; };
  EXPECT_EQ(keep(), HelloKeepResult::kStored);
  // The take counts the prompt's time: past the window the record is forgotten.
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeGone>(take()));
  EXPECT_FALSE(fs::exists(state.store.record_path));
  EXPECT_EQ(key->deletions.load(), 1);
}

TEST_F(HelloOps, PromptTimeCountsInWholeSecondsOfItsSpan) {
  // The record has one second left at the take's `now`.
  struct Case {
    std::uint64_t start_ms;
    std::uint64_t prompt_ms;
    bool opens;
  };
  for (const Case c : {Case{100'999, 2, true}, Case{100'000, 999, true},
                       Case{100'500, 1'000, false}, Case{100'999, 1'001, false}}) {
    SCOPED_TRACE(c.start_ms);
    store_record(kNow - 599, 600);
    provider->during_prompt = nullptr;
    ASSERT_EQ(keep(), HelloKeepResult::kStored);
    clock = c.start_ms;
    provider->during_prompt = [this, c] { clock += c.prompt_ms; };
    EXPECT_EQ(std::holds_alternative<quick::HelloTakeOk>(take()), c.opens);
    EXPECT_EQ(fs::exists(state.store.record_path), c.opens);
  }
}

TEST_F(HelloOps, WhatChangesDuringThePromptWins) {
  store_record();
  // "token" during the keep's prompts: the newer token is the one sealed.
  provider->during_prompt = [this] { state.pending_token.offer(kAccount, "rt-newer"); };
  ASSERT_EQ(keep(), HelloKeepResult::kStored);
  provider->during_prompt = nullptr;
  auto taken = take();
  ASSERT_TRUE(std::holds_alternative<quick::HelloTakeOk>(taken));
  EXPECT_EQ(std::get<quick::HelloTakeOk>(taken).refresh_token->view(), "rt-newer");

  // A new keep (the keeper's epoch moved) during the prompts: gone, and the new credential deleted.
  const auto deleted_before = provider->deleted().size();
  provider->during_prompt = [this] { newer_keep(); };
  EXPECT_EQ(keep("other"), HelloKeepResult::kGone);
  EXPECT_EQ(provider->deleted().size(), deleted_before + 1);
  // And during a take's prompt: the result is thrown away.
  EXPECT_TRUE(std::holds_alternative<quick::HelloTakeGone>(take()));
  EXPECT_TRUE(stored()->hello);  // the record is left to the newer keep
}

TEST_F(HelloOps, NoSecretLeftInFreedMemory) {
  const std::string marker = "hello-marker-Pz8Kd3";
  const std::string token = "token-" + marker;
  store_record();
  std::size_t dirty = 0;
  {
    testing::HeapWatch watch({marker});
    ASSERT_EQ(keep(marker, token), HelloKeepResult::kStored);
    {
      auto taken = take();
      ASSERT_TRUE(std::holds_alternative<quick::HelloTakeOk>(taken));
    }
    dirty = watch.dirty();
  }
  EXPECT_EQ(dirty, 0u);
}

}  // namespace
}  // namespace pelmoran::store
