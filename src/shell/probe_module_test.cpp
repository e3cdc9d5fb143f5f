#include "shell/probe_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "linux/folders.hpp"

namespace pelmoran::probe {
namespace {

// A test program has no probe module among its modules: like a broken install, every probe then finds
// the vault unreachable, and says why once.
TEST(ProbeModule, AMissingModuleAnswersUnreachableAndSaysWhyOnce) {
  ASSERT_FALSE(std::filesystem::exists(folders::module_folder() / "libpelmoran-probe.so"));
  const auto vault = url::parse("https://127.0.0.1:9/");
  ASSERT_TRUE(vault.has_value());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(probe_vault_in_module(*vault), ProbeOutcome::kUnreachable);
  EXPECT_EQ(probe_vault_in_module(*vault), ProbeOutcome::kUnreachable);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("Pelmoran: probe: ", 0), 0u) << said;
  EXPECT_NE(said.find("libpelmoran-probe.so"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

}  // namespace
}  // namespace pelmoran::probe
