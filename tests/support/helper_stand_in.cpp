// A stand-in for a helper (the cookie check, the block's compile) that misbehaves as its name
// says: the app runs it with that name and the helper's own arguments (the database's path; the
// store's folder and the block's name) and an environment of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

void say(std::string_view line) {
  (void)!::send(STDIN_FILENO, line.data(), line.size(), MSG_NOSIGNAL);
}

// "ok" when it holds nothing of the tray's: no environment, and no descriptor but its socket.
std::string what_it_holds() {
  if (environ[0] != nullptr) return std::string("damaged it was given ") + environ[0] + "\n";
  for (int fd = STDIN_FILENO + 1; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0)
      return "damaged it holds descriptor " + std::to_string(fd) + "\n";
  }
  return "ok\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string_view name = slash != nullptr ? slash + 1 : argv[0];
  if (argc < 2) return 2;
  if (name == "bare") say(what_it_holds());
  if (name == "garbage") say("all is well\n");
  if (name == "ok-then-more") say("ok\nok\n");
  // The block's compile helper of another build, and one that says it compiled what it did not.
  if (name == "other-build")
    say("other pelmoran-endpoint-block-00000000000000000000000000000000\n");
  if (name == "compiled-nothing") say("compiled\n");
  if (name == "ok-then-status-3") {
    say("ok\n");
    return 3;
  }
  if (name == "damaged-then-crash") {
    say("damaged torn\n");
    ::kill(::getpid(), SIGKILL);
  }
  // The real compile helper, run where the folder that holds the store (its first argument's
  // parent) is a disk with no room: a tmpfs of 8 kB in a mount namespace of its own, made as root
  // of a user namespace. The app is none the wiser.
  if (name == "in-full-disk" && argc == 3) {
    const std::string real = PELMORAN_BLOCK_COMPILE;
    const std::string store = argv[1];
    const std::string data = store.substr(0, store.rfind('/'));
    const char* const run[] = {
        "/usr/bin/unshare",
        "--user",
        "--map-root-user",
        "--mount",
        "/bin/sh",
        "-c",
        "/usr/bin/mount -t tmpfs -o size=8k tmpfs \"$1\" && exec \"$2\" \"$3\" \"$4\"",
        "sh",
        data.c_str(),
        real.c_str(),
        argv[1],
        argv[2],
        nullptr};
    ::execv(run[0], const_cast<char* const*>(run));
    return 127;
  }
  if (name == "hang") {
    for (;;) ::pause();
  }
  return 0;
}
