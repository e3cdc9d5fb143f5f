/*
 * Checks command_allowed against a table of view addresses and window labels, where only an exact,
 * case-sensitive "setup" label with an address starting with the whole setup origin passes.
 */
#include "shell/command_access.hpp"

#include <gtest/gtest.h>

namespace pelmoran::shell {
namespace {

TEST(CommandAccess, OnlyTheLocalPageInTheSetupWindow) {
  // The origin's trailing slash makes "localhost.evil" and "other" fail, while a query after the
  // path still passes; an empty address or label never does.
  const struct {
    std::string_view uri;
    std::string_view label;
    bool allowed;
  } cases[] = {
      {"pelmoran://localhost/index.html", "setup", true},
      {"pelmoran://localhost/index.html?prefill=x", "setup", true},
      {"pelmoran://localhost/index.html", "vault", false},
      {"pelmoran://localhost/index.html", "Setup", false},
      {"pelmoran://localhost/index.html", "setup2", false},
      {"pelmoran://localhost/index.html", "", false},
      {"https://vault.example/app/", "setup", false},
      {"https://localhost/index.html", "setup", false},
      {"pelmoran://localhost.evil/index.html", "setup", false},
      {"pelmoran://other/index.html", "setup", false},
      {"about:blank", "setup", false},
      {"", "setup", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + " in " + std::string(c.label));
    EXPECT_EQ(command_allowed(c.uri, c.label), c.allowed);
  }
}

}  // namespace
}  // namespace pelmoran::shell
