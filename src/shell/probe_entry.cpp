// The entry of libpelmoran-probe.so, which the tray loads at its first probe.
#include <cstddef>
#include <string_view>

#include "shell/probe_curl.hpp"

extern "C" __attribute__((visibility("default"))) int pelmoran_probe_vault_at(
    const char* request_url, std::size_t size) {
  return static_cast<int>(pelmoran::probe::probe_vault_at(std::string_view(request_url, size)));
}
