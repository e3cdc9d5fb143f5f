// The block's compile helper (block_compile.hpp): its arguments are the engine's filter store's
// folder and the name that the app will look the block up by; its answer goes back over the
// socket that is its standard input. It needs no display: the engine's filter store compiles
// without GTK, and the helper runs with an empty environment.
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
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

// A compile's temporary folder is held by a lock on it for as long as the compile runs: another
// instance's helper compiling at the same time (two logins sharing a home, two starts at once)
// holds its own, and only a folder whose lock can be taken is one that a compile killed at its
// bound (or with the app) left. Only folders of that name, never what a link points to.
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
    const pelmoran::io::Fd held(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

// This compile's temporary folder, made and locked; none, with errno set, when it cannot be
// made. Between its making and its lock another helper's sweep may take it: a folder found
// removed or replaced once locked is given up for a fresh one.
std::optional<std::pair<std::string, pelmoran::io::Fd>> held_scratch_folder(
    const std::filesystem::path& beside) {
  for (int tries = 0; tries < 8; ++tries) {
    std::string scratch = beside / (std::string(pelmoran::tray::kCompileScratchPrefix) + "XXXXXX");
    if (::mkdtemp(scratch.data()) == nullptr) return std::nullopt;
    pelmoran::io::Fd held(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat locked {};
    struct stat named {};
    if (held && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(held.get(), &locked) == 0 &&
        locked.st_nlink > 0 && ::lstat(scratch.c_str(), &named) == 0 &&
        named.st_ino == locked.st_ino && named.st_dev == locked.st_dev) {
      return std::make_pair(std::move(scratch), std::move(held));
    }
  }
  errno = EAGAIN;
  return std::nullopt;
}

// The engine's own words for a write that found no room ("Internal I/O error") name no cause: a
// disk with too little room left for the list is said as full.
constexpr std::uintmax_t kRoomForTheList = 2u << 20;

std::optional<std::string> disk_full(const std::filesystem::path& folder) {
  struct statvfs room {};
  if (::statvfs(folder.c_str(), &room) != 0) return std::nullopt;
  const std::uintmax_t free = std::uintmax_t{room.f_bavail} * room.f_frsize;
  if (free >= kRoomForTheList) return std::nullopt;
  return "the disk that holds " + folder.string() + " is full (" + std::to_string(free / 1024) +
         " kB free)";
}

// A failure in the words given, a full disk said first.
CompileReply failed_for_want_of_room(const std::filesystem::path& folder, std::string words) {
  if (auto full = disk_full(folder)) return failed(*full + ": " + words);
  return failed(std::move(words));
}

// The file that ties the stored list to these rules, written whole by a rename from this compile's
// temporary folder, which a killed compile's sweep takes with what it left.
std::optional<std::string> write_made_from(const std::filesystem::path& folder,
                                           const std::filesystem::path& scratch,
                                           std::string_view id, std::string_view rules) {
  const auto list = folder / pelmoran::tray::stored_list_file(id);
  std::string bytes;
  {
    const pelmoran::io::Fd file(::open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return "cannot read the stored list: " + std::string(std::strerror(errno));
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return "cannot read the stored list: " + std::string(std::strerror(errno));
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  }
  const std::string text = pelmoran::tray::made_from_text(id, rules, bytes);
  const auto target = folder / pelmoran::tray::made_from_file(id);
  const std::string temporary = scratch / pelmoran::tray::made_from_file(id);
  const pelmoran::io::Fd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return "cannot write " + target.string() + ": " + std::strerror(errno);
  std::string_view left = text;
  int error = 0;
  while (!left.empty() && error == 0) {
    const ssize_t put = ::write(out.get(), left.data(), left.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = put < 0 ? errno : EIO;
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(put));
  }
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    (void)::unlink(temporary.c_str());
    return "cannot write " + target.string() + ": " + std::strerror(error);
  }
  const pelmoran::io::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return std::nullopt;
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
  // One compile at a time into the store, across instances: the engine replaces the list of a
  // compile under way while another saves the same name, so that the tie would read no list or
  // another's half. The wait ends with the other compile, and the app's bound ends this helper.
  // The lock is the store's own folder, never the data folder: quick unlock's owed misses are
  // locked there, and a compile must not hold them up.
  (void)::mkdir(std::string(folder).c_str(), 0700);
  const pelmoran::io::Fd one_at_a_time(
      ::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (one_at_a_time) {
    while (::flock(one_at_a_time.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  sweep_scratch_folders(beside);
  auto held = held_scratch_folder(beside);
  if (!held) {
    return failed_for_want_of_room(beside, "cannot make a temporary folder beside the store: " +
                                               std::string(std::strerror(errno)));
  }
  (void)::setenv("TMPDIR", held->first.c_str(), 1);
  // Removed while still locked: no sweep of another helper's meets it half gone.
  const struct Sweep {
    std::string folder;
    ~Sweep() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } sweep{held->first};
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
  if (save.reply.outcome != CompileReply::Outcome::kCompiled) {
    return failed_for_want_of_room(beside, std::move(save.reply.words));
  }
  if (auto why = write_made_from(folder, held->first, id, *rules)) {
    return failed_for_want_of_room(beside, std::move(*why));
  }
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
