#pragma once

#include "shell/probe_curl.hpp"
#include "url/url.hpp"

// The tray's probe lives in a module of its own, libpelmoran-probe.so among the program's modules, loaded
// at the first probe: libcurl and the TLS, LDAP, SASL, SSH and RTMP libraries that it brings are
// then mapped only once the setup step asks, never for a start that opens the vault.
namespace pelmoran::probe {

// probe_vault through the module. A module that does not load, or that an upgrade replaced with
// one of another version before the first probe, answers kUnreachable, with one line naming the
// cause.
ProbeOutcome probe_vault_in_module(const url::Url& vault_url);

}  // namespace pelmoran::probe
