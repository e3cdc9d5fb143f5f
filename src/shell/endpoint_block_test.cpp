// The engine's block of the endpoint's folder, compiled once while the vault view is built: every
// view that asked for it loads exactly once with it in force, whenever it asked, and a view gone
// before the block was ready never loads.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "shell/endpoint.hpp"
#include "support/private_display.hpp"
#include "support/temp_folder.hpp"
#include "url/url.hpp"

namespace pelmoran::tray {
namespace {

[[maybe_unused]] const auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay);

class EndpointBlock : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1); }

  WebKitWebView* install(const char* name) {
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_object_ref_sink(view);
    loads_[name] = 0;
    const auto vault = url::parse("https://vault.example:8443/");
    install_desktop_endpoint(view, *vault, [this, name](WebKitWebView* loaded) {
      ++loads_[name];
      EXPECT_TRUE(desktop_endpoint_ready(loaded)) << name << " loads without the block";
    });
    return view;
  }

  testing::TempFolder data_;
  std::map<std::string, int> loads_;
};

// The block is compiled once per process, so the cases run in this order in one test.
TEST_F(EndpointBlock, EachViewLoadsOnceWithTheBlockAndAViewGoneMeanwhileNever) {
  // A block that cannot be compiled (its folder is a file): the view never loads, nothing else
  // may load in it, and the next view tries again.
  const auto folder = data_ / "com.pelmoran.desktop" / "webview-filters";
  std::filesystem::create_directories(folder.parent_path());
  { std::ofstream(folder) << "not a folder"; }
  WebKitWebView* failed = install("failed");
  (void)testing::spin_until([] { return false; }, std::chrono::seconds(2));
  EXPECT_EQ(loads_["failed"], 0);
  EXPECT_FALSE(desktop_endpoint_ready(failed));
  EXPECT_FALSE(load_in_vault_view(failed, "https://vault.example:8443/app/"));
  EXPECT_EQ(webkit_web_view_get_uri(failed), nullptr);
  std::filesystem::remove(folder);
  g_object_unref(failed);

  prepare_endpoint_block();
  prepare_endpoint_block();  // a second request while compiling starts nothing new
  WebKitWebView* first = install("first");
  WebKitWebView* gone = install("gone");
  EXPECT_FALSE(desktop_endpoint_ready(first));
  g_object_unref(gone);
  ASSERT_TRUE(testing::spin_until([&] { return loads_["first"] == 1; }));
  EXPECT_TRUE(desktop_endpoint_ready(first));

  // Compiled already: the next vault view (a changed address) loads at once.
  WebKitWebView* later = install("later");
  EXPECT_EQ(loads_["later"], 1);
  (void)testing::spin_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(loads_,
            (std::map<std::string, int>{{"failed", 0}, {"first", 1}, {"gone", 0}, {"later", 1}}));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "the compiled block's folder is private like its siblings";
  EXPECT_TRUE(load_in_vault_view(later, "about:blank"));
  g_object_unref(first);
  g_object_unref(later);
}

}  // namespace
}  // namespace pelmoran::tray
