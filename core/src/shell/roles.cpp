#include "shell/roles.hpp"

#include <algorithm>

namespace pelmoran::shell {

Role choose_role(std::span<const std::string_view> args) {
  if (args.size() >= 2 &&
      std::ranges::find(kExtensionOrigins, args[1]) != std::end(kExtensionOrigins)) {
    return Role::kNativeHost;
  }
  if (std::ranges::any_of(args,
                          [](std::string_view a) { return a.starts_with(kExtensionPrefix); })) {
    return Role::kRefusal;
  }
  if (std::ranges::find(args, kForgetPinSwitch) != args.end()) return Role::kForgetPin;
  return Role::kTray;
}

bool has_hidden_flag(std::span<const std::string_view> args) {
  return std::ranges::find(args, kHiddenSwitch) != args.end();
}

}  // namespace pelmoran::shell
