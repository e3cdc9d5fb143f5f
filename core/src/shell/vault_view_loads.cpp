#include "shell/vault_view_loads.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "address/address.hpp"
#include "url/url.hpp"

namespace pelmoran::shell {
namespace {

std::string seconds(std::int64_t ms) { return std::to_string(ms / 1000) + " s"; }

}  // namespace

VaultViewLoads::VaultViewLoads(const Clock& clock, std::string page, std::string_view mark)
    : clock_(clock),
      load_(page),
      page_(std::move(page)),
      ours_address_(page_.substr(0, page_.find('#')) + "#" + std::string(mark)) {}

VaultViewLoads::Effects VaultViewLoads::on_started() {
  Effects effects;
  ++epoch_;
  waits_for_block_ = false;
  load_.on_started(false);
  in_flight_ = true;
  known_ = false;
  load_failed_ = false;
  running_ = false;
  committed_ = false;
  became_download_ = false;
  ended_in_ours_ = false;
  try_after_stop_ = false;
  refused_status_ = 0;
  end_bound(effects);
  return effects;
}

// A lock's reload, the page's own, the button's or a try of ours: nothing is tried over it.
void VaultViewLoads::vault_load(Effects& effects) {
  if (std::exchange(known_, true)) return;
  rule_.on_other_load();
  end_try(effects);
}

VaultViewLoads::Effects VaultViewLoads::on_target(std::string_view target) {
  Effects effects;
  // What the engine asks for in the place of a page it was given (ours) says nothing of whose
  // the load is: only an address of the web does.
  if (!in_flight_ || !(target.starts_with("https:") || target.starts_with("http:"))) {
    return effects;
  }
  if (!known_ && target == ours_address_) {
    known_ = true;
    ours_pending_ = false;
    load_.mark_own();
    // Ours may come after a load of the vault that began before it was asked for and ended the
    // try that goes with it: the page that says it is tried again has its try.
    if (ours_asked_ == Ours::kNotAnswering && !try_armed_) try_later(effects, std::nullopt);
    return effects;
  }
  if (load_.own()) return effects;
  vault_load(effects);
  if (load_.on_target(target)) {
    bound_ = Bounded{Bound::kPage};
    effects.bound_ms = page_within_ms_;
  } else if (load_.other_page() && !bound_) {
    bound_ = Bounded{Bound::kOtherPage};
    effects.bound_ms = kOtherPageWithinMs;
  }
  return effects;
}

// An error of the server that passes (a reverse proxy whose vault has not started yet, or that
// sheds load) is a failure like no answer at all, though the engine counts it a finished load.
// For a page of the vault other than the app's it is too: a proxy's error page has no way back.
// Any other error of the page is refused; of another page, only once it turns out to lead
// nowhere: a vault's own "not found" page may link back.
VaultViewLoads::Effects VaultViewLoads::on_committed(unsigned status) {
  Effects effects;
  // Ours always says where it is; a load that never did is the vault's.
  if (!load_.own()) {
    vault_load(effects);
    ours_pending_ = false;  // ours, if it was asked for, was replaced before it started
  }
  committed_ = true;
  shows_ours_ = load_.own();
  shows_running_ = false;
  switch (load_.answer(status)) {
    case Answer::kShown:
      break;
    case Answer::kTryAgain:
      load_failed_ = true;
      fail(effects, "HTTP " + std::to_string(status));
      return effects;
    case Answer::kRefused:
      if (load_.page_load()) {
        load_failed_ = true;
        refuse(effects, status);
        return effects;
      }
      refused_status_ = status;
      break;
  }
  // Its first bytes: the bound runs on until the page runs.
  if (bound_) bound_->committed = true;
  if (!load_.own()) effects.watch_running = epoch_;
  return effects;
}

VaultViewLoads::Effects VaultViewLoads::on_running(std::uint64_t load) {
  Effects effects;
  // Before its answer, nothing of it runs: the engine's word for a load that ended unanswered.
  if (load != epoch_ || running_ || !committed_ || load_.own() || load_failed_) return effects;
  running_ = true;
  effects.runs = true;
  // A refused page is the vault's only once it leads home.
  shows_running_ = refused_status_ == 0;
  end_bound(effects);
  effects.ask_links = refused_status_ != 0;
  rule_.on_loaded();
  page_within_ms_ = kPageWithinMs;
  reported_ = false;
  end_try(effects);
  return effects;
}

// Our own cancels (a load replaced by another, one that a guard refused) are no failure: the
// page it started from stays. When that is no running page of the vault (the first load, or a
// try from our page, that a guard stopped: a proxy sending the page to another site's login; or
// a page whose body had stalled), the page is tried
// again after the back-off all the same, with no line, since a cancel cannot tell whether
// another load took its place; that one ends the try when it starts. A load handed to a download
// is not tried again: each try would be one more download.
VaultViewLoads::Effects VaultViewLoads::on_failed(bool cancelled, std::string_view failing,
                                                  std::string_view why, bool* handled) {
  Effects effects;
  *handled = false;
  load_failed_ = true;
  in_flight_ = false;
  end_bound(effects);
  // Our page failing is left to the web process's watch: trying it again could only loop.
  if (load_.own()) return effects;
  if (cancelled) {
    // The guard refused where the server sent it: a proxy sending the page to another site's
    // sign-in. Only the host is said: the rest of such an address may carry the sign-in's state.
    const auto host = sent_on(failing);
    if (host && (load_.page_load() || !shows_running_)) {
      turn_back(effects, Ours::kSentOn, "the vault sent it on to " + *host);
      effects.host = *host;
      ended_in_ours_ = true;
      return effects;
    }
    // Our page replacing it has its own way back.
    if (!ours_pending_ && !shows_running_ && !became_download_ && !rule_.failed()) {
      try_later(effects, std::nullopt);
      try_after_stop_ = true;
    }
    return effects;
  }
  fail(effects, std::string(why));
  ended_in_ours_ = true;
  *handled = true;
  return effects;
}

// The engine may say that a load became a download before or after it ends the load: after, the
// try that the stop brought is dropped.
VaultViewLoads::Effects VaultViewLoads::on_download() {
  Effects effects;
  // A load that became a download was never answered as a page: a download after the last load
  // was answered is one the page made itself (an export), with no load of the view at all; so is
  // one after a load that ended in a page of ours, which is on its way.
  if (load_.own() || committed_ || ended_in_ours_ || std::exchange(became_download_, true)) {
    return effects;
  }
  if (std::exchange(try_after_stop_, false)) {
    rule_.on_other_load();
    end_try(effects);
  }
  // A file asked for from a running page of the vault leaves that page as it is; in place of
  // the page itself, or of nothing, the window would stay empty.
  if (load_.page_load() || !shows_running_) {
    turn_back(effects, Ours::kFile, "the vault answered it with a file");
  }
  return effects;
}

VaultViewLoads::Effects VaultViewLoads::on_links(bool lead_home) {
  Effects effects;
  const unsigned status = std::exchange(refused_status_, 0);
  if (status == 0) return effects;
  if (lead_home) {
    shows_running_ = true;
  } else {
    refuse(effects, status);
  }
  return effects;
}

VaultViewLoads::Effects VaultViewLoads::on_bound_over() {
  Effects effects;
  if (!bound_) return effects;
  const Bounded bound = *std::exchange(bound_, std::nullopt);
  load_failed_ = true;
  if (bound.kind == Bound::kPage) {
    const std::int64_t waited = page_within_ms_;
    page_within_ms_ = std::min(waited * 2, kPageWithinMostMs);
    fail(effects, bound.committed ? "its page did not come whole within " + seconds(waited)
                                  : "no answer within " + seconds(waited));
    return effects;
  }
  if (bound.committed) {
    // The page it left is gone: the way back is the vault page.
    fail(effects, "another vault page did not come whole within " + seconds(kOtherPageWithinMs));
    return effects;
  }
  if (!shows_running_) {
    // Nor is there a page to stay on: the one it left had not come whole either.
    fail(effects, "a vault page did not answer within " + seconds(kOtherPageWithinMs));
    return effects;
  }
  // Stopping the load gives the page it left its requests back; it stays, and the line says why
  // nothing came.
  load_failed_ = false;  // the stop's cancel tells it
  effects.line = "a vault page did not answer within " + seconds(kOtherPageWithinMs) +
                 "; its load was stopped";
  effects.stop_with_line = true;
  return effects;
}

VaultViewLoads::Effects VaultViewLoads::on_due() {
  Effects effects;
  try_armed_ = false;
  if (!block_ready_) {
    waits_for_block_ = true;
    return effects;
  }
  if (in_flight_ && !known_) {
    // A load started and it is not known yet whose: the vault's ends this try, ours lets it come.
    effects.try_in_ms = kUnknownLoadMs;
    try_armed_ = true;
    return effects;
  }
  if (rule_.on_due(clock_.monotonic_ms())) try_now(effects);
  return effects;
}

VaultViewLoads::Effects VaultViewLoads::on_chance() {
  Effects effects;
  // The block's own compile is what a chance brings before it is in force; a load that started
  // and is not known yet may be the vault's, which nothing is tried over.
  if (!block_ready_ || (in_flight_ && !known_)) return effects;
  const auto due = rule_.on_chance(clock_.monotonic_ms());
  if (!due) return effects;
  if (*due == 0) {
    try_now(effects);
  } else {
    effects.try_in_ms = *due;
    try_armed_ = true;
  }
  return effects;
}

VaultViewLoads::Effects VaultViewLoads::on_try_not_started() {
  Effects effects;
  if (!block_ready_) {
    waits_for_block_ = true;
    end_try(effects);
    return effects;
  }
  try_later(effects, std::nullopt);
  return effects;
}

VaultViewLoads::Effects VaultViewLoads::on_block_failed(std::string_view why) {
  Effects effects;
  if (block_ready_) return effects;  // a block in force stays so
  effects.ours = Ours::kBlockFailed;
  effects.block_why = std::string(why);
  return effects;
}

VaultViewLoads::Effects VaultViewLoads::on_block_ready() {
  block_ready_ = true;
  // The load that waited starts by itself: a try too would only replace it.
  if (waits_for_block_) return {};
  return on_chance();
}

void VaultViewLoads::end_bound(Effects& effects) {
  if (bound_) effects.end_bound = true;
  bound_.reset();
  effects.bound_ms.reset();
}

void VaultViewLoads::end_try(Effects& effects) {
  if (try_armed_) effects.end_try = true;
  try_armed_ = false;
  effects.try_in_ms.reset();
}

void VaultViewLoads::try_now(Effects& effects) {
  end_try(effects);
  effects.try_now = true;
}

// A try of the page after the back-off, and the run's line when `why` is given.
void VaultViewLoads::try_later(Effects& effects, const std::optional<std::string>& why) {
  end_bound(effects);
  effects.try_in_ms = rule_.on_failed(clock_.monotonic_ms());
  effects.end_try = effects.end_try || try_armed_;
  try_armed_ = true;
  if (why && !std::exchange(reported_, true)) {
    effects.line = "the vault page did not load (" + *why + "); it is loaded again by itself";
  }
}

// Where `failing` is, when the window does not load it: the host of an address of the web, or
// the scheme of one outside it (a sign-in app's own); none for the vault's app, for what the
// engine stands in with (about:), and for a file the page made (data:, blob:), which the guard
// stops as a file.
std::optional<std::string> VaultViewLoads::sent_on(std::string_view failing) const {
  const auto to = url::parse(failing);
  const auto app = url::parse(page_);
  if (!to || !app) return std::nullopt;
  if (to->scheme != "http" && to->scheme != "https") {
    if (to->scheme == "about" || to->scheme == "data" || to->scheme == "blob") return std::nullopt;
    return to->scheme + ":";
  }
  if (to->hostname().empty() ||
      address::classify_navigation(*app, *to) == address::NavigationVerdict::kAllow) {
    return std::nullopt;
  }
  return to->hostname();
}

// Our page in the place of the one that did not load, and a try of the page after the back-off.
// Loading ours ends the load under way.
void VaultViewLoads::fail(Effects& effects, const std::string& why) {
  try_later(effects, why);
  try_after_stop_ = false;
  ours_pending_ = true;
  ours_asked_ = effects.ours = Ours::kNotAnswering;
}

// Our page in the place of one that the server refused, with the line and a button back to the
// page: trying again by itself would only be refused again, and a proxy's page has no way back.
void VaultViewLoads::refuse(Effects& effects, unsigned status) {
  turn_back(effects, Ours::kRefused, "HTTP " + std::to_string(status));
  effects.status = status;
}

// Our page `ours` with the button back to the page, and the line: trying again by itself would
// only come to the same.
void VaultViewLoads::turn_back(Effects& effects, Ours ours, const std::string& why) {
  end_bound(effects);
  rule_.on_other_load();
  end_try(effects);
  effects.line =
      "the vault page did not load (" + why + "); it is loaded again from the window's button";
  reported_ = false;
  try_after_stop_ = false;
  ours_pending_ = true;
  ours_asked_ = effects.ours = ours;
}

std::string links_home_script(std::string_view page) {
  std::string quoted = "\"";
  for (const char c : page) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == '<') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  // A link to the page's own address (href="#", say) stays on the refused page; one to another
  // site leaves the vault.
  return "(function () { var app = " + quoted +
         "; var here = String(location.href).split('#')[0]; var links = document.links;"
         " for (var i = 0; i < links.length; i++) {"
         " var to = String(links[i].href).split('#')[0];"
         " if (to !== here && to.indexOf(app) === 0) return 1; }"
         " return 0; })()";
}

}  // namespace pelmoran::shell
