#include "shell/probe_module.hpp"

#include <mutex>
#include <string>

#include "address/address.hpp"
#include "diag/diag.hpp"
#include "linux/modules.hpp"

namespace pelmoran::probe {
namespace {

using ProbeEntry = int (*)(const char* request_url, std::size_t size, char* tls_failure,
                           std::size_t room);

// Loaded at the first probe, not at start: libcurl and the libraries it brings are then mapped only
// once the setup step asks. Once loaded it stays; a module that an upgrade replaced before that is
// refused, said once: the probe runs again once the app restarts.
ProbeEntry load_entry() {
  static std::once_flag once;
  static ProbeEntry entry = nullptr;
  std::call_once(once, [] {
    const auto loaded = modules::load_entry("libpelmoran-probe.so", "pelmoran_probe_vault_at");
    if (loaded) {
      entry = reinterpret_cast<ProbeEntry>(*loaded);
    } else {
      // The program runs on as the build it started with, which the next start replaces.
      const auto& refusal = loaded.error();
      diag::report("probe", refusal.other_build ? refusal.text +
                                                      ": an upgrade replaced it, and it runs once "
                                                      "Pelmoran restarts"
                                                : refusal.text);
    }
  });
  return entry;
}

}  // namespace

ProbeOutcome probe_vault_in_module(const url::Url& vault_url) {
  const ProbeEntry entry = load_entry();
  if (entry == nullptr) return ProbeOutcome::kUnreachable;
  const std::string request = address::app_url(vault_url).href();
  char tls_failure[512] = "";
  const int outcome = entry(request.data(), request.size(), tls_failure, sizeof tls_failure);
  // The page says only that the address did not answer; this line says what TLS found.
  if (tls_failure[0] != '\0') {
    diag::report("probe", address::vault_origin(vault_url) + ": " + tls_failure);
  }
  switch (outcome) {
    case static_cast<int>(ProbeOutcome::kVault):
      return ProbeOutcome::kVault;
    case static_cast<int>(ProbeOutcome::kNotVault):
      return ProbeOutcome::kNotVault;
    default:
      return ProbeOutcome::kUnreachable;
  }
}

}  // namespace pelmoran::probe
