#include "shell/endpoint_block.hpp"

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"
#include "quick/block_rule.hpp"
#include "quick/endpoint.hpp"
#include "shell/endpoint.hpp"

namespace pelmoran::tray {
namespace {

constexpr char kFilterId[] = "pelmoran-endpoint-block";
constexpr char kReadyKey[] = "pelmoran-endpoint-ready";

struct Install {
  GWeakRef view;
  std::function<void(WebKitWebView*)> load;
};

// Where the engine keeps the compiled block.
const std::string& filter_folder() {
  static const std::string path = [] {
    if (const auto folder = folders::local_data_folder()) {
      return (*folder / "webview-filters").string();
    }
    char* made = g_dir_make_tmp("pelmoran-filters-XXXXXX", nullptr);
    std::string temporary = made != nullptr ? made : "";
    g_free(made);
    return temporary;
  }();
  return path;
}

// A store whose compile failed is dropped: the engine does not make its folder again, so the
// next try needs a new one.
WebKitUserContentFilterStore*& store_slot() {
  static WebKitUserContentFilterStore* store = nullptr;
  return store;
}

WebKitUserContentFilterStore* filter_store() {
  auto& store = store_slot();
  if (store == nullptr) {
    // Private like its siblings. A folder that cannot be made at all fails the compile, whose
    // line names it.
    (void)files::make_private_folder(filter_folder());
    store = webkit_user_content_filter_store_new(filter_folder().c_str());
  }
  return store;
}

// The block compiled once per start, while the vault view is built; the views that asked for it
// meanwhile wait (main thread only). A failed compilation is tried again by the next view.
struct Block {
  bool compiling = false;
  WebKitUserContentFilter* filter = nullptr;
  std::vector<std::unique_ptr<Install>> waiting;
};

Block& block() {
  static Block state;
  return state;
}

void put_in_force(Install& install, WebKitUserContentFilter* filter) {
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&install.view));
  g_weak_ref_clear(&install.view);
  if (view == nullptr) return;
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view), filter);
  g_object_set_data(G_OBJECT(view), kReadyKey, GINT_TO_POINTER(1));
  install.load(view);
  g_object_unref(view);
}

// The views waiting for a block that could not be made never load.
void give_up_waiting() {
  auto waiting = std::move(block().waiting);
  block().waiting.clear();
  for (auto& install : waiting) g_weak_ref_clear(&install->view);
}

void on_filter_saved(GObject* store, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  auto& state = block();
  state.compiling = false;
  if (filter == nullptr) {
    // The engine's own message names neither the block nor the folder that failed.
    diag::report(kEndpointSetupLabel, "cannot compile the endpoint's block into " +
                                          filter_folder() + ": " +
                                          (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    g_clear_object(&store_slot());
    give_up_waiting();
    return;
  }
  state.filter = filter;
  auto waiting = std::move(state.waiting);
  state.waiting.clear();
  for (auto& install : waiting) put_in_force(*install, filter);
}

}  // namespace

std::optional<std::string> endpoint_block_rules() {
  const auto patterns = quick::folder_block_patterns(quick::kEndpointFolder);
  if (patterns.empty()) return std::nullopt;
  // No resource type is named, so every rule holds for every load: documents, frames, images,
  // scripts, fetches, workers, redirects and the rest.
  std::string rules = "[";
  for (const auto& pattern : patterns) {
    if (rules.size() > 1) rules += ',';
    rules += R"({"trigger":{"url-filter":")";
    for (const char c : pattern) {
      if (c == '\\' || c == '"') rules += '\\';
      rules += c;
    }
    rules += R"("},"action":{"type":"block"}})";
  }
  return rules + "]";
}

void load_once_blocked(WebKitWebView* view, std::function<void(WebKitWebView*)> load) {
  auto install = std::make_unique<Install>(Install{{}, std::move(load)});
  g_weak_ref_init(&install->view, view);
  auto& state = block();
  if (state.filter != nullptr) {
    put_in_force(*install, state.filter);
    return;
  }
  state.waiting.push_back(std::move(install));
  prepare_endpoint_block();
}

void prepare_endpoint_block() {
  auto& state = block();
  if (state.filter != nullptr || state.compiling) return;
  const auto rules = endpoint_block_rules();
  if (!rules) {
    diag::report(kEndpointSetupLabel,
                 "cannot build the endpoint's block: ICU lists no case mappings");
    give_up_waiting();
    return;
  }
  state.compiling = true;
  GBytes* source = g_bytes_new(rules->data(), rules->size());
  webkit_user_content_filter_store_save(filter_store(), kFilterId, source, nullptr, on_filter_saved,
                                        nullptr);
  g_bytes_unref(source);
}

bool desktop_endpoint_ready(WebKitWebView* view) {
  return g_object_get_data(G_OBJECT(view), kReadyKey) != nullptr;
}

bool load_in_vault_view(WebKitWebView* view, const std::string& uri) {
  if (!desktop_endpoint_ready(view)) return false;
  webkit_web_view_load_uri(view, uri.c_str());
  return true;
}

}  // namespace pelmoran::tray
