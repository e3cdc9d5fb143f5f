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

QuickReply reply(SecretJson body, std::uint16_t status = 200) { return {std::move(body), status}; }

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

class Handler {
 public:
  explicit Handler(const QuickContext& context) : context_(context), backend_(context.backend) {}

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
    auto held = hold_kept_entry(context_.kept);
    if (!write_kept_entry(context_.kept, entry)) {
      clear_kept_entry(context_.kept);
      held.unlock();
      if (backend_ != nullptr) backend_->backend_forget(std::nullopt);
      return not_kept();
    }
    held.unlock();
    if (backend_ == nullptr) return lasts_reply("running");
    if (request.restart == true && request.tenant_id && request.refresh_token &&
        backend_->backend_tpm_usable()) {
      const bool started = backend_->start_keep(KeepJob{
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
    backend_->backend_forget(std::nullopt);
    return lasts_reply("running");
  }

  QuickReply operator()(const TakeRequest& request) {
    auto held = hold_kept_entry(context_.kept);
    auto entry = read_kept_entry(context_.kept);
    if (entry && entry->account_id.view() == request.account_id.view()) {
      return take_kept(request, std::move(*entry), held);
    }
    entry.reset();
    const std::uint64_t version = kept_entry_version(context_.kept);
    held.unlock();
    return take_from_backend(request, version);
  }

  QuickReply operator()(const HelloKeepRequest& request) {
    if (!passes_account_rule(request.account_id.view()) ||
        !passes_length_rule(request.hello_secret.view()) ||
        !passes_length_rule(request.refresh_token.view())) {
      return bad_request();
    }
    if (backend_ == nullptr) return flag_reply("gone");
    switch (backend_->hello_keep(request.account_id.view(), request.hello_secret.view(),
                                 request.refresh_token.view(), now())) {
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
    const auto outcome = backend_->hello_take(request.account_id.view(), request.limit_secs, now());
    return std::visit(Overloaded{
                          [](const HelloTakeOk& ok) {
                            return secret_reply(ok.at, ok.secret.view(), ok.refresh_token);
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
    if (request.restart_only != true) {
      const auto held = hold_kept_entry(context_.kept);
      if (!request.account_id) {
        clear_kept_entry(context_.kept);
      } else if (auto entry = read_kept_entry(context_.kept);
                 entry && kept_entry_matches(request.account_id->view(), std::move(*entry))) {
        clear_kept_entry(context_.kept);
      }
    }
    if (backend_ != nullptr) {
      backend_->backend_forget(request.account_id
                                   ? std::optional<std::string_view>(request.account_id->view())
                                   : std::nullopt);
    }
    return empty_reply();
  }

 private:
  std::uint64_t now() const { return context_.clock(); }

  // `held` is the kept entry's turn, given back before the backend is asked.
  QuickReply take_kept(const TakeRequest& request, KeptEntry entry,
                       std::unique_lock<std::mutex>& held) {
    // A smaller "limitSecs" shortens the entry's lifetime for good: every write below keeps it.
    if (request.limit_secs && *request.limit_secs != 0 && *request.limit_secs < entry.limit_secs) {
      entry.limit_secs = *request.limit_secs;
    }
    const std::uint64_t clock_now = now();
    if (clock_now < entry.at ||
        clock_now - entry.at >= std::min(entry.limit_secs, kLifetimeCapSecs) ||
        entry.tries > kMaxTries) {
      clear_kept_entry(context_.kept);
      return flag_reply("gone");
    }
    // The try counts before anything is compared.
    KeptEntry counted = clone_kept_entry(entry);
    counted.tries = entry.tries + 1;
    if (!write_kept_entry(context_.kept, counted)) {
      clear_kept_entry(context_.kept);
      return flag_reply("gone");
    }
    if (!verifiers_equal(entry.verifier.view(), request.verifier.view())) {
      if (counted.tries == kMaxTries + 1) {
        clear_kept_entry(context_.kept);
        held.unlock();
        if (backend_ != nullptr) backend_->backend_forget(entry.account_id.view());
      }
      return wrong_reply(kMaxTries - entry.tries);
    }
    KeptEntry opened = clone_kept_entry(entry);
    opened.tries = 0;
    write_kept_entry(context_.kept, opened);
    held.unlock();
    std::optional<secret::SecretString> token;
    if (request.want_token == true && backend_ != nullptr) {
      auto outcome = backend_->take_with_pin(request.account_id.view(), request.verifier.view(),
                                             request.limit_secs, now());
      if (auto* ok = std::get_if<TakeOk>(&outcome); ok != nullptr && ok->refresh_token) {
        token = std::move(ok->refresh_token);
      }
    }
    return secret_reply(entry.at, entry.secret.view(), token);
  }

  // `version`: the kept entry's when the take began. A keep, forget or take that wrote it while
  // the backend worked came later and wins: this take's entry is not written over it.
  QuickReply take_from_backend(const TakeRequest& request, std::uint64_t version) {
    if (backend_ == nullptr) return flag_reply("gone");
    const auto outcome = backend_->take_with_pin(request.account_id.view(), request.verifier.view(),
                                                 request.limit_secs, now());
    return std::visit(Overloaded{
                          [&](const TakeOk& ok) {
                            const auto held = hold_kept_entry(context_.kept);
                            if (kept_entry_version(context_.kept) == version) {
                              write_kept_entry(context_.kept, KeptEntry{request.account_id,
                                                                        ok.secret, request.verifier,
                                                                        0, ok.at, ok.limit_secs});
                            }
                            return secret_reply(ok.at, ok.secret.view(), ok.refresh_token);
                          },
                          [](const TakeWrong& wrong) { return wrong_reply(wrong.tries_left); },
                          [](const TakeGone&) { return flag_reply("gone"); },
                          [](const TakeLocked&) { return locked_reply(); },
                      },
                      outcome);
  }

  const QuickContext& context_;
  QuickBackend* backend_;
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

secret::SecretString write_reply(const QuickReply& reply) {
  // Not nlohmann's serializer: it escapes through scratch on its own stack that it never wipes,
  // and a take reply carries the secret.
  return json::write_secret_compact(reply.body);
}

}  // namespace pelmoran::quick
