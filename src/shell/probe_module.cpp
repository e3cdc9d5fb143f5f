#include "shell/probe_module.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "address/address.hpp"
#include "diag/diag.hpp"
#include "linux/folders.hpp"

namespace pelmoran::probe {
namespace {

using ProbeEntry = int (*)(const char* request_url, std::size_t size, char* tls_failure,
                           std::size_t room);

ProbeEntry load_entry() {
  static std::once_flag once;
  static ProbeEntry entry = nullptr;
  std::call_once(once, [] {
    const auto path = folders::module_folder() / "libpelmoran-probe.so";
    // Kept loaded for the life of the process: a later probe must not load it again.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module != nullptr) {
      entry = reinterpret_cast<ProbeEntry>(::dlsym(module, "pelmoran_probe_vault_at"));
    }
    if (entry == nullptr) {
      const char* cause = ::dlerror();
      diag::report("probe", cause != nullptr ? cause : "the probe module has no entry");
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
