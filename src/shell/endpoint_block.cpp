#include "shell/endpoint_block.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock/clock.hpp"
#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"
#include "linux/helper_process.hpp"
#include "quick/block_rule.hpp"
#include "shell/block_compile.hpp"
#include "shell/failed_load.hpp"
#include "shell/load_retry.hpp"

namespace pelmoran::tray {
namespace {

constexpr char kReadyKey[] = "pelmoran-endpoint-ready";
constexpr char kWatchedKey[] = "pelmoran-endpoint-block-watched";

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

std::int64_t now_ms() { return SystemClock().monotonic_ms(); }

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
// asked for it meanwhile wait (main thread only). A failed compile leaves them waiting, tells their
// loads why (which say it in their place; they wait for the block and try nothing of their own) and
// is tried again: after a back-off, at once by any later load asked of them (a
// lock's reload, a retry of a failed load), and when their window is shown again.
struct Block {
  bool compiling = false;
  WebKitUserContentFilter* filter = nullptr;
  std::vector<std::unique_ptr<Install>> waiting;
  shell::LoadRetry retry;
  guint timer = 0;
  std::optional<std::string> failure;  // why the last compile failed, while none succeeded since
  std::string reported;                // the failure last said on stderr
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
  vault_load_chance(view);
  g_object_unref(view);
}

// Calls `each` with every view still waiting, dropping those gone.
template <typename Each>
void for_each_waiting(Each each) {
  auto& waiting = block().waiting;
  std::erase_if(waiting, [&](const std::unique_ptr<Install>& install) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&install->view));
    if (view == nullptr) {
      g_weak_ref_clear(&install->view);
      return true;
    }
    each(view, *install);
    g_object_unref(view);
    return false;
  });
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
            (void)::unlink((std::filesystem::path(filter_folder()) / made_from_file(*id)).c_str());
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
  state.failure.reset();
  state.retry.on_loaded();
  if (state.timer != 0) g_source_remove(std::exchange(state.timer, 0));
  auto waiting = std::move(state.waiting);
  state.waiting.clear();
  for (auto& install : waiting) put_in_force(*install, filter);
}

gboolean on_retry_due(gpointer) {
  auto& state = block();
  state.timer = 0;
  // With no view waiting (the start's own look-up failed), the next view's load tries again.
  bool anyone = false;
  for_each_waiting([&](WebKitWebView*, Install&) { anyone = true; });
  if (anyone && state.retry.on_due(now_ms())) prepare_endpoint_block();
  return G_SOURCE_REMOVE;
}

