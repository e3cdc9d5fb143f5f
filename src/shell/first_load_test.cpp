// The wait of the rest of the start-up for the vault's first load, on real WebKitGTK views under a
// private Xvfb: the work runs exactly once, whichever way the wait ends.
#include "shell/first_load.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "support/private_display.hpp"

namespace pelmoran::tray {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

[[maybe_unused]] const auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay);

// Spins the loop a while longer, so that a second run would show.
void linger() {
  (void)spin_until([] { return false; }, 1s);
}

TEST(FirstLoad, RunsOnceWhenTheLoadFinishesLongBeforeTheLimit) {
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  int runs = 0;
  bool loaded_then = false;
  after_first_load(GTK_WIDGET(view), 60s, [&] {
    ++runs;
    loaded_then = !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
  });
  webkit_web_view_load_html(view, "<p>vault</p>", "https://vault.example/app/");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(spin_until([&] { return runs > 0; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(loaded_then) << "ran before the load had finished";
  webkit_web_view_reload(view);  // a later load is not the first
  linger();
  EXPECT_EQ(runs, 1);
  g_object_unref(view);
}

// A vault that cannot be reached ends the wait as a load does.
TEST(FirstLoad, RunsWhenTheLoadFails) {
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  int runs = 0;
  after_first_load(GTK_WIDGET(view), 60s, [&] { ++runs; });
  webkit_web_view_load_uri(view, "https://127.0.0.1:1/app/");
  EXPECT_TRUE(spin_until([&] { return runs > 0; }, 30s)) << "waited for the limit";
  linger();
  EXPECT_EQ(runs, 1);
  g_object_unref(view);
}

TEST(FirstLoad, RunsOnceAtTheLimitWhenNoLoadEndsOrTheViewIsGone) {
  auto* idle = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  auto* gone = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  int idle_runs = 0;
  int gone_runs = 0;
  int none_runs = 0;
  after_first_load(GTK_WIDGET(idle), 300ms, [&] { ++idle_runs; });
  after_first_load(GTK_WIDGET(gone), 300ms, [&] { ++gone_runs; });
  after_first_load(nullptr, 60s, [&] { ++none_runs; });
  g_object_unref(gone);
  ASSERT_TRUE(spin_until([&] { return idle_runs > 0 && gone_runs > 0 && none_runs > 0; }, 20s));
  webkit_web_view_load_html(idle, "<p>late</p>", "https://vault.example/app/");
  linger();
  EXPECT_EQ(idle_runs, 1);
  EXPECT_EQ(gone_runs, 1);
  EXPECT_EQ(none_runs, 1);
  g_object_unref(idle);
}

}  // namespace
}  // namespace pelmoran::tray
