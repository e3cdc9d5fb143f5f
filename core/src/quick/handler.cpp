#include "quick/handler.hpp"

#include <algorithm>
#include <utility>

#include "json/scanner.hpp"
#include "json/secret_writer.hpp"
#include "quick/request.hpp"

namespace pelmoran::quick {
namespace {

using json::SecretJson;

constexpr std::size_t kMaxAccountBytes = 128;
constexpr std::size_t kMaxLengthRuleBytes = 512;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

QuickReply reply(SecretJson body, std::uint16_t status = 200) {
  return {std::move(body), status, std::nullopt};
}

QuickReply empty_reply() { return reply(SecretJson::object()); }

QuickReply flag_reply(const char* flag) {
  SecretJson body = SecretJson::object();
  body[flag] = true;
  return reply(std::move(body));
}

QuickReply bad_request() {
  SecretJson body = SecretJson::object();
  body["error"] = "bad request";
  return reply(std::move(body), 400);
}

QuickReply not_kept() {
  SecretJson body = SecretJson::object();
  body["error"] = "not kept";
  return reply(std::move(body), 500);
}

QuickReply lasts_reply(const char* lasts) {
  SecretJson body = SecretJson::object();
  body["lasts"] = lasts;
  return reply(std::move(body));
}

QuickReply wrong_reply(std::uint64_t tries_left) {
  SecretJson body = SecretJson::object();
  body["triesLeft"] = tries_left;
  body["wrong"] = true;
  return reply(std::move(body));
}

QuickReply locked_reply() {
  SecretJson body = SecretJson::object();
  body["gone"] = true;
  body["locked"] = true;
  return reply(std::move(body));
}

// {"keptAt":…,"secret":…} with "refreshToken" when there is one. The outcome's texts are wiped
// with the outcome, once the caller drops it.
QuickReply secret_reply(std::uint64_t at, std::string_view secret,
                        const std::optional<secret::SecretString>& refresh_token) {
  SecretJson body = SecretJson::object();
  body["keptAt"] = at;
  body["secret"] = secret::SecretString(secret);
  if (refresh_token) body["refreshToken"] = *refresh_token;
  return reply(std::move(body));
}

// 1 to 128 bytes of printable ASCII without space.
bool passes_account_rule(std::string_view text) {
  if (text.empty() || text.size() > kMaxAccountBytes) return false;
  return std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// 1 to 512 bytes of anything.
bool passes_length_rule(std::string_view text) {
  return !text.empty() && text.size() <= kMaxLengthRuleBytes;
}

// The work depends only on the longer length, never on where the texts differ; texts of
// different lengths never match.
bool verifiers_equal(std::string_view kept, std::string_view given) {
  const std::size_t a = kept.size();
  const std::size_t b = given.size();
  std::uint64_t accumulator = static_cast<std::uint64_t>(a ^ b);
  const std::size_t longer = std::max(a, b);
  for (std::size_t i = 0; i < longer; ++i) {
    const auto x = static_cast<unsigned char>(i < a ? kept[i] : 0);
    const auto y = static_cast<unsigned char>(i < b ? given[i] : 0);
    accumulator |= static_cast<std::uint64_t>(x ^ y);
  }
  return accumulator == 0;
}

QuickReply withheld(Ending why, bool hello) {
  if (why == Ending::kLock) return hello ? flag_reply("cancelled") : locked_reply();
  return flag_reply("gone");
}

// What the kept path of a take found, under the keeper's turn: the reply, or a match whose
// secret goes out once the backend has been asked for the token.
struct KeptMatch {
  std::uint64_t at = 0;
  secret::SecretString secret;
};
using KeptVerdict = std::variant<QuickReply, KeptMatch>;

class Handler {
 public:
  explicit Handler(const QuickContext& context)
      : context_(context),
        keeper_(context.keeper),
        backend_(context.backend),
        began_(context.began.value_or(context.keeper.epoch())) {}

  QuickReply operator()(const HelloRequest&) {
    SecretJson body = SecretJson::object();
    body["app"] = "PelmoranDesktop";
    body["v"] = std::uint64_t{1};
    return reply(std::move(body));
  }

  QuickReply operator()(const AboutRequest&) {
    bool hello = false;
    bool restart = false;
    if (backend_ != nullptr) {
      // The page's question never waits for the TPM: until a look has found it usable, what
      // is kept lasts only while the app runs.
      restart = backend_->backend_tpm_usable_now();
      hello = backend_->hello_available();
    }
    SecretJson body = SecretJson::object();
    body["hello"] = hello;
    body["lasts"] = restart ? "restart" : "running";
    return reply(std::move(body));
  }

  QuickReply operator()(const PeekRequest&) {
    if (backend_ == nullptr) return empty_reply();
    auto record = backend_->peek_record(now());
    if (!record) return empty_reply();
    SecretJson body = SecretJson::object();
    body["accountId"] = record->account_id;
    body["tenantId"] = record->tenant_id;
    if (backend_->can_hello_take(record->account_id.view(), now())) body["hello"] = true;
    return reply(std::move(body));
  }

  QuickReply operator()(TokenRequest& request) {
    if (!passes_account_rule(request.account_id.view()) ||
        !passes_length_rule(request.refresh_token.view())) {
      return bad_request();
    }
    if (backend_ != nullptr) {
      backend_->rewrap_token(request.account_id.view(), request.refresh_token.view());
    }
    return empty_reply();
  }

  QuickReply operator()(KeepRequest& request) {
    if (!passes_account_rule(request.account_id.view()) ||
        !passes_length_rule(request.secret.view()) ||
        !passes_length_rule(request.verifier.view()) ||
        (request.tenant_id && !passes_account_rule(request.tenant_id->view())) ||
        (request.refresh_token && !passes_length_rule(request.refresh_token->view()))) {
      return bad_request();
    }
    const std::uint64_t clock_now = now();
    const std::uint64_t at =
        request.full_unlock_at ? std::min(clock_now, *request.full_unlock_at) : clock_now;
    const std::uint64_t limit_secs = request.limit_secs && *request.limit_secs != 0
                                         ? std::min(*request.limit_secs, kLifetimeCapSecs)
                                         : kLifetimeCapSecs;
    const KeptEntry entry{request.account_id, request.secret, request.verifier, 0, at, limit_secs};
    // Answered from what is known of the TPM now, never after a look at it (a look that is due
    // starts on a thread of its own): until a look has found it usable, what is kept lasts only
    // while the app runs. Asked before the turn is taken, which it does not need.
    const bool lasting = backend_ != nullptr && request.restart == true && request.tenant_id &&
                         request.refresh_token && backend_->backend_tpm_usable_now();
    auto turn = keeper_.hold();
    // A keep that the page of an earlier origin sent before the wipe finds nothing to keep for.
    if (keeper_.ended(began_, Work::kPageRequest, request.account_id.view())) return not_kept();
    if (!write_kept_entry(keeper_.entry(), entry)) {
      clear_kept_entry(keeper_.entry());
      keeper_.move(turn, Ending::kForgetAll);
      if (backend_ != nullptr) backend_->backend_forget(turn, std::nullopt);
      return not_kept();
    }
    keeper_.move(turn, Ending::kKeep, request.account_id.view());
    if (backend_ == nullptr) return lasts_reply("running");
    if (lasting) {
      const bool started =
          backend_->start_keep(std::move(turn), KeepJob{
                                                    std::move(request.account_id),
                                                    std::move(*request.tenant_id),
                                                    std::move(request.secret),
                                                    std::move(request.verifier),
                                                    std::move(*request.refresh_token),
                                                    at,
                                                    limit_secs,
                                                });
      // Without its task nothing will last across a restart.
      return lasts_reply(started ? "restart" : "running");
    }
    backend_->backend_forget(turn, std::nullopt);
    return lasts_reply("running");
  }

  QuickReply operator()(const TakeRequest& request) {
    KeptVerdict verdict;
    bool kept = false;
    {
      const auto turn = keeper_.hold();
      if (const auto why = keeper_.ended(began_, Work::kTake, request.account_id.view())) {
        return withheld(*why, false);
      }
      // An entry of another account stays, unless the backend's take replaces it.
      if (auto entry = read_kept_entry(keeper_.entry());
          entry && entry->account_id.view() == request.account_id.view()) {
        kept = true;
        verdict = judge_kept(turn, request, std::move(*entry));
      }
    }
    if (!kept) return take_from_backend(request);
    if (auto* answered = std::get_if<QuickReply>(&verdict)) return std::move(*answered);
    auto& match = std::get<KeptMatch>(verdict);
    std::optional<secret::SecretString> token;
    if (request.want_token == true && backend_ != nullptr) {
      // What the page needs is known already: a take stalled in the TPM must not hold it up.
      auto outcome = backend_->take_token(request.account_id.view(), request.verifier.view(),
                                          request.limit_secs, now(), began_);
      if (auto* ok = std::get_if<TakeOk>(&outcome); ok != nullptr && ok->refresh_token) {
        token = std::move(ok->refresh_token);
      }
    }
    return secret_reply_of(request.account_id, match.at, match.secret.view(), token, false);
  }

  QuickReply operator()(const HelloKeepRequest& request) {
    if (!passes_account_rule(request.account_id.view()) ||
        !passes_length_rule(request.hello_secret.view()) ||
        !passes_length_rule(request.refresh_token.view())) {
      return bad_request();
    }
    if (backend_ == nullptr) return flag_reply("gone");
    switch (backend_->hello_keep(request.account_id.view(), request.hello_secret.view(),
                                 request.refresh_token.view(), now(), began_)) {
      case HelloKeepResult::kStored:
        return flag_reply("hello");
      case HelloKeepResult::kCancelled:
        return flag_reply("cancelled");
      case HelloKeepResult::kGone:
        return flag_reply("gone");
      case HelloKeepResult::kBusy:
        return flag_reply("busy");
      case HelloKeepResult::kFailed:
        break;
    }
    return flag_reply("failed");
  }

  QuickReply operator()(const HelloTakeRequest& request) {
    if (!passes_account_rule(request.account_id.view())) return bad_request();
    if (backend_ == nullptr) return flag_reply("gone");
    const auto outcome =
        backend_->hello_take(request.account_id.view(), request.limit_secs, now(), began_);
    return std::visit(Overloaded{
                          [&](const HelloTakeOk& ok) {
                            return secret_reply_of(request.account_id, ok.at, ok.secret.view(),
                                                   ok.refresh_token, true);
                          },
                          [](const HelloTakeCancelled&) { return flag_reply("cancelled"); },
                          [](const HelloTakeBusy&) { return flag_reply("busy"); },
                          [](const HelloTakeGone&) { return flag_reply("gone"); },
                          [](const HelloTakeFailed&) { return flag_reply("failed"); },
                      },
                      outcome);
  }

  QuickReply operator()(const HelloForgetRequest& request) {
    if (!passes_account_rule(request.account_id.view())) return bad_request();
    if (backend_ != nullptr) backend_->hello_forget(request.account_id.view());
    return empty_reply();
  }

  QuickReply operator()(const ForgetRequest& request) {
    const std::optional<std::string_view> account =
        request.account_id ? std::optional<std::string_view>(request.account_id->view())
                           : std::nullopt;
    const auto turn = keeper_.hold();
    if (request.restart_only != true) {
      if (!account) {
        clear_kept_entry(keeper_.entry());
      } else if (auto entry = read_kept_entry(keeper_.entry());
                 entry && kept_entry_matches(*account, std::move(*entry))) {
        clear_kept_entry(keeper_.entry());
      }
    }
    // Whatever it finds: a take of that account that began before it hands out nothing now.
    keeper_.move(turn, account ? Ending::kForget : Ending::kForgetAll, account);
    if (backend_ != nullptr) backend_->backend_forget(turn, account);
    return empty_reply();
  }

 private:
  std::uint64_t now() const { return context_.clock(); }

  QuickReply secret_reply_of(const secret::SecretString& account_id, std::uint64_t at,
                             std::string_view secret,
                             const std::optional<secret::SecretString>& refresh_token,
                             bool hello) const {
    QuickReply answer = secret_reply(at, secret, refresh_token);
    answer.shows = ShownSecret{secret::SecretString(account_id.view()), began_, hello};
    return answer;
  }

  // The kept path up to its verdict, all under one turn: the count, the comparison and, on the
  // fifth miss, the forget of that account's record.
  KeptVerdict judge_kept(const Keeper::Turn& turn, const TakeRequest& request, KeptEntry entry) {
    // A smaller "limitSecs" shortens the entry's lifetime for good: every write below keeps it.
    if (request.limit_secs && *request.limit_secs != 0 && *request.limit_secs < entry.limit_secs) {
      entry.limit_secs = *request.limit_secs;
    }
    const std::uint64_t clock_now = now();
    // The account's one count: the entry's as it last saw it, raised to what the run knows to be
    // on the record or owed to it (misses the TPM judged, or judged before a restart).
    const std::uint32_t before =
        std::max(entry.tries, keeper_.known_tries(turn, entry.account_id.view()).value_or(0));
    if (clock_now < entry.at ||
        clock_now - entry.at >= std::min(entry.limit_secs, kLifetimeCapSecs) ||
        before > kMaxTries) {
      clear_kept_entry(keeper_.entry());
      return flag_reply("gone");
    }
    // The try counts before anything is compared.
    KeptEntry counted = clone_kept_entry(entry);
    counted.tries = before + 1;
    if (!write_kept_entry(keeper_.entry(), counted)) {
      clear_kept_entry(keeper_.entry());
      return flag_reply("gone");
    }
    if (!verifiers_equal(entry.verifier.view(), request.verifier.view())) {
      std::uint32_t count = counted.tries;
      if (count <= kMaxTries && backend_ != nullptr) {
        // The record counts the miss too: a window that lets the entry go, or a restart, must
        // not give the PIN five more tries on the record. What it answers is the count it left,
        // the misses it held that memory did not know included; above the limit it ended every
        // copy of the account already.
        count = std::max(count, backend_->count_kept_tries(turn, entry.account_id.view(), count));
        if (count > kMaxTries) return wrong_reply(0);
      }
      if (count > kMaxTries) {
        clear_kept_entry(keeper_.entry());
        keeper_.move(turn, Ending::kForget, entry.account_id.view());
        if (backend_ != nullptr) backend_->backend_forget(turn, entry.account_id.view());
        return wrong_reply(0);
      }
      if (count != counted.tries) {
        counted.tries = count;
        if (!write_kept_entry(keeper_.entry(), counted)) clear_kept_entry(keeper_.entry());
      }
      keeper_.set_known_tries(turn, entry.account_id.view(), count);
      return wrong_reply(kMaxTries + 1 - count);
    }
    KeptEntry opened = clone_kept_entry(entry);
    opened.tries = 0;
    write_kept_entry(keeper_.entry(), opened);
    keeper_.set_known_tries(turn, entry.account_id.view(), 0);
    // Misses judged in memory were counted on the record as well; a right PIN ends them there
    // too. Without misses since the last reset there is nothing to write.
    if (before != 0 && backend_ != nullptr) {
      (void)backend_->count_kept_tries(turn, entry.account_id.view(), 0);
    }
    return KeptMatch{entry.at, std::move(entry.secret)};
  }

  QuickReply take_from_backend(const TakeRequest& request) {
    if (backend_ == nullptr) return flag_reply("gone");
    const auto outcome = backend_->take_with_pin(request.account_id.view(), request.verifier.view(),
                                                 request.limit_secs, now(), began_);
    return std::visit(
        Overloaded{
            [&](const TakeOk& ok) {
              const auto turn = keeper_.hold();
              // A lock, forget, wipe or keep since the request began: nothing of it is kept and
              // nothing handed out.
              if (const auto why = keeper_.ended(began_, Work::kTake, request.account_id.view())) {
                return withheld(*why, false);
              }
              // A backend that put the account in memory itself may have counted a miss on it
              // since: that entry stands. One let go since is made again with the account's
              // count as it stands now, never a fresh one.
              if (auto entry = read_kept_entry(keeper_.entry());
                  !entry || entry->account_id.view() != request.account_id.view()) {
                write_kept_entry(
                    keeper_.entry(),
                    KeptEntry{request.account_id, ok.secret, request.verifier,
                              keeper_.known_tries(turn, request.account_id.view()).value_or(0),
                              ok.at, ok.limit_secs});
              }
              return secret_reply_of(request.account_id, ok.at, ok.secret.view(), ok.refresh_token,
                                     false);
            },
            [](const TakeWrong& wrong) { return wrong_reply(wrong.tries_left); },
            [](const TakeGone&) { return flag_reply("gone"); },
            [](const TakeLocked&) { return locked_reply(); },
        },
        outcome);
  }

  const QuickContext& context_;
  Keeper& keeper_;
  QuickBackend* backend_;
  const std::uint64_t began_;
};

}  // namespace

QuickReply handle_quick_request(const QuickContext& context, std::string_view body) {
  if (body.size() > kMaxBodyBytes) return bad_request();
  json::JsonScanner scanner(body);
  auto request = decode_quick_request(scanner);
  if (!request || !scanner.only_whitespace_left()) return bad_request();
  Handler handler(context);
  return std::visit(handler, *request);
}

std::optional<QuickReply> withheld_reply(const Keeper& keeper, const ShownSecret& shows) {
  const auto why = keeper.ended(shows.began, Work::kTake, shows.account_id.view());
  if (!why) return std::nullopt;
  return withheld(*why, shows.hello);
}

QuickReply withheld_on_lock(const ShownSecret& shows) {
  return withheld(Ending::kLock, shows.hello);
}

secret::SecretString write_reply(const QuickReply& reply) {
  // Not nlohmann's serializer: it escapes through scratch on its own stack that it never wipes,
  // and a take reply carries the secret.
  return json::write_secret_compact(reply.body);
}

}  // namespace pelmoran::quick
