#include "shell/view_cover.hpp"

#include <string>

namespace pelmoran::tray {
namespace {

constexpr char kViewKey[] = "pelmoran-covered-view";
constexpr char kNoticeKey[] = "pelmoran-view-notice";
constexpr char kLineKey[] = "pelmoran-view-line";
constexpr char kBarKey[] = "pelmoran-view-bar";
// The bar of a line over the page, in a colour that no page of ours uses, so that it reads as
// the app's and not the page's.
constexpr char kLineStyle[] =
    "box { background-color: #fde68a; }"
    "label { color: #1f2937; padding: 8px 16px; }"
    "button { color: #1f2937; margin: 2px 8px; }";

struct Cover {
  GtkLabel* notice = nullptr;
  GtkWidget* bar = nullptr;  // the line and its close button
  // The load under way has failed: its end is no page.
  bool load_failed = false;
};

// WebKit lets go of the kept picture only when the view is unrealized, which taking it out of its
// parent and back does the way any move of a view between windows does.
void drop_last_picture(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (!gtk_widget_get_realized(widget) || !GTK_IS_CONTAINER(parent)) return;
  const bool focused = gtk_widget_is_focus(widget);
  g_object_ref(widget);
  gtk_container_remove(GTK_CONTAINER(parent), widget);
  gtk_container_add(GTK_CONTAINER(parent), widget);
  g_object_unref(widget);
  if (focused) gtk_widget_grab_focus(widget);
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  gtk_widget_set_opacity(GTK_WIDGET(view), 0.0);
  drop_last_picture(view);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
  static_cast<Cover*>(data)->load_failed = true;
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& cover = *static_cast<Cover*>(data);
  if (event == WEBKIT_LOAD_STARTED) cover.load_failed = false;
  // A line is about the page it was shown over, which any load the page starts leaves behind:
  // a page that only pushes its history commits no other, so the start is the sign of it.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) gtk_widget_hide(cover.bar);
  // A load that was cancelled or failed before its page came (a reload replaced by a lock's,
  // a vault that did not answer) painted nothing: the view stays covered until one that did.
  if (event != WEBKIT_LOAD_FINISHED || cover.load_failed) return;
  show_view_page(view);
}

}  // namespace

void add_covered_view(GtkWindow* window, WebKitWebView* view) {
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* notice = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
  gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
  gtk_widget_set_halign(notice, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(notice, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(notice, 24);
  gtk_widget_set_margin_end(notice, 24);
  gtk_widget_set_no_show_all(notice, TRUE);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), notice);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), notice, TRUE);
  // The bar takes the clicks on its own strip only, so that its button works; the page beneath
  // it keeps the rest.
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
  gtk_widget_set_valign(bar, GTK_ALIGN_END);
  gtk_widget_set_no_show_all(bar, TRUE);
  GtkWidget* line = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
  gtk_label_set_xalign(GTK_LABEL(line), 0.0);
  gtk_box_pack_start(GTK_BOX(bar), line, TRUE, TRUE, 0);
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
  gtk_widget_set_valign(close, GTK_ALIGN_CENTER);
  gtk_widget_set_tooltip_text(close, "Close");
  gtk_box_pack_end(GTK_BOX(bar), close, FALSE, FALSE, 0);
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_hide), bar);
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, kLineStyle, -1, nullptr);
  for (GtkWidget* part : {bar, line, close}) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(part), GTK_STYLE_PROVIDER(style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(style);
  gtk_widget_show(line);
  gtk_widget_show(close);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show(overlay);
  gtk_widget_show(GTK_WIDGET(view));

  auto* cover = new Cover{GTK_LABEL(notice), bar};
  g_object_set_data(G_OBJECT(window), kViewKey, view);
  g_object_set_data(G_OBJECT(view), kNoticeKey, notice);
  g_object_set_data(G_OBJECT(view), kLineKey, line);
  g_object_set_data(G_OBJECT(view), kBarKey, bar);
  // Connected before anything else watches the view's process: the picture goes first.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), cover);
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(on_load_changed), cover,
      [](gpointer data, GClosure*) { delete static_cast<Cover*>(data); }, GConnectFlags(0));
}

WebKitWebView* covered_view(GtkWindow* window) {
  if (window == nullptr) return nullptr;
  return static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), kViewKey));
}

static void show_label(WebKitWebView* view, const char* key, std::string_view text) {
  auto* label = static_cast<GtkLabel*>(g_object_get_data(G_OBJECT(view), key));
  if (label == nullptr) return;
  gtk_label_set_text(label, std::string(text).c_str());
  gtk_widget_show(GTK_WIDGET(label));
}

void show_view_notice(WebKitWebView* view, std::string_view notice) {
  show_label(view, kNoticeKey, notice);
}

void show_view_page(WebKitWebView* view) {
  if (auto* notice = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kNoticeKey))) {
    gtk_widget_hide(notice);
  }
  gtk_widget_set_opacity(GTK_WIDGET(view), 1.0);
}

void show_view_line(WebKitWebView* view, std::string_view line) {
  show_label(view, kLineKey, line);
  if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kBarKey))) {
    gtk_widget_show(bar);
  }
}

namespace {

// `text` as HTML text or a quoted attribute value; a line end starts a new paragraph.
void add_escaped(std::string& page, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\n':
        page += "</p><p>";
        break;
      case '&':
        page += "&amp;";
        break;
      case '<':
        page += "&lt;";
        break;
      case '>':
        page += "&gt;";
        break;
      case '"':
        page += "&quot;";
        break;
      default:
        page += c;
    }
  }
}

}  // namespace

std::string notice_page(std::string_view notice, std::string_view way_back) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pelmoran</title></head>"
      "<body><p>";
  add_escaped(page, notice);
  page += "</p>";
  // A link, not a script: the page runs nothing. Large, so that it is found at a glance.
  if (!way_back.empty()) {
    page += "<p><a href=\"";
    add_escaped(page, way_back);
    page +=
        "\" style=\"display:inline-block;padding:12px 24px;background:#2563eb;color:#ffffff;"
        "border-radius:6px;text-decoration:none;font:16px sans-serif\">";
    add_escaped(page, kWayBackButton);
    page += "</a></p>";
  }
  return page + "</body></html>";
}

}  // namespace pelmoran::tray
