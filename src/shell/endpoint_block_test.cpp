// The engine's block of the endpoint's folder, compiled once while the vault view is built: every
// view that asked for it loads exactly once with it in force, whenever it asked, and a view gone
// before the block was ready never loads. A compile that fails, whichever way, leaves the views
// waiting unloaded, says why in one line and in the window, and is compiled again by the next
// load, which then loads the page without a restart.
#include "shell/endpoint_block.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"
#include "quick/block_rule.hpp"
#include "shell/endpoint.hpp"
#include "shell/endpoint_block_rules.hpp"
#include "shell/failed_load.hpp"
#include "shell/view_cover.hpp"
#include "support/private_display.hpp"
#include "support/temp_folder.hpp"
#include "url/url.hpp"

namespace pelmoran::tray {
namespace {

[[maybe_unused]] const auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay);

constexpr char kApp[] = "https://vault.example:8443/app/";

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

// Compiles a one-rule list into the store in `folder` under `id`, as another start would have, or
// anyone who may write in the data folder.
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

// The shown text of the notice in the place of the view in `widget`, empty when none shows.
std::string notice_in(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    return gtk_widget_is_visible(widget) && text != nullptr ? text : "";
  }
  if (!GTK_IS_CONTAINER(widget)) return "";
  std::string found;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr && found.empty(); it = it->next) {
    found = notice_in(GTK_WIDGET(it->data));
  }
  g_list_free(children);
  return found;
}

std::string read_file(const std::filesystem::path& path) {
  const auto bytes = files::read_regular_file(path, files::Symlinks::kRefuse, kStoredListLimit);
  return bytes.value_or("");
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

  // The next load of the waiting view `view` compiles again at once with the helper at `helper`,
  // which fails: the view still does not load, nothing is asked of the engine, and the failure is
  // one line and the window's notice, both naming `why`.
  void expect_compile_fails(WebKitWebView* view, const std::filesystem::path& helper,
                            const std::string& why) {
    SCOPED_TRACE(helper.string());
    // Only the hanging helper may meet the bound: the others answer or end on their own, and a
    // loaded machine must not turn their answer into a timeout.
    use_block_compiler(helper, helper.filename() == "hang" ? std::chrono::milliseconds(500)
                                                           : std::chrono::milliseconds(60000));
    reported().clear();
    EXPECT_FALSE(load_in_vault_view(view, "https://vault.example:8443/app/"));
    ASSERT_TRUE(testing::spin_until([] { return !reported().empty(); }));
    EXPECT_EQ(reported(), std::vector<std::string>{expected_line(why)});
    expect_said_and_unloaded(view, why);
  }

  std::string expected_line(const std::string& why) const {
    return diag::line(kEndpointBlockLabel, "cannot compile the endpoint's block into " +
                                               folder_.string() + ": " + why +
                                               "; it is compiled again by itself");
  }

  void expect_said_and_unloaded(WebKitWebView* view, std::string why) {
    why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    EXPECT_EQ(notice_in(GTK_WIDGET(window_)), std::string(kBlockFailedNotice) + "\n" + why + ".\n" +
                                                  std::string(kBlockRetryNotice));
    EXPECT_FALSE(desktop_endpoint_ready(view));
    EXPECT_EQ(webkit_web_view_get_uri(view), nullptr) << "the view asked for a page";
    EXPECT_EQ(loads_["waiting"], 0);
  }

  // A view that asks for the block, in `window`'s place for notices first when given, its loads
  // watched, as the vault window puts it.
  WebKitWebView* install(const char* name, GtkWindow* window = nullptr) {
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_object_ref_sink(view);
    if (window != nullptr) {
      add_covered_view(window, view);
      retry_failed_loads(window, view, "vault window", kApp,
                         [view] { return load_in_vault_view(view, std::string(kApp)); });
    }
    loads_[name] = 0;
    const auto vault = url::parse("https://vault.example:8443/");
    install_desktop_endpoint(view, *vault, [this, name](WebKitWebView* loaded) {
      ++loads_[name];
      EXPECT_TRUE(desktop_endpoint_ready(loaded)) << name << " loads without the block";
    });
    return view;
  }

  testing::TempFolder data_;
  const std::filesystem::path folder_ = data_ / "com.pelmoran.desktop" / "webview-filters";
  std::map<std::string, int> loads_;
  GtkWindow* window_ = nullptr;
};

