// A view whose web process ends, on a real WebKitGTK view under a private Xvfb: the ended page's
// picture (a revealed secret) is not shown again, whatever loads end before a new page is painted.
#include "shell/web_process.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/view_cover.hpp"
#include "support/helper_processes.hpp"
#include "support/private_display.hpp"

namespace pelmoran::tray {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

[[maybe_unused]] const auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay);

// Pages whose answers the test holds until it says: "page:NAME" answers with NAME's colour.
class HeldPages {
 public:
  explicit HeldPages(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, "page", on_request, this, nullptr);
  }
  ~HeldPages() {
    for (auto& [uri, request] : held_) g_object_unref(request);
  }

  bool asked(const std::string& uri) const { return held_.contains(uri); }

  void answer(const std::string& uri) {
    ASSERT_TRUE(asked(uri)) << uri;
    auto* request = held_.extract(uri).mapped();
    const std::string body =
        "<!doctype html><body style=\"background:" + uri.substr(5) + "\"></body>";
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_strdup(body.c_str()), gssize(body.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, gint64(body.size()), "text/html");
    g_object_unref(stream);
    g_object_unref(request);
  }

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& self = *static_cast<HeldPages*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (auto old = self.held_.find(uri); old != self.held_.end()) g_object_unref(old->second);
    self.held_[uri] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  }

  std::map<std::string, WebKitURISchemeRequest*> held_;
};

void count_finished(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
}

int count_colour(const guint8* data, int width, int height, int stride, int channels,
                 std::array<int, 3> offsets, std::array<guint8, 3> colour) {
  int count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guint8* p = data + y * stride + x * channels;
      if (p[offsets[0]] == colour[0] && p[offsets[1]] == colour[1] && p[offsets[2]] == colour[2]) {
        ++count;
      }
    }
  }
  return count;
}

// Pixels of the window in the colour, as the X server has them.
int on_screen(GtkWidget* window, std::array<guint8, 3> colour) {
  GdkWindow* shown = gtk_widget_get_window(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(shown, 0, 0, gdk_window_get_width(shown),
                                               gdk_window_get_height(shown));
  if (shot == nullptr) return 0;
  const int count = count_colour(gdk_pixbuf_read_pixels(shot), gdk_pixbuf_get_width(shot),
                                 gdk_pixbuf_get_height(shot), gdk_pixbuf_get_rowstride(shot),
                                 gdk_pixbuf_get_n_channels(shot), {0, 1, 2}, colour);
  g_object_unref(shot);
  return count;
}

// Pixels in the colour of what the view itself paints, whatever its opacity: what it would show.
int in_view(WebKitWebView* view, std::array<guint8, 3> colour) {
  GtkWidget* widget = GTK_WIDGET(view);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  GTK_WIDGET_GET_CLASS(widget)->draw(widget, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // Little-endian xRGB: blue, green, red.
  const int count = count_colour(cairo_image_surface_get_data(surface), width, height,
                                 cairo_image_surface_get_stride(surface), 4, {2, 1, 0}, colour);
  cairo_surface_destroy(surface);
  return count;
}

// The ended page showed a secret, in red.
constexpr std::array<guint8, 3> kRed = {255, 0, 0};
constexpr std::array<guint8, 3> kLime = {0, 255, 0};

// Looks every 50 ms until `seen`: looking without pause holds up the engine's work on this thread,
// on a busy machine for good.
bool look_until(const std::function<bool()>& seen, std::chrono::seconds limit) {
  auto next = std::chrono::steady_clock::now();
  bool found = false;
  (void)spin_until(
      [&] {
        if (std::chrono::steady_clock::now() >= next) {
          next = std::chrono::steady_clock::now() + 50ms;
          found = seen();
        }
        return found;
      },
      limit);
  return found;
}

std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  (void)spin_until(
      [&] { return !(found = testing::descendants_named(getpid(), "WebKitWebProces")).empty(); },
      30s);
  return found;
}

class WebProcessEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    add_covered_view(GTK_WINDOW(window_), view_);
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(count_finished), &finished_);
    reload_after_web_process_end(
        view_, "test view",
        [this] {
          ++reloads_;
          webkit_web_view_load_uri(view_, "page:blue");
        },
        kVaultFailedNotice);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  void TearDown() override {
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }

  // The page shows its secret, painted.
  void show_secret() {
    webkit_web_view_load_uri(view_, "page:red");
    ASSERT_TRUE(spin_until([&] { return pages_.asked("page:red"); }, 30s));
    pages_.answer("page:red");
    ASSERT_TRUE(look_until([&] { return on_screen(window_, kRed) > 1000; }, 30s))
        << "the page is painted";
  }

  // Waits for `done`, counting each look at the screen that found the secret.
  bool watch(const std::function<bool()>& done) {
    return look_until(
        [&] {
          if (on_screen(window_, kRed) > 0) ++seen_secret_;
          return done();
        },
        30s);
  }

  WebKitWebContext* context_ = webkit_web_context_new_ephemeral();
  HeldPages pages_{context_};
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  int finished_ = 0;
  int reloads_ = 0;
  int seen_secret_ = 0;
};

