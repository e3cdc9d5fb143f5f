#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/endpoint_block_rules.hpp"

// The engine's block of the endpoint's folder (main thread only): everything under the folder but
// the endpoint's own served fetch is kept off the network. The engine's filter store keeps it
// compiled under a name of its rules and the engine; a start finds it there, and only when either
// changed has it compiled by a helper, whose engine's working memory ends with it.
namespace pelmoran::tray {

// The helper that compiles the block when the engine's store holds none under its name, and its
// bound (block_compile.hpp): the one beside the program unless a test names another.
void use_block_compiler(const std::filesystem::path& helper, std::chrono::milliseconds timeout);

// Starts looking up (or else compiling) the engine's block, so that it is ready by the time the
// vault view is built; load_once_blocked starts it when nothing did.
void prepare_endpoint_block();

// Runs `load` on `view` once the block is in force there: at once when the block is ready,
// otherwise when its look-up or compile ends; never when the compile fails or the view is gone by
// then.
void load_once_blocked(WebKitWebView* view, std::function<void(WebKitWebView*)> load);

// Whether the engine's block is in force on this view.
bool desktop_endpoint_ready(WebKitWebView* view);

// Loads `uri` in the vault view, but only once the block is in force there; false, with nothing
// asked of the engine, before that. The view's own first load comes with the block, and it is a
// fresh, locked page anyway.
bool load_in_vault_view(WebKitWebView* view, const std::string& uri);

}  // namespace pelmoran::tray
