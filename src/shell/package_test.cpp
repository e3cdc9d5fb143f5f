/*
 * Tests three parts of the app context: the package information that create_generated_context
 * fills in, the strict grammar that parse_semantic_version accepts, and how find_default_icon
 * chooses between an icon file beside the program and a theme icon under the program's prefix. The
 * version test lists good strings with their parsed fields and bad strings that must give no
 * value. The icon tests build a separate tree for each test, with a bin folder standing for the
 * program's folder and its parent standing for the prefix.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/app_context.hpp"

namespace pelmoran::tray {
namespace {

TEST(PackageInfo, CarriesTheIdentityAndTheVersionReadAsASemanticVersion) {
  const auto context = create_generated_context();
  ASSERT_TRUE(context) << context.error();
  const PackageInfo& package = context->package;
  EXPECT_EQ(package.name, "Pelmoran");
  EXPECT_EQ(package.version, (SemanticVersion{2026, 11, 26, "", "1"}));
  EXPECT_EQ(package.authors, "Brenthold");
  EXPECT_EQ(package.description, "Pelmoran desktop app: opens your own Pelmoran vault in a window");
  EXPECT_EQ(package.package_name, "pelmoran-desktop");
}

TEST(PackageInfo, SemanticVersionsParseByTheirGrammar) {
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+build.5"),
            (SemanticVersion{1, 2, 3, "rc.1", "build.5"}));
  EXPECT_EQ(parse_semantic_version("0.0.0"), (SemanticVersion{0, 0, 0, "", ""}));
  // The rejected strings cover too few or too many parts, a leading zero, an empty pre-release or
  // build, an empty identifier between dots, a character outside the grammar, a leading sign and
  // trailing whitespace.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3+", "1.2.3-", "1..3", "1.2.3+a..b",
                          "a.b.c", "1.2.3+b_1", "-1.2.3", "1.2.3 "}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

class DefaultIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run's random seed and the test's name go into the folder name, so no two tests or runs
    // share a tree; remove_all first clears anything a crashed run left behind.
    root_ = std::filesystem::temp_directory_path() /
            ("pelmoran-icon-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void touch(const std::filesystem::path& relative) {
    std::filesystem::create_directories((root_ / relative).parent_path());
    // The contents do not matter; being a regular file at the path is what counts, as
    // NeitherMeansNoIcon checks with a folder in its place.
    std::ofstream(root_ / relative) << "png";
  }

  std::filesystem::path root_;
};

// When both icons exist, the file beside the program wins and no theme name is given.
TEST_F(DefaultIconTest, BuildTreeFileBesideTheProgramComesFirst) {
  touch("bin/icons/128x128.png");
  touch("share/icons/hicolor/256x256/apps/com.pelmoran.desktop.png");
  const auto icon = find_default_icon(root_ / "bin");
  EXPECT_EQ(icon.file, (root_ / "bin" / "icons" / "128x128.png").string());
  EXPECT_TRUE(icon.name.empty());
}

// With only the theme file present, the name is that file's stem and theme_folder is share/icons
// under the parent of bin.
TEST_F(DefaultIconTest, InstalledProgramUsesTheThemeIconOfItsPrefixByName) {
  touch("share/icons/hicolor/256x256/apps/com.pelmoran.desktop.png");
  const auto icon = find_default_icon(root_ / "bin");
  EXPECT_TRUE(icon.file.empty());
  EXPECT_EQ(icon.name, "com.pelmoran.desktop");
  EXPECT_EQ(icon.theme_folder, (root_ / "share" / "icons").string());
}

TEST_F(DefaultIconTest, NeitherMeansNoIcon) {
  std::filesystem::create_directories(root_ / "bin" / "icons" / "128x128.png");  // not a file
  const auto icon = find_default_icon(root_ / "bin");
  EXPECT_TRUE(icon.file.empty() && icon.name.empty() && icon.theme_folder.empty());
}

}  // namespace
}  // namespace pelmoran::tray
