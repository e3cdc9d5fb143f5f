#include "shell/endpoint_block.hpp"

#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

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

// The block looked up or compiled once per start, while the vault view is built; the views that
// asked for it meanwhile wait (main thread only). A failed compilation is tried again by the next
// view.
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

// What the engine's store is asked for: the block's name; its rules are made only for a compile,
// when the store holds no list under that name.
struct Lookup {
  std::string id;
};

// What the rules are made of, which names the compiled list: the build (the folder and the code
// that writes the rules) and ICU's case mappings, named by its version. Making the rules reads
// the mappings of every code point, some 0.6 MiB of ICU resident, which a start that finds the
// list it compiled before needs nothing of.
std::string rules_source() {
  UVersionInfo icu{};
  UVersionInfo unicode{};
  u_getVersion(icu);
  u_getUnicodeVersion(unicode);
  char icu_text[U_MAX_VERSION_STRING_LENGTH] = {};
  char unicode_text[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(icu, icu_text);
  u_versionToString(unicode, unicode_text);
  return std::string("build ") + PELMORAN_RULES_BUILD + "\nicu " + icu_text + "\nunicode " +
         unicode_text + "\nfolder " + std::string(quick::kEndpointFolder);
}

// The engine that compiles and runs the block, as the process runs it: a list compiled by
// another one is compiled again.
std::string engine_version() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

// The lists of earlier rules are never loaded again; their removal is not waited for.
void remove_stale_lists(WebKitUserContentFilterStore* store, const std::string& current) {
  webkit_user_content_filter_store_fetch_identifiers(
      store, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> kept(static_cast<std::string*>(data));
        auto* filters = WEBKIT_USER_CONTENT_FILTER_STORE(source);
        gchar** ids = webkit_user_content_filter_store_fetch_identifiers_finish(filters, result);
        for (gchar** id = ids; id != nullptr && *id != nullptr; ++id) {
          if (quick::stale_block_filter_id(*id, *kept)) {
            // A list that stays (its file busy or gone already) is tried again after the
            // next compile.
            webkit_user_content_filter_store_remove(
                filters, *id, nullptr,
                [](GObject* from, GAsyncResult* removed, gpointer) {
                  (void)webkit_user_content_filter_store_remove_finish(
                      WEBKIT_USER_CONTENT_FILTER_STORE(from), removed, nullptr);
                },
                nullptr);
          }
        }
        g_strfreev(ids);
      },
      new std::string(current));
}

void block_made(WebKitUserContentFilter* filter) {
  auto& state = block();
  state.compiling = false;
  state.filter = filter;
  auto waiting = std::move(state.waiting);
  state.waiting.clear();
  for (auto& install : waiting) put_in_force(*install, filter);
}

void on_filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (filter == nullptr) {
    block().compiling = false;
    // The engine's own message names neither the block nor the folder that failed.
    diag::report(kEndpointSetupLabel, "cannot compile the endpoint's block into " +
                                          filter_folder() + ": " +
                                          (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    g_clear_object(&store_slot());
    give_up_waiting();
    return;
  }
  block_made(filter);
  remove_stale_lists(WEBKIT_USER_CONTENT_FILTER_STORE(store), lookup->id);
}

// A list the store holds under the block's name was compiled from these rules: it is used as
// it is. Any failure to find or map it (none stored yet, a list of another engine, a damaged
// file) costs only the compile that would have run anyway.
void on_filter_loaded(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  auto* filters = WEBKIT_USER_CONTENT_FILTER_STORE(store);
  if (auto* filter = webkit_user_content_filter_store_load_finish(filters, result, nullptr)) {
    block_made(filter);
    return;
  }
  const auto rules = endpoint_block_rules();
  if (!rules) {
    block().compiling = false;
    diag::report(kEndpointSetupLabel,
                 "cannot build the endpoint's block: ICU lists no case mappings");
    give_up_waiting();
    return;
  }
  GBytes* source = g_bytes_new(rules->data(), rules->size());
  const std::string id = lookup->id;
  webkit_user_content_filter_store_save(filters, id.c_str(), source, nullptr, on_filter_saved,
                                        lookup.release());
  g_bytes_unref(source);
}

}  // namespace

std::string endpoint_block_id() { return quick::block_filter_id(rules_source(), engine_version()); }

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
  state.compiling = true;
  auto lookup = std::make_unique<Lookup>(Lookup{endpoint_block_id()});
  const std::string id = lookup->id;
  webkit_user_content_filter_store_load(filter_store(), id.c_str(), nullptr, on_filter_loaded,
                                        lookup.release());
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
