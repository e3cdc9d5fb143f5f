/*
 * Table tests for choose_role and has_hidden_flag. Each argument list includes argv[0], and the
 * joined arguments are traced so that a failing row names itself.
 */
#include "shell/roles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmoran::shell {
namespace {

struct Case {
  std::vector<std::string_view> args;
  Role role;
};

TEST(ChooseRole, FromTheCommandLine) {
  constexpr std::string_view kOrigin = "chrome-extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio/";
  constexpr std::string_view kOther = "chrome-extension://fbplgcjeankdhmiofbplgcjeankdhmio/";
  // The rows fix the order of checks. An allowed origin counts only as argv[1] and beats
  // --forget-pin, while the prefix anywhere else refuses even a --forget-pin run. Matching is
  // case-sensitive: an uppercased or slashless origin is refused, but an uppercased prefix or a
  // padded switch falls through to the tray.
  const Case cases[] = {
      {{"app"}, Role::kTray},
      {{}, Role::kTray},
      {{"app", "--hidden"}, Role::kTray},
      {{"app", kOrigin}, Role::kNativeHost},
      {{"app", kOther, "extra"}, Role::kNativeHost},
      {{"app", kOrigin, "--forget-pin"}, Role::kNativeHost},
      {{"app", "x", kOrigin}, Role::kRefusal},
      {{"app", "chrome-extension://MKDJPFHAGLCNBEIOMKDJPFHAGLCNBEIO/"}, Role::kRefusal},
      {{"app", "chrome-extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio"}, Role::kRefusal},
      {{"app", "chrome-extension://"}, Role::kRefusal},
      {{"chrome-extension://x"}, Role::kRefusal},
      {{"app", "--forget-pin", "chrome-extension://abc/"}, Role::kRefusal},
      {{"app", "Chrome-Extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio/"}, Role::kTray},
      {{"app", "--forget-pin"}, Role::kForgetPin},
      {{"app", "--hidden", "--forget-pin", "--forget-pin"}, Role::kForgetPin},
      {{"--forget-pin"}, Role::kForgetPin},
      {{"app", "--Forget-Pin"}, Role::kTray},
      {{"app", "--forget-pin=1"}, Role::kTray},
      {{"app", " --forget-pin"}, Role::kTray},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto a : c.args) trace += std::string(a) + ' ';
    SCOPED_TRACE(trace);
    EXPECT_EQ(choose_role(c.args), c.role);
  }
}

// Only an argument exactly equal to --hidden counts; a different case, an =value suffix or a
// single dash does not.
TEST(HiddenFlag, ExactMatchOnly) {
  const std::vector<std::string_view> hidden = {"app", "x", "--hidden"};
  const std::vector<std::string_view> not_hidden = {"app", "--Hidden", "--hidden=1", "-hidden"};
  EXPECT_TRUE(has_hidden_flag(hidden));
  EXPECT_FALSE(has_hidden_flag(not_hidden));
}

}  // namespace
}  // namespace pelmoran::shell
