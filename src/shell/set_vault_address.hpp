#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/probe_curl.hpp"
#include "url/url.hpp"

// The setup page's one command and the channel that carries it, apart from the toolkit that owns
// the windows, so that both run without a display.
namespace pelmoran::shell {

// What the command needs of the windows, the main thread, the network and the clock. A request
// that cannot be delivered is dropped without a word.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  virtual bool vault_window_exists() = 0;
  // Removes window "vault" without a close request.
  virtual void destroy_vault_window() = 0;
  virtual bool open_vault_window(const url::Url& vault_url) = 0;
  // An ordinary close request to window "setup".
  virtual void close_setup_window() = 0;
  // Runs `work` on the main thread later, not awaited.
  virtual void post(std::function<void()> work) = 0;
  virtual probe::ProbeOutcome probe_vault(const url::Url& vault_url) = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

inline constexpr int kWindowWaitLooks = 80;
inline constexpr std::chrono::milliseconds kWindowWaitSleep{50};

// One call of set_vault_address, run to its end on the calling thread: nothing on success, else
// the reason code. Single-flight across the process: a call while another runs is refused.
std::optional<std::string> run_set_vault_address(const std::string& address, CommandHost& host);

// Decodes a message of the setup view's command channel: the address to set, or the text the
// page's call is refused with. `view_uri` is what the view shows; `in_setup` whether the view is
// the one of window "setup".
std::expected<std::string, std::string> decode_command(std::string_view view_uri, bool in_setup,
                                                       std::string_view message_json);

}  // namespace pelmoran::shell
