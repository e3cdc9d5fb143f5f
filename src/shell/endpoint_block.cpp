#include "shell/endpoint_block.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"
#include "linux/helper_process.hpp"
#include "quick/block_rule.hpp"
#include "shell/block_compile.hpp"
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

// A store whose compile failed is dropped: the next try makes its folder again.
WebKitUserContentFilterStore*& store_slot() {
  static WebKitUserContentFilterStore* store = nullptr;
  return store;
}

WebKitUserContentFilterStore* filter_store() {
  auto& store = store_slot();
  if (store == nullptr) {
    // Private like its siblings, and made before the helper's engine would make it. A folder that
    // cannot be made at all fails the compile, whose line names it.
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

// What the engine's store is asked for: the block's name, and whether the helper has just
// compiled it there.
struct Lookup {
  std::string id;
  bool compiled = false;
};

// The helper that compiles the block, and its bound.
struct Compiler {
  std::filesystem::path helper;
  std::chrono::milliseconds timeout{kBlockCompileTimeout};
};
Compiler& compiler() {
  static Compiler chosen{folders::helper_folder() / kBlockCompileName};
  return chosen;
}

// One compile by the helper: asked on a thread of GIO's pool, which waits for the helper's end
// (a helper dies with the thread that started it, and this one outlives it); answered on the
// main thread.
struct Compile {
  Lookup lookup;
  std::string folder;
  Compiler compiler;
  std::expected<std::string, std::string> received;
};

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

// The views waiting for the block never load; the next view tries again.
void compile_failed(const std::string& why) {
  block().compiling = false;
  diag::report(kEndpointSetupLabel,
               "cannot compile the endpoint's block into " + filter_folder() + ": " + why);
  g_clear_object(&store_slot());
  give_up_waiting();
}

// Why the helper compiled nothing under the name, by what it answered; none when it did.
std::optional<std::string> compile_failure(const std::expected<std::string, std::string>& got,
                                           const std::string& id) {
  if (!got) return got.error();
  const auto reply = decode_compile_reply(*got);
  if (!reply) return helper::answered_garbage(kBlockCompileWho);
  switch (reply->outcome) {
    case CompileReply::Outcome::kCompiled:
      return std::nullopt;
    case CompileReply::Outcome::kOtherBuild:
      // As after an upgrade of the app or the engine while the app runs: the app's own rules
      // and engine are the old ones until it starts again.
      return "the helper is of another build (start Pelmoran again after an upgrade): it names "
             "the block " +
             reply->words + ", not " + id;
    case CompileReply::Outcome::kFailed:
      break;
  }
  return reply->words;
}

void on_filter_loaded(GObject* store, GAsyncResult* result, gpointer data);

// Whether the store may hold a list under `id`: it keeps each in a file named after it. The
// lookup's answer comes only when the main loop, busy with the start, gets to it; when the file
// is not there, as on a profile's first start, it would only miss, and the compile starts at once
// instead. A file that is there but does not load costs the lookup and then the compile.
bool list_may_be_stored(const std::string& id) {
  struct stat st {};
  const std::string file = filter_folder() + "/" + stored_list_file(id);
  return ::lstat(file.c_str(), &st) == 0 || errno != ENOENT;
}

void look_up(Lookup lookup) {
  const std::string id = lookup.id;
  webkit_user_content_filter_store_load(filter_store(), id.c_str(), nullptr, on_filter_loaded,
                                        new Lookup(std::move(lookup)));
}

void run_compile(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto& compile = *static_cast<Compile*>(data);
  compile.received = ask_block_compiler(
      compile.compiler.helper, {compile.folder, compile.lookup.id}, compile.compiler.timeout);
  g_task_return_boolean(task, TRUE);
}

void on_compiled(GObject*, GAsyncResult* result, gpointer) {
  auto& compile = *static_cast<Compile*>(g_task_get_task_data(G_TASK(result)));
  if (auto why = compile_failure(compile.received, compile.lookup.id)) {
    compile_failed(*why);
    return;
  }
  look_up(Lookup{compile.lookup.id, true});
}

// The engine compiles the block in the helper, whose working memory ends with it; the app then
// loads what the helper stored.
void start_compile(const Lookup& lookup) {
  GTask* task = g_task_new(nullptr, nullptr, on_compiled, nullptr);
  g_task_set_task_data(task, new Compile{lookup, filter_folder(), compiler(), {}},
                       [](gpointer data) { delete static_cast<Compile*>(data); });
  g_task_run_in_thread(task, run_compile);
  g_object_unref(task);
}

// A list the store holds under the block's name was compiled from these rules: it is used as
// it is. Any failure to find or map it (none stored yet, a list of another engine, a damaged
// file) costs only the compile that would have run anyway.
void on_filter_loaded(GObject* store, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  auto* filters = WEBKIT_USER_CONTENT_FILTER_STORE(store);
  GError* error = nullptr;
  if (auto* filter = webkit_user_content_filter_store_load_finish(filters, result, &error)) {
    block_made(filter);
    if (lookup->compiled) remove_stale_lists(filters, lookup->id);
    return;
  }
  if (!lookup->compiled) {
    g_clear_error(&error);
    start_compile(*lookup);
    return;
  }
  // The engine's own message names neither the block nor the folder that failed.
  compile_failed(std::string("the compiled block does not load: ") +
                 (error != nullptr ? error->message : "unknown error"));
  g_clear_error(&error);
}

}  // namespace

void use_block_compiler(const std::filesystem::path& helper, std::chrono::milliseconds timeout) {
  compiler() = Compiler{helper, timeout};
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
  Lookup lookup{endpoint_block_id()};
  // The folder made private before the helper writes in it.
  (void)filter_store();
  if (!list_may_be_stored(lookup.id)) {
    start_compile(lookup);
    return;
  }
  look_up(std::move(lookup));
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