// The views waiting for the block keep waiting, with why in their place, and the compile is tried
// again after the back-off. A run of the same failure has one line.
void compile_failed(const std::string& why) {
  auto& state = block();
  state.compiling = false;
  state.failure = why;
  if (std::exchange(state.reported, why) != why) {
    diag::report(kEndpointBlockLabel, "cannot compile the endpoint's block into " +
                                          filter_folder() + ": " + why +
                                          "; it is compiled again by itself");
  }
  g_clear_object(&store_slot());
  if (state.timer != 0) g_source_remove(state.timer);
  state.timer =
      g_timeout_add(static_cast<guint>(state.retry.on_failed(now_ms())), on_retry_due, nullptr);
  for_each_waiting([&](WebKitWebView* view, Install&) { vault_block_failed(view, why); });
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

// Whether the store holds the list that the helper compiled from these rules under `id`: it keeps
// each in a file named after it, beside which the helper wrote what ties it to the rules. Any
// other list under the name (copied in, of other rules) is compiled over, never loaded. When there
// is none, as on a profile's first start, the lookup would only miss, and the compile starts at
// once instead. A list that is the one but does not load costs the lookup and then the compile.
bool stored_list_is_ours(const std::string& id) {
  const std::filesystem::path folder = filter_folder();
  const auto made_from =
      files::read_regular_file(folder / made_from_file(id), files::Symlinks::kRefuse, 4096);
  if (!made_from) return false;
  const auto list = files::read_regular_file(folder / stored_list_file(id),
                                             files::Symlinks::kRefuse, kStoredListLimit);
  const auto rules = endpoint_block_rules();
  return list && rules && made_from_matches(*made_from, id, *rules, *list);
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
  if (!stored_list_is_ours(compile.lookup.id)) {
    compile_failed("the list stored under its name is not the one the helper compiled");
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

// The window shown again: the compile is tried again, as soon as the back-off allows.
void on_view_mapped(GtkWidget*, gpointer) {
  auto& state = block();
  if (state.filter != nullptr || state.compiling || !state.failure) return;
  const auto due = state.retry.on_chance(now_ms());
  if (!due) return;
  if (*due == 0) {
    prepare_endpoint_block();
    return;
  }
  if (state.timer != 0) g_source_remove(state.timer);
  state.timer = g_timeout_add(static_cast<guint>(*due), on_retry_due, nullptr);
}

// A load asked for while the block is not in force: a compile that failed is tried again at once.
void try_again_now() {
  auto& state = block();
  if (state.filter != nullptr || state.compiling) return;
  if (state.timer != 0) g_source_remove(std::exchange(state.timer, 0));
  prepare_endpoint_block();
}

}  // namespace

std::string block_failed_notice(std::string why) {
  if (!why.empty()) why[0] = g_ascii_toupper(why[0]);
  return std::string(kBlockFailedNotice) + "\n" + why + ".\n" + std::string(kBlockRetryNotice);
}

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
  if (g_object_get_data(G_OBJECT(view), kWatchedKey) == nullptr) {
    g_object_set_data(G_OBJECT(view), kWatchedKey, GINT_TO_POINTER(1));
    g_signal_connect(view, "map", G_CALLBACK(on_view_mapped), nullptr);
  }
  // A view asks again (a lock's reload before the block came): its latest load is the one.
  std::erase_if(state.waiting, [&](const std::unique_ptr<Install>& waiting) {
    auto* other = static_cast<WebKitWebView*>(g_weak_ref_get(&waiting->view));
    if (other != nullptr) g_object_unref(other);
    if (other != nullptr && other != view) return false;
    g_weak_ref_clear(&waiting->view);
    return true;
  });
  state.waiting.push_back(std::move(install));
  if (state.failure) vault_block_failed(view, *state.failure);
  try_again_now();
}

void prepare_endpoint_block() {
  auto& state = block();
  if (state.filter != nullptr || state.compiling) return;
  state.compiling = true;
  Lookup lookup{endpoint_block_id()};
  if (state.timer != 0) g_source_remove(std::exchange(state.timer, 0));
  // The folder made private before the helper writes in it; one that cannot be made fails the
  // compile in words of its own (a file in its place, a full disk) rather than the engine's.
  if (const auto made = files::make_private_folder(filter_folder()); !made) {
    const int error = made.error().value();
    const std::string folder = filter_folder();
    if (error == ENOSPC || error == EDQUOT) {
      compile_failed("the disk that holds " + folder + " is full");
    } else if (error == ENOTDIR) {
      compile_failed("its folder " + folder + " cannot be made: a file is in the way");
    } else {
      compile_failed("its folder " + folder + " cannot be made: " + files::describe(made.error()));
    }
    return;
  }
  (void)filter_store();
  if (!stored_list_is_ours(lookup.id)) {
    start_compile(lookup);
    return;
  }
  look_up(std::move(lookup));
}

bool desktop_endpoint_ready(WebKitWebView* view) {
  return g_object_get_data(G_OBJECT(view), kReadyKey) != nullptr;
}

bool load_in_vault_view(WebKitWebView* view, const std::string& uri) {
  if (desktop_endpoint_ready(view)) {
    webkit_web_view_load_uri(view, uri.c_str());
    return true;
  }
  // A view that waits for the block loads `uri` once it is in force, and a compile that failed
  // is tried again now; any other never had the block asked for. Nothing is loaded yet: a caller
  // that watches its load start (a lock's reload) is told so, as before the block was asked for.
  if (g_object_get_data(G_OBJECT(view), kWatchedKey) != nullptr) {
    load_once_blocked(
        view, [uri](WebKitWebView* ready) { webkit_web_view_load_uri(ready, uri.c_str()); });
  }
  return false;
}

}  // namespace pelmoran::tray
