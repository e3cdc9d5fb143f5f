#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace pelmoran::probe {

// The values cross the probe module's boundary as numbers.
enum class ProbeOutcome {
  kVault = 0,        // the page is the vault app
  kNotVault = 1,     // a response came, but not the vault app
  kUnreachable = 2,  // no complete response within the limits
};

// Knobs for tests only; the program always uses the defaults.
struct ProbeOptions {
  // A CA bundle in PEM that replaces the system store; empty trusts the system store alone.
  std::string ca_file;
  // One deadline for the whole exchange, from sending the request to the last body byte.
  std::chrono::milliseconds deadline{10'000};
};

// Fetches `request_url` (the vault origin followed by "/app/") once, without following
// redirects, and judges the page. Blocks until it has an outcome; never throws. A server that
// TLS did not accept is as unreachable as one that never answered, but the user needs to hear
// why: `tls_failure`, when given, then receives what happened and curl's reason, in one line of
// printable ASCII ("the certificate it answered with is not trusted (...)"); else it is cleared.
ProbeOutcome probe_vault_at(std::string_view request_url, const ProbeOptions& options = {},
                            std::string* tls_failure = nullptr);

// Asks the vault URL (as the address rules accepted it) whether it serves the vault app.
ProbeOutcome probe_vault(const url::Url& vault_url, const ProbeOptions& options = {});

}  // namespace pelmoran::probe
