#include "proximity/prox_ops.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "clock/clock.hpp"
#include "linux/settings_file.hpp"

namespace pelmoran::prox {

std::optional<std::string> computer_name() {
  if (const char* name = std::getenv("COMPUTERNAME")) return std::string(name);
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) return std::nullopt;
  return std::string(host.data());
}

prox_page::ProxEndpoint prox_ops_endpoint_for(std::function<PublishedProxOps*()> service) {
  prox_page::ProxEndpoint endpoint;
  endpoint.link_state = []() -> ext_unlock::PhoneUnlockState* {
    const ext_unlock::ProxLink* link = ext_unlock::prox_link();
    return link != nullptr ? link->shared.get() : nullptr;
  };
  endpoint.monotonic_ms = [service] {
    // The clock that stamps a delivered key, so that its age is measured on the same scale.
    if (PublishedProxOps* published = service()) return published->clock().monotonic_ms();
    return std::max<std::int64_t>(SystemClock{}.monotonic_ms(), 0);
  };
  endpoint.service = [service]() -> prox_page::ProxService* { return service(); };
  endpoint.computer_name = computer_name;
  endpoint.update_settings = [](const std::function<void(settings::Settings&)>& change) {
    // Refuses to write over a settings file that exists but could not be read; a failed save is
    // not the page's concern.
    (void)settings::update_settings(settings::settings_path(), change);
  };
  return endpoint;
}

const prox_page::ProxEndpoint& prox_ops_endpoint() {
  static const prox_page::ProxEndpoint endpoint = prox_ops_endpoint_for([] {
    ProxService* published = prox_service();
    if (published == nullptr) return static_cast<PublishedProxOps*>(nullptr);
    // Published once for the life of the process, so one view serves every call.
    static PublishedProxOps ops(*published);
    return &ops;
  });
  return endpoint;
}

}  // namespace pelmoran::prox