// The block is compiled once per process, so the cases run in this order in one test.
TEST_F(EndpointBlock, AFailedBlockIsSaidAndTheNextLoadSetsItUpWithoutARestart) {
  const auto& folder = folder_;
  // An earlier start's block under the name it had before names carried their rules, one of
  // other rules, and a list that is not the block's.
  const auto planted = data_ / "planted";
  std::filesystem::create_directories(planted);
  std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
  const std::string older =
      std::string(quick::kBlockFilterPrefix) + "00000000000000000000000000000000";
  for (const char* id : {"pelmoran-endpoint-block", older.c_str(), "another-list"}) {
    plant_list(planted, id);
  }

  // A file where its folder goes: said in those words, and said again by no later load while
  // it stays. The vault window's view waits for the block through every failure below.
  std::filesystem::create_directories(folder.parent_path());
  { std::ofstream(folder) << "not a folder"; }
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_show(GTK_WIDGET(window_));
  WebKitWebView* waiting = install("waiting", window_);
  ASSERT_TRUE(testing::spin_until([] { return !reported().empty(); }));
  const std::string in_the_way =
      "its folder " + folder.string() + " cannot be made: a file is in the way";
  EXPECT_EQ(reported(), std::vector<std::string>{expected_line(in_the_way)});
  expect_said_and_unloaded(waiting, in_the_way);
  EXPECT_FALSE(load_in_vault_view(waiting, "https://vault.example:8443/app/"));
  EXPECT_EQ(reported().size(), 1u);
  expect_said_and_unloaded(waiting, in_the_way);
  std::filesystem::remove(folder);

  // Each way the helper fails (killed, hung, full disk, of another build, lying): each later
  // load compiles again at once, and says why.
  const auto stand_ins = data_ / "stand-ins";
  std::filesystem::create_directories(stand_ins);
  for (const char* name : {"silent", "garbage", "ok-then-status-3", "damaged-then-crash", "hang",
                           "other-build", "compiled-nothing", "in-full-disk"}) {
    std::filesystem::create_symlink(PELMORAN_STAND_IN, stand_ins / name);
  }
  struct Failure {
    std::filesystem::path helper;
    std::string why;
  };
  std::vector<Failure> failures{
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
      // One that says it compiled the block but stored nothing under its name.
      {stand_ins / "compiled-nothing",
       "the list stored under its name is not the one the helper compiled"},
  };
  for (const auto& failure : failures) expect_compile_fails(waiting, failure.helper, failure.why);
  // A disk with no room for the list, where this user may make a mount namespace to have one.
  if (std::system("/usr/bin/unshare --user --map-root-user --mount true 2>/dev/null") == 0) {
    use_block_compiler(stand_ins / "in-full-disk", std::chrono::seconds(60));
    reported().clear();
    EXPECT_FALSE(load_in_vault_view(waiting, "https://vault.example:8443/app/"));
    ASSERT_TRUE(testing::spin_until([] { return !reported().empty(); }));
    ASSERT_EQ(reported().size(), 1u);
    const std::string full = "the disk that holds " + folder.parent_path().string() + " is full (";
    EXPECT_NE(reported()[0].find(": " + full), std::string::npos) << reported()[0];
    EXPECT_NE(notice_in(GTK_WIDGET(window_)).find("\nT" + full.substr(1)), std::string::npos)
        << notice_in(GTK_WIDGET(window_));
    EXPECT_EQ(webkit_web_view_get_uri(waiting), nullptr);
  } else {
    std::cout << "no mount namespace for this user here: the full disk is left out\n";
  }

  // The window shown again (the tray's "Open", a second launch) tries again as soon as the
  // back-off lets a chance bring it forward, long before the 30 s that the failures in a row
  // reached.
  use_block_compiler(stand_ins / "silent", std::chrono::seconds(60));
  reported().clear();
  gtk_widget_hide(GTK_WIDGET(window_));
  gtk_widget_show(GTK_WIDGET(window_));
  EXPECT_TRUE(testing::spin_until([] { return !reported().empty(); }, std::chrono::seconds(15)));
  EXPECT_EQ(reported(), std::vector<std::string>{expected_line("the helper answered nothing")});

  // The cause gone: a list of other rules planted under the block's very name (with write access
  // to the data folder) is compiled over, not loaded; the views that asked meanwhile load once.
  std::filesystem::remove_all(folder);
  std::filesystem::rename(planted, folder);
  const std::string id = endpoint_block_id();
  plant_list(folder, id.c_str());
  const std::string planted_list = read_file(folder / stored_list_file(id));
  ASSERT_FALSE(planted_list.empty());
  use_block_compiler(PELMORAN_BLOCK_COMPILE, std::chrono::seconds(60));
  loads_.erase("waiting");
  reported().clear();

  prepare_endpoint_block();
  prepare_endpoint_block();  // a second request while compiling starts nothing new
  WebKitWebView* first = install("first");
  WebKitWebView* gone = install("gone");
  EXPECT_FALSE(desktop_endpoint_ready(first));
  g_object_unref(gone);
  ASSERT_TRUE(testing::spin_until([&] { return loads_["first"] == 1; }));
  EXPECT_TRUE(desktop_endpoint_ready(first));
  // The waiting view loads what it was asked last, and its notice goes with the page.
  EXPECT_TRUE(desktop_endpoint_ready(waiting));
  EXPECT_STREQ(webkit_web_view_get_uri(waiting), "https://vault.example:8443/app/");
  EXPECT_TRUE(load_in_vault_view(waiting, "about:blank"));
  EXPECT_TRUE(testing::spin_until([&] { return notice_in(GTK_WIDGET(window_)).empty(); }));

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
  const std::string compiled = read_file(folder / stored_list_file(id));
  EXPECT_NE(compiled, planted_list) << "the planted list was loaded as the block";
  EXPECT_TRUE(made_from_matches(read_file(folder / made_from_file(id)), id, *endpoint_block_rules(),
                                compiled));

  // The block is kept under the name of its rules and this engine, which the next start looks up
  // and finds, so that it compiles nothing; the lists of other rules go, other lists stay.
  EXPECT_TRUE(id.starts_with(quick::kBlockFilterPrefix) && id != older) << id;
  const std::vector<std::string> expected{"another-list", id};
  EXPECT_TRUE(testing::spin_until([&] { return stored_lists(folder) == expected; }))
      << ::testing::PrintToString(stored_lists(folder));
  g_object_unref(first);
  g_object_unref(later);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(waiting);
}

}  // namespace
}  // namespace pelmoran::tray
