// The block's compile helper (block_compile.hpp): its arguments are the engine's filter store's
// folder and the name that the app will look the block up by; its answer goes back over the
// socket that is its standard input. It needs no display: the engine's filter store compiles
// without GTK, and the helper runs with an empty environment.
#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "linux/fd.hpp"
#include "linux/helper_process.hpp"
#include "shell/block_compile.hpp"
#include "shell/endpoint_block_rules.hpp"

namespace {

using pelmoran::tray::CompileReply;

CompileReply failed(std::string words) {
  return {CompileReply::Outcome::kFailed, std::move(words)};
}

struct Save {
  GMainLoop* loop = nullptr;
  CompileReply reply;
};

void on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  auto& save = *static_cast<Save*>(data);
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (filter != nullptr) {
    webkit_user_content_filter_unref(filter);
  } else {
    save.reply = failed(error != nullptr ? error->message : "");
  }
  g_clear_error(&error);
  g_main_loop_quit(save.loop);
}

// What compiles killed at their bound (or with the app) left: the app starts one compile at a
// time, so no other is running. Only folders of that name, never what a link points to.
void sweep_scratch_folders(const std::filesystem::path& beside) {
  std::vector<std::filesystem::path> left;
  std::error_code error;
  for (std::filesystem::directory_iterator it(beside, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(pelmoran::tray::kCompileScratchPrefix) &&
        it->is_directory(ignored) && !it->is_symlink(ignored)) {
      left.push_back(it->path());
    }
  }
  for (const auto& folder : left) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

CompileReply compile(std::string_view folder, std::string_view id) {
  if (!std::filesystem::path(folder).is_absolute()) return failed("the folder is not absolute");
  if (!pelmoran::tray::is_endpoint_block_id(id)) {
    return failed("not a name of the block: " + std::string(id));
  }
  // The app and the helper of one build make the same name: another names rules that the app
  // does not expect.
  std::string own = pelmoran::tray::endpoint_block_id();
  if (own != id) return {CompileReply::Outcome::kOtherBuild, std::move(own)};
  const auto rules = pelmoran::tray::endpoint_block_rules();
  if (!rules) return failed("ICU lists no case mappings");
  // The engine writes the list in the temporary folder and then moves it into the store: in a
  // folder of this run's beside the store, the move is a rename on the same file system (never a
  // copy that a kill cuts short), and what the engine leaves of a failed compile goes with it.
  const auto beside = std::filesystem::path(folder).parent_path();
  sweep_scratch_folders(beside);
  std::string scratch = beside / (std::string(pelmoran::tray::kCompileScratchPrefix) + "XXXXXX");
  if (::mkdtemp(scratch.data()) == nullptr) {
    return failed("cannot make a temporary folder beside the store: " +
                  std::string(std::strerror(errno)));
  }
  (void)::setenv("TMPDIR", scratch.c_str(), 1);
  const struct Sweep {
    std::string folder;
    ~Sweep() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } sweep{scratch};
  Save save{g_main_loop_new(nullptr, FALSE), {}};
  WebKitUserContentFilterStore* store =
      webkit_user_content_filter_store_new(std::string(folder).c_str());
  GBytes* source = g_bytes_new_static(rules->data(), rules->size());
  webkit_user_content_filter_store_save(store, std::string(id).c_str(), source, nullptr, on_saved,
                                        &save);
  g_main_loop_run(save.loop);
  g_bytes_unref(source);
  g_object_unref(store);
  g_main_loop_unref(save.loop);
  return save.reply;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmoran;
  helper::settle_in();
  if (argc != 3) return 2;
  const bool sent = io::send_all(
      STDIN_FILENO, tray::encode_compile_reply(compile(argv[1], argv[2])), io::kNoDeadline);
  // The engine's threads may still run: no destructor at exit races them. The app stops reading
  // at its bound, and the helper dies with it.
  ::_exit(sent ? 0 : 1);
}
