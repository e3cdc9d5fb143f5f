/*
 * Stands in for the quick-unlock backend in tests. Each override appends its operation name to
 * `calls`, copies its arguments into that operation's own list, and returns whatever the matching
 * public answer field holds. A test sets the answers before driving the handler, then reads
 * `calls` for the order of operations and the lists for what each was given. take_with_pin and
 * take_token share both `takes` and the `take` answer, so only `calls` tells them apart.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quick/handler.hpp"

namespace pelmoran::testing {

// A backend that answers what the test set and writes down every call, with its arguments, in
// the order of the calls.
class FakeQuickBackend final : public quick::QuickBackend {
 public:
  // One take_with_pin or take_token call; the last, unnamed argument of both is not kept.
  struct TakeCall {
    std::string account_id;
    std::string verifier;
    std::optional<std::uint64_t> limit_secs;
    std::uint64_t now;
  };
  // The job given to start_keep, with its secret strings copied out as plain text so a test can
  // compare them; the Turn is not kept.
  struct KeepCall {
    std::string account_id, tenant_id, secret, verifier, refresh_token;
    std::uint64_t at, limit_secs;
  };
  struct CanHelloTakeCall {
    std::string account_id;
    std::uint64_t now;
    // Defaulted equality lets a test compare a whole recorded list against an expected one.
    bool operator==(const CanHelloTakeCall&) const = default;
  };
  struct HelloKeepCall {
    std::string account_id, hello_secret, refresh_token;
    std::uint64_t now;
    bool operator==(const HelloKeepCall&) const = default;
  };
  struct HelloTakeCall {
    std::string account_id;
    std::optional<std::uint64_t> limit_secs;
    std::uint64_t now;
    bool operator==(const HelloTakeCall&) const = default;
  };

  // Answer fields stay as set until the test changes them, so each call of one operation gets the
  // same answer; by default there is no TPM, no Hello and no record, takes answer TakeGone,
  // start_keep reports started and hello_keep reports kStored.
  bool tpm_usable = false;
  bool hello = false;
  bool can_hello = false;
  bool keep_started = true;
  // Empty makes peek_record answer no record; otherwise each peek wraps fresh copies of both
  // strings.
  std::optional<std::pair<std::string, std::string>> record;  // account id, tenant id
  quick::TakeOutcome take = quick::TakeGone{};
  quick::HelloKeepResult hello_keep_result = quick::HelloKeepResult::kStored;
  quick::HelloTakeOutcome hello_take_outcome = quick::HelloTakeGone{};

  // Runs once, inside the next take_with_pin, as requests answered while the TPM works would.
  std::function<void()> during_take;

  std::vector<std::string> calls;  // operation names in order
  // Holds nullopt where backend_forget was given no account id.
  std::vector<std::optional<std::string>> forgets;
  std::vector<TakeCall> takes;
  std::vector<KeepCall> keeps;
  std::vector<std::uint64_t> peeks;  // the time each peek was given
  std::vector<CanHelloTakeCall> can_hello_takes;
  std::vector<HelloKeepCall> hello_keeps;
  std::vector<HelloTakeCall> hello_takes;
  std::vector<std::string> hello_forgets;

  bool backend_tpm_usable_now() override {
    calls.push_back("backend_tpm_usable_now");
    return tpm_usable;
  }
  std::optional<quick::PeekedRecord> peek_record(std::uint64_t now) override {
    calls.push_back("peek_record");
    peeks.push_back(now);
    if (!record) return std::nullopt;
    return quick::PeekedRecord{secret::SecretString(record->first),
                               secret::SecretString(record->second)};
  }
  bool start_keep(quick::Keeper::Turn, quick::KeepJob job) override {
    calls.push_back("start_keep");
    keeps.push_back({std::string(job.account_id.view()), std::string(job.tenant_id.view()),
                     std::string(job.secret.view()), std::string(job.verifier.view()),
                     std::string(job.refresh_token.view()), job.at, job.limit_secs});
    return keep_started;
  }
  quick::TakeOutcome take_with_pin(std::string_view account_id, std::string_view verifier,
                                   std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                   std::uint64_t) override {
    calls.push_back("take_with_pin");
    takes.push_back({std::string(account_id), std::string(verifier), limit_secs, now});
    // The exchange empties the hook before running it, so it runs once even if it calls
    // take_with_pin again; it runs after the call is recorded.
    if (during_take) std::exchange(during_take, nullptr)();
    // `take` is read after the hook, so a hook that changes it changes this call's answer.
    return take;
  }
  quick::TakeOutcome take_token(std::string_view account_id, std::string_view verifier,
                                std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                std::uint64_t) override {
    calls.push_back("take_token");
    // Records into the same list as take_with_pin but runs no hook.
    takes.push_back({std::string(account_id), std::string(verifier), limit_secs, now});
    return take;
  }
  std::uint32_t count_kept_tries(const quick::Keeper::Turn&, std::string_view account_id,
                                 std::uint32_t tries) override {
    // The arguments ride inside the name, e.g. "count_kept_tries:acct:3", and the tries come back
    // unchanged.
    calls.push_back("count_kept_tries:" + std::string(account_id) + ":" + std::to_string(tries));
    return tries;
  }
  void rewrap_token(std::string_view account_id, std::string_view refresh_token) override {
    // The refresh token lands in `calls` as plain text, so a test can check the value passed.
    calls.push_back("rewrap_token:" + std::string(account_id) + ":" + std::string(refresh_token));
  }
  void backend_forget(const quick::Keeper::Turn&,
                      std::optional<std::string_view> account_id) override {
    calls.push_back("backend_forget");
    forgets.push_back(account_id ? std::optional<std::string>(*account_id) : std::nullopt);
  }
  bool hello_available() override {
    calls.push_back("hello_available");
    return hello;
  }
  bool can_hello_take(std::string_view account_id, std::uint64_t now) override {
    calls.push_back("can_hello_take");
    can_hello_takes.push_back({std::string(account_id), now});
    return can_hello;
  }
  quick::HelloKeepResult hello_keep(std::string_view account_id, std::string_view hello_secret,
                                    std::string_view refresh_token, std::uint64_t now,
                                    std::uint64_t) override {
    calls.push_back("hello_keep");
    hello_keeps.push_back(
        {std::string(account_id), std::string(hello_secret), std::string(refresh_token), now});
    return hello_keep_result;
  }
  quick::HelloTakeOutcome hello_take(std::string_view account_id,
                                     std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                     std::uint64_t) override {
    calls.push_back("hello_take");
    hello_takes.push_back({std::string(account_id), limit_secs, now});
    return hello_take_outcome;
  }
  void hello_forget(std::string_view account_id) override {
    calls.push_back("hello_forget");
    hello_forgets.emplace_back(account_id);
  }
};

}  // namespace pelmoran::testing