// The process killed: once the next process ran, the view held the ended page's whole picture and
// painted it whenever drawn, until the new page had painted over it.
TEST_F(WebProcessEnd, TheEndedPagesPictureIsNotShownAgain) {
  show_secret();
  for (const pid_t pid : web_processes()) kill(pid, SIGKILL);
  ASSERT_TRUE(spin_until([&] { return reloads_ == 1; }, 30s));
  EXPECT_TRUE(look_until([&] { return on_screen(window_, kRed) == 0; }, 10s))
      << "the secret goes from the screen at once";
  // The next process runs and has not painted its page yet: what the view would paint now, were it
  // shown, is what it kept.
  EXPECT_TRUE(watch([&] { return pages_.asked("page:blue"); }));
  EXPECT_EQ(in_view(view_, kRed), 0) << "the view kept the ended page's picture";
  EXPECT_TRUE(gtk_widget_is_focus(GTK_WIDGET(view_))) << "the view keeps the keyboard";

  // Another load replaces the reload before it commits (a lock asked for meanwhile): its end is
  // no page.
  const int finished = finished_;
  webkit_web_view_load_uri(view_, "page:lime");
  EXPECT_TRUE(watch([&] { return finished_ > finished && pages_.asked("page:lime"); }));

  pages_.answer("page:lime");
  EXPECT_TRUE(watch([&] { return on_screen(window_, kLime) > 1000; }))
      << "the page that loaded is shown";
  EXPECT_EQ(seen_secret_, 0) << "the screen showed the ended page's secret";
  EXPECT_EQ(reloads_, 1);
}

// The app ends a stalled page itself, then loads the vault afresh (the lock's own restart): the
// stalled page's picture is not shown while the new page comes.
TEST_F(WebProcessEnd, AStalledPageEndedByTheAppIsNotShownAgain) {
  show_secret();
  webkit_web_view_terminate_web_process(view_);
  webkit_web_view_load_uri(view_, "page:lime");
  EXPECT_TRUE(look_until([&] { return on_screen(window_, kRed) == 0; }, 10s))
      << "the secret goes from the screen at once";
  EXPECT_TRUE(watch([&] { return pages_.asked("page:lime"); }));
  EXPECT_EQ(in_view(view_, kRed), 0) << "the view kept the stalled page's picture";
  pages_.answer("page:lime");
  EXPECT_TRUE(watch([&] { return on_screen(window_, kLime) > 1000; }));
  EXPECT_EQ(seen_secret_, 0) << "the screen showed the stalled page's secret";
  EXPECT_EQ(reloads_, 0) << "the app's own end is reloaded by the app";
}

GtkWidget* find_button(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto& first = *static_cast<GtkWidget**>(data);
        if (first == nullptr) first = find_button(child);
      },
      &found);
  return found;
}

using ViewLine = WebProcessEnd;

// A line over a page goes when the user closes it, and with the next load the page starts: one
// that only pushes its history commits no other page, and the line would stay for the session.
TEST_F(ViewLine, GoesWhenClosedOrWhenTheNextLoadStarts) {
  show_secret();
  show_view_line(view_, "a line");
  GtkWidget* close = find_button(window_);
  ASSERT_NE(close, nullptr) << "the line has no close button";
  EXPECT_TRUE(gtk_widget_is_visible(close));
  gtk_button_clicked(GTK_BUTTON(close));
  EXPECT_FALSE(gtk_widget_is_visible(close));

  show_view_line(view_, "a line");
  EXPECT_TRUE(gtk_widget_is_visible(close));
  webkit_web_view_load_uri(view_, "page:lime");
  // Its answer is held: the load has started and not committed.
  ASSERT_TRUE(spin_until([&] { return pages_.asked("page:lime"); }, 30s));
  EXPECT_FALSE(gtk_widget_is_visible(close));
  EXPECT_GT(on_screen(window_, kRed), 1000) << "the page stays shown meanwhile";
}

}  // namespace
}  // namespace pelmoran::tray
