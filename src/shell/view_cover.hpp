#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

// A window's web view and what takes its place while it has no page to show. When the view's web
// process ends, the view keeps the ended page's last picture (a revealed password, say) and paints
// it whenever drawn, until a new page paints over it: whatever ended the process, the picture goes
// at once, and the view comes back once a page has loaded in it again. Main thread only.
namespace pelmoran::tray {

// Puts `view` into `window`, above a notice of our own that shows only when asked for.
void add_covered_view(GtkWindow* window, WebKitWebView* view);

// The view that `add_covered_view` put into `window`, or null.
WebKitWebView* covered_view(GtkWindow* window);

// Shows `notice` in the view's place, drawn by the app itself, until a page has loaded again: for
// a view that has no web process and gets none, which would otherwise leave an empty window.
void show_view_notice(WebKitWebView* view, std::string_view notice);

// The page in `view` runs: what covered it goes, whatever of the page is still to come.
void show_view_page(WebKitWebView* view);

// Shows `line` in a bar along the bottom of the view, over the page, which stays usable beneath
// it, until the user closes the bar or the view starts another load.
void show_view_line(WebKitWebView* view, std::string_view line);

// A page of our own that says `notice`, a paragraph a line, and runs nothing; with `way_back`, a
// button under it that loads that address.
std::string notice_page(std::string_view notice, std::string_view way_back = {});

// The text of the button of a notice page with a way back.
inline constexpr std::string_view kWayBackButton = "Load the vault page again";

}  // namespace pelmoran::tray
