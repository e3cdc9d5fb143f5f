#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace pelmoran::tray {

// What the vault window says while its page did not load.
inline constexpr std::string_view kVaultNotAnsweringNotice =
    "The vault did not answer.\nPelmoran tries again by itself.";

// What it says in place of a page that the vault refused (a 4xx other than those that pass),
// above the button that loads the vault page again.
std::string vault_refused_notice(unsigned status);

// What it says in place of a page that the vault sent on outside its app, to `host` (a proxy's
// sign-in elsewhere), above the button.
std::string vault_sent_on_notice(std::string_view host);

// What it says in place of a page that the vault answered with a file to save.
inline constexpr std::string_view kVaultFileNotice =
    "The vault answered this page with a file to save, not with the page.";

// What it says over the page that stays when another page of the vault did not answer in time.
inline constexpr std::string_view kOtherPageOverdueLine =
    "The vault did not answer within 60 seconds, so this page stays. Try again later.";

// What `view` does with the loads of its top frame, as `shell::VaultViewLoads` decides. A load
// is judged by its own target, the address it asked for up to the fragment, never by the address
// the window showed when it started: the page reloading itself on a route kept in its fragment,
// or sent to `page` from a route it pushed into its history, is a load of `page` as much as the
// first one; so is a load redirected to `page`, from the redirect on.
//
// A load of `page` that fails (the vault did not answer: no network yet at login, the server
// down, WebKit's network process ended during it), that the server answers with an error that
// passes (5xx: a reverse proxy whose vault has not started; 408, 425 and 429, which a proxy
// answers while its vault starts or sheds load), or that does not run within 15 s of asking for
// it (twice as long after each try so cut, up to a minute; running: its document came whole and the
// scripts its parsing waits for ran, as the page tells a world of ours, not its first bytes) shows a page of ours saying `kVaultNotAnsweringNotice` in place of the answer
// or WebKit's error page, writes one diagnostics line under `context` for a run of failures,
// and then `reload`s the page by itself: after a back-off (2 s, doubling with each failure in a
// row, up to 30 s), and at once when the network comes back or `window` is shown. A `reload`
// that cannot start (false: the endpoint's block is not in force) waits for the block instead,
// whose compile it asked for and which tries again by itself; meanwhile the view says why the
// block failed, as `vault_block_failed` tells it. Watched before the view asks for the block.
//
// Any other 4xx of `page` would only come again: our page says `vault_refused_notice` in its
// place, with a button that loads `page` afresh from the vault (never from WebKit's cache, which
// may keep the refusal: the view's caches are emptied first), and one line; nothing is tried by
// itself. So does a load of `page` that the server sends on outside the app, which the guard
// refuses (`vault_sent_on_notice`, naming the host alone), and one answered with a file to save
// (`kVaultFileNotice`; the file goes on as any download does). Our pages load under an address of
// their own (`page` with a fragment of this run's), which is how their loads are told from the
// vault's, whatever starts about when they do.
//
// Any other page of the vault in the top frame (a link followed inside the vault, an address the
// vault's app moves to) is waited for up to 60 s: meanwhile the page it was started from stays
// shown and its scripts run (WebKit holds back their requests), and a link followed or an
// address taken from it ends the wait. Past the bound before any answer its load is stopped,
// which gives the page it left its requests back, and a bar over that page says
// `kOtherPageOverdueLine`, with one line on stderr; past it after its first bytes, or with no
// running page to stay on, it counts as a failed load of `page`. One that fails, or that the
// server answers with an error that passes, counts as a failed load of `page` too: our page in
// its place, the line, and `page` after the back-off; one answered with another 4xx gets our
// page with the button unless the page itself links back into the app (a proxy's page with a
// link of its own, or one to itself, does not). WebKit's error page and a proxy's have no way
// back with the browser's keys off; this is the way back to the vault page.
//
// A load cancelled by another or refused by a guard is no failure (a download's navigation too):
// the page it started from stays. When that is no running vault page (the first load, or a try
// from our page, that a guard stopped: a proxy sending `page` to another site's login), `page` is
// tried again after the back-off all the same, with no line, unless another load took its place
// or the load became a download (each try would be one more).
// Main thread only; the watch goes with the view.
void retry_failed_loads(GtkWindow* window, WebKitWebView* view, std::string_view context,
                        std::string_view page, std::function<bool()> reload);

// For the navigation guard: a click on our page's button, taken over to load the page afresh
// from the vault; true when it was (the click's own navigation is then refused).
bool take_way_back(WebKitWebView* view, WebKitNavigationAction* action);

// The endpoint's block came into force on `view`: the load that waited for it starts, else a try
// that is due comes as on a chance.
void vault_load_chance(WebKitWebView* view);

// The endpoint's block could not be set up, for `why`: said in the view's place.
void vault_block_failed(WebKitWebView* view, std::string_view why);

}  // namespace pelmoran::tray
