#pragma once

#include <functional>
#include <optional>
#include <string>

namespace pelmoran::tray {

// The one command of the setup page. Runs on a worker thread; `done` is then called on the main
// thread with nothing on success or with the reason code.
void set_vault_address(std::string address,
                       std::function<void(const std::optional<std::string>&)> done);

}  // namespace pelmoran::tray
