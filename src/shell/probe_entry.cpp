// The entry of libpelmoran-probe.so, which the tray loads at its first probe.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/probe_curl.hpp"

// `tls_failure` receives probe_vault_at's text of that name, cut to `room` bytes with its NUL.
extern "C" __attribute__((visibility("default"))) int pelmoran_probe_vault_at(
    const char* request_url, std::size_t size, char* tls_failure, std::size_t room) {
  std::string failure;
  const auto outcome =
      pelmoran::probe::probe_vault_at(std::string_view(request_url, size), {}, &failure);
  if (room > 0) {
    const std::size_t length = std::min(failure.size(), room - 1);
    std::memcpy(tls_failure, failure.data(), length);
    tls_failure[length] = '\0';
  }
  return static_cast<int>(outcome);
}
