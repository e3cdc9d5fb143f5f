#pragma once

#include <span>
#include <string_view>

// Which of the program's three jobs this process does, decided from the command line alone
// before anything else exists.
namespace pelmoran::shell {

inline constexpr std::string_view kExtensionOrigins[] = {
    "chrome-extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio/",
    "chrome-extension://fbplgcjeankdhmiofbplgcjeankdhmio/",
};
inline constexpr std::string_view kExtensionPrefix = "chrome-extension://";
inline constexpr std::string_view kForgetPinSwitch = "--forget-pin";
inline constexpr std::string_view kHiddenSwitch = "--hidden";

enum class Role {
  kNativeHost,  // argv[1] is an allowed extension origin
  kRefusal,     // another extension origin anywhere: end quietly
  kForgetPin,   // the clean-up run
  kTray,        // the tray application
};

// `args` holds argv[0] too.
Role choose_role(std::span<const std::string_view> args);

// Whether any argument is exactly "--hidden".
bool has_hidden_flag(std::span<const std::string_view> args);

}  // namespace pelmoran::shell
