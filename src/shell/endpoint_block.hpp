#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/endpoint_block_rules.hpp"

// The engine's block of the endpoint's folder (main thread only): everything under the folder but
// the endpoint's own served fetch is kept off the network. The engine's filter store keeps it
// compiled under a name of its rules and the engine; a start finds it there, and only when either
// changed has it compiled by a helper, whose engine's working memory ends with it.
namespace pelmoran::tray {

// The context of the diagnostics lines of the block's set-up.
inline constexpr char kEndpointBlockLabel[] = "endpoint block";

// What the vault view says in the page's place while the block could not be set up: this, why,
// and that it is tried again.
inline constexpr std::string_view kBlockFailedNotice =
    "The vault page is not loaded: Pelmoran could not set up the block that keeps the page's "
    "desktop connection to itself.";
inline constexpr std::string_view kBlockRetryNotice = "Pelmoran tries again by itself.";
// The notice in full for a block that failed for `why`.
std::string block_failed_notice(std::string why);

// The helper that compiles the block when the engine's store holds none under its name, and its
// bound (block_compile.hpp): the one beside the program unless a test names another.
void use_block_compiler(const std::filesystem::path& helper, std::chrono::milliseconds timeout);

// Starts looking up (or else compiling) the engine's block, so that it is ready by the time the
// vault view is built; load_once_blocked starts it when nothing did.
void prepare_endpoint_block();

// Runs `load` on `view` once the block is in force there: at once when the block is ready,
// otherwise when its look-up or compile ends; never while the compile fails, which is tried again
// by itself, nor when the view is gone by then. A view asking again replaces its earlier load.
void load_once_blocked(WebKitWebView* view, std::function<void(WebKitWebView*)> load);

// Whether the engine's block is in force on this view.
bool desktop_endpoint_ready(WebKitWebView* view);

// Loads `uri` in the vault view, but only once the block is in force there: a view still waiting
// for it loads `uri` then instead of what it waited to load, and a failed compile is tried again
// at once. False, with nothing asked of the engine, for a view that never asked for the block.
bool load_in_vault_view(WebKitWebView* view, const std::string& uri);

}  // namespace pelmoran::tray
