#include "prox_page/handler.hpp"

#include <algorithm>
#include <utility>

#include "codec/codec.hpp"
#include "json/scanner.hpp"
#include "prox_page/pairing.hpp"
#include "text/utf8.hpp"

namespace pelmoran::prox_page {
namespace {

ProxReply unavailable(std::string_view reason) {
  json::SecretJson body = json::SecretJson::object();
  body["error"] = json::SecretJson(secret::SecretString(reason));
  return ProxReply{503, std::move(body)};
}

// What an answer leaves to do once the proximity lock is released.
void settle(const ProxEndpoint& endpoint, ProxService& service, const ProxAnswer& answer) {
  // A save that the op put off, with no lock held; the answer does not depend on it.
  if (answer.pairing_save) service.save_pairing(*answer.pairing_save);
  // The settings lock is taken only now, with the proximity lock released: never both at once.
  if (!std::holds_alternative<KeepSettings>(answer.settings_change) && endpoint.update_settings) {
    service.settings_writes().flush([&](const SettingsChange& change) {
      endpoint.update_settings(
          [&](settings::Settings& settings) { apply_settings_change(settings, change); });
    });
  }
}

}  // namespace

std::string pc_name_of(const std::optional<std::string>& platform_name) {
  if (!platform_name || !text::is_valid_utf8(*platform_name)) return "PC";
  return *platform_name;
}

void apply_settings_change(settings::Settings& settings, const SettingsChange& change) {
  if (std::holds_alternative<ClearSettings>(change)) {
    settings.phone_nearby.reset();
  } else if (const auto* value = std::get_if<settings::PhoneNearby>(&change)) {
    settings.phone_nearby = *value;
  }
}

ProxReply handle_prox_request(const ProxEndpoint& endpoint, ProxRequest request) {
  // Published first, then stopped: once up, "starting" is never answered again.
  ProxService* service = endpoint.service ? endpoint.service() : nullptr;
  if (service == nullptr) {
    auto* early = endpoint.link_state ? endpoint.link_state() : nullptr;
    if (early != nullptr && std::holds_alternative<ProxVaultState>(request)) {
      // No proximity state yet: only the shared state's own locks are taken.
      (void)record_vault_state(*early, std::get<ProxVaultState>(request));
      return ProxReply{200, json::SecretJson::object()};
    }
    return unavailable("starting");
  }
  if (service->stopped()) return unavailable("stopped");

  // Read before waiting for the lock, so the time may be a little older than the lock.
  const std::int64_t now = endpoint.monotonic_ms();
  ProxAnswer answer;
  std::optional<PairConfirmation> confirmation;
  {
    const std::lock_guard proximity(service->proximity_lock());
    if (std::holds_alternative<ProxPairConfirm>(request)) {
      auto begun = begin_pair_confirm(service->core(), service->shared());
      if (auto* refused = std::get_if<ProxAnswer>(&begun)) {
        answer = std::move(*refused);
      } else {
        confirmation = std::move(std::get<PairConfirmation>(begun));
      }
    } else {
      const std::string pc_name =
          pc_name_of(endpoint.computer_name ? endpoint.computer_name() : std::nullopt);
      answer = answer_prox_op(service->core(), service->shared(), std::move(request), now, pc_name);
    }
    // Ordered here, among the changes that the phone-nearby thread makes under the same lock.
    if (!confirmation) service->settings_writes().produce(answer.settings_change);
  }
  if (confirmation) {
    // The reply says whether the pairing was saved, so the op waits for its own seal, with the
    // proximity lock released; the file is written and the pairing put in place under it again,
    // in one hold, so that no other change of the pairing comes between.
    auto sealed = service->seal_pairing(confirmation->record);
    {
      // The proximity lock again, before the settings lock (taken only after it is released).
      const std::lock_guard proximity(service->proximity_lock());
      answer = finish_pair_confirm(service->core(), service->shared(), *confirmation, sealed);
      answer.pairing_save = service->core().take_pairing_save();
      service->settings_writes().produce(answer.settings_change);
    }
    finish_ext_enrollment(service->shared(), *confirmation);
    // The extension's key pair was sealed with no lock held: a lock meanwhile overtook the answer.
    // The count of locks is read first, so that the proximity lock is taken again only for an
    // undo.
    std::optional<ProxAnswer> overtaken;
    if (answer.undo_untaken && service->shared().vault_locks.load() != confirmation->vault_locks) {
      const std::lock_guard proximity(service->proximity_lock());
      overtaken = undo_if_lock_overtook(service->core(), service->shared(), *confirmation, answer);
      if (overtaken) {
        overtaken->pairing_save = service->core().take_pairing_save();
        service->settings_writes().produce(overtaken->settings_change);
      }
    }
    if (overtaken) {
      // The pairing's own saves first, then the undo's, in the order they were made.
      settle(endpoint, *service, answer);
      answer = std::move(*overtaken);
    }
  }
  settle(endpoint, *service, answer);
  return ProxReply{answer.status, std::move(answer.body), answer.if_locked, answer.undo_untaken};
}

void undo_untaken_pairing(const ProxEndpoint& endpoint, const proximity::PairingId& pairing_id) {
  ProxService* service = endpoint.service ? endpoint.service() : nullptr;
  if (service == nullptr || service->stopped()) return;
  std::optional<ProxAnswer> undone;
  {
    const std::lock_guard proximity(service->proximity_lock());
    undone = undo_untaken_pairing(service->core(), service->shared(), pairing_id);
    if (!undone) return;
    undone->pairing_save = service->core().take_pairing_save();
    service->settings_writes().produce(undone->settings_change);
  }
  settle(endpoint, *service, *undone);
}

std::optional<quick::EndpointReply> RoutedProxOps::handle_prox_body(std::string_view body) {
  json::JsonScanner scanner(body);
  auto request = decode_prox_request(scanner);
  if (!request || !scanner.only_whitespace_left()) return std::nullopt;
  const ProxReply reply = handle_prox_request(endpoint_, std::move(*request));
  // The body may carry the vault key: written by the wiping writer alone.
  return quick::EndpointReply{
      reply.status, write_answer_body(reply.body), std::string(reply.if_locked),
      reply.undo_untaken ? codec::hex_encode(*reply.undo_untaken) : std::string()};
}

void RoutedProxOps::undo_untaken_pairing(std::string_view pairing_id_hex) {
  const auto bytes = codec::hex_decode(pairing_id_hex);
  proximity::PairingId pairing_id{};
  if (!bytes || bytes->size() != pairing_id.size()) return;
  std::ranges::copy(*bytes, pairing_id.begin());
  prox_page::undo_untaken_pairing(endpoint_, pairing_id);
}

}  // namespace pelmoran::prox_page
