#include "prox_page/handler.hpp"

#include <utility>

#include "json/scanner.hpp"

namespace pelmoran::prox_page {
namespace {

ProxReply unavailable(std::string_view reason) {
  json::SecretJson body = json::SecretJson::object();
  body["error"] = json::SecretJson(secret::SecretString(reason));
  return ProxReply{503, std::move(body)};
}

}  // namespace

std::string pc_name_of(const std::optional<std::string>& platform_name) {
  if (!platform_name || !json::is_valid_utf8(*platform_name)) return "PC";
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
  {
    const std::lock_guard proximity(service->proximity_lock());
    const std::string pc_name =
        pc_name_of(endpoint.computer_name ? endpoint.computer_name() : std::nullopt);
    answer = answer_prox_op(service->core(), service->shared(), std::move(request), now, pc_name);
    // Ordered here, among the changes that the phone-nearby thread makes under the same lock.
    service->settings_writes().produce(answer.settings_change);
  }
  // The settings lock is taken only now, with the proximity lock released: never both at once.
  if (!std::holds_alternative<KeepSettings>(answer.settings_change) && endpoint.update_settings) {
    service->settings_writes().flush([&](const SettingsChange& change) {
      endpoint.update_settings(
          [&](settings::Settings& settings) { apply_settings_change(settings, change); });
    });
  }
  return ProxReply{answer.status, std::move(answer.body)};
}

std::optional<quick::EndpointReply> RoutedProxOps::handle_prox_body(std::string_view body) {
  json::JsonScanner scanner(body);
  auto request = decode_prox_request(scanner);
  if (!request || !scanner.only_whitespace_left()) return std::nullopt;
  const ProxReply reply = handle_prox_request(endpoint_, std::move(*request));
  // The body may carry the vault key: written by the wiping writer alone.
  return quick::EndpointReply{reply.status, write_answer_body(reply.body)};
}

}  // namespace pelmoran::prox_page
