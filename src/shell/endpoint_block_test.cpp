// The engine's block of the endpoint's folder, compiled once while the vault view is built: every
// view that asked for it loads exactly once with it in force, whenever it asked, and a view gone
// before the block was ready never loads. The compile helper that fails, whichever way, leaves
// the views waiting unloaded and says why in one line.
#include "shell/endpoint_block.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag.hpp"
#include "quick/block_rule.hpp"
#include "shell/endpoint.hpp"
#include "support/private_display.hpp"
#include "support/temp_folder.hpp"
#include "url/url.hpp"

namespace pelmoran::tray {
namespace {

[[maybe_unused]] const auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay);

// The names of the lists the engine's store keeps in `folder`, through a store of the test's own.
std::vector<std::string> stored_lists(const std::filesystem::path& folder) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  std::optional<std::vector<std::string>> names;
  webkit_user_content_filter_store_fetch_identifiers(
      store, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        gchar** ids = webkit_user_content_filter_store_fetch_identifiers_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(source), result);
        auto& out = *static_cast<std::optional<std::vector<std::string>>*>(data);
        out.emplace();
        for (gchar** id = ids; id != nullptr && *id != nullptr; ++id) out->emplace_back(*id);
        g_strfreev(ids);
      },
      &names);
  EXPECT_TRUE(testing::spin_until([&] { return names.has_value(); }));
  g_object_unref(store);
  auto out = names.value_or(std::vector<std::string>{});
  std::ranges::sort(out);
  return out;
}

// Compiles a one-rule list into the store in `folder` under `id`, as another start would have.
void plant_list(const std::filesystem::path& folder, const char* id) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  static constexpr char kRule[] =
      R"([{"trigger":{"url-filter":"planted"},"action":{"type":"block"}}])";
  GBytes* source = g_bytes_new_static(kRule, sizeof kRule - 1);
  bool saved = false;
  webkit_user_content_filter_store_save(
      store, id, source, nullptr,
      [](GObject* from, GAsyncResult* result, gpointer data) {
        auto* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(from), result, nullptr);
        if (filter != nullptr) webkit_user_content_filter_unref(filter);
        *static_cast<bool*>(data) = filter != nullptr;
      },
      &saved);
  EXPECT_TRUE(testing::spin_until([&] { return saved; })) << id;
  g_bytes_unref(source);
  g_object_unref(store);
}

// The diagnostics lines that the block's setup reports meanwhile (main thread).
std::vector<std::string>& reported() {
  static std::vector<std::string> lines;
  return lines;
}

class EndpointBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    use_block_compiler(PELMORAN_BLOCK_COMPILE, std::chrono::seconds(60));
    diag::set_extra_sink([](std::string_view context, std::string_view error) {
      reported().push_back(diag::line(context, error));
    });
  }
  void TearDown() override { diag::set_extra_sink(nullptr); }

  // A view whose block the helper at `helper` fails to compile: it never loads, the failure is
  // one line that names the folder and `why`, and nothing else may load in it.
  void expect_compile_fails(const std::filesystem::path& helper, const std::string& why) {
    SCOPED_TRACE(helper.string());
    use_block_compiler(helper, std::chrono::milliseconds(500));
    reported().clear();
    const std::string name = "failed by " + helper.filename().string();
    WebKitWebView* view = install(name.c_str());
    ASSERT_TRUE(testing::spin_until([] { return !reported().empty(); }));
    const auto folder = data_ / "com.pelmoran.desktop" / "webview-filters";
    EXPECT_EQ(reported(), std::vector<std::string>{diag::line(
                              kEndpointSetupLabel, "cannot compile the endpoint's block into " +
                                                       folder.string() + ": " + why)});
    EXPECT_EQ(loads_[name], 0);
    EXPECT_FALSE(load_in_vault_view(view, "https://vault.example:8443/app/"));
    EXPECT_EQ(webkit_web_view_get_uri(view), nullptr);
    g_object_unref(view);
  }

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
  // An earlier start's block under the name it had before names carried their rules, one of
  // other rules, and a list that is not the block's.
  const auto folder = data_ / "com.pelmoran.desktop" / "webview-filters";
  const auto planted = data_ / "planted";
  std::filesystem::create_directories(planted);
  std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
  const std::string older =
      std::string(quick::kBlockFilterPrefix) + "00000000000000000000000000000000";
  for (const char* id : {"pelmoran-endpoint-block", older.c_str(), "another-list"}) {
    plant_list(planted, id);
  }

  // A block that cannot be compiled (its folder is a file): the view never loads, nothing else
  // may load in it, and the next view tries again.
  std::filesystem::create_directories(folder.parent_path());
  { std::ofstream(folder) << "not a folder"; }
  WebKitWebView* failed = install("failed");
  ASSERT_TRUE(testing::spin_until([] { return !reported().empty(); }));
  EXPECT_EQ(loads_["failed"], 0);
  EXPECT_FALSE(desktop_endpoint_ready(failed));
  EXPECT_FALSE(load_in_vault_view(failed, "https://vault.example:8443/app/"));
  EXPECT_EQ(webkit_web_view_get_uri(failed), nullptr);
  std::filesystem::remove(folder);
  g_object_unref(failed);
  ASSERT_EQ(reported().size(), 1u) << ::testing::PrintToString(reported());
  EXPECT_NE(
      reported()[0].find("cannot compile the endpoint's block into " + folder.string() + ": "),
      std::string::npos)
      << reported()[0];

  // Each way the helper fails: the views waiting never load, and the next view tries again.
  const auto stand_ins = data_ / "stand-ins";
  std::filesystem::create_directories(stand_ins);
  for (const char* name : {"silent", "garbage", "ok-then-status-3", "damaged-then-crash", "hang",
                           "other-build", "compiled-nothing"}) {
    std::filesystem::create_symlink(PELMORAN_STAND_IN, stand_ins / name);
  }
  const struct {
    std::filesystem::path helper;
    std::string why;
  } failures[] = {
      {stand_ins / "missing",
       "cannot start " + (stand_ins / "missing").string() + ": No such file or directory"},
      {stand_ins / "silent", "the helper answered nothing"},
      {stand_ins / "garbage", "the helper answered garbage"},
      {stand_ins / "ok-then-status-3", "the helper ended with status 3"},
      {stand_ins / "damaged-then-crash", "the helper ended by signal 9"},
      {stand_ins / "hang", "the helper did not answer in time"},
      {stand_ins / "other-build",
       "the helper is of another build (start Pelmoran again after an upgrade): it "
       "names the block " +
           std::string(quick::kBlockFilterPrefix) + std::string(32, '0') + ", not " +
           endpoint_block_id()},
  };
  for (const auto& failure : failures) expect_compile_fails(failure.helper, failure.why);
  // One that says it compiled the block but stored nothing: the app's load says so.
  use_block_compiler(stand_ins / "compiled-nothing", std::chrono::milliseconds(500));
  reported().clear();
  WebKitWebView* unloaded = install("compiled nothing");
  ASSERT_TRUE(testing::spin_until([] { return !reported().empty(); }));
  EXPECT_TRUE(reported()[0].find(": the compiled block does not load: ") != std::string::npos)
      << reported()[0];
  EXPECT_EQ(loads_["compiled nothing"], 0);
  g_object_unref(unloaded);
  std::filesystem::remove_all(folder);
  std::filesystem::rename(planted, folder);
  use_block_compiler(PELMORAN_BLOCK_COMPILE, std::chrono::seconds(60));
  loads_.clear();
  reported().clear();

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
  EXPECT_EQ(loads_, (std::map<std::string, int>{{"first", 1}, {"gone", 0}, {"later", 1}}));
  EXPECT_EQ(reported(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "the compiled block's folder is private like its siblings";
  EXPECT_TRUE(load_in_vault_view(later, "about:blank"));

  // The block is kept under the name of its rules and this engine, which the next start looks up
  // and finds, so that it compiles nothing; the lists of other rules go, other lists stay.
  const std::string id = endpoint_block_id();
  EXPECT_TRUE(id.starts_with(quick::kBlockFilterPrefix) && id != older) << id;
  const std::vector<std::string> expected{"another-list", id};
  EXPECT_TRUE(testing::spin_until([&] { return stored_lists(folder) == expected; }))
      << ::testing::PrintToString(stored_lists(folder));
  g_object_unref(first);
  g_object_unref(later);
}

}  // namespace
}  // namespace pelmoran::tray
