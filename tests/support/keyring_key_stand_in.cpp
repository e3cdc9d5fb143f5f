// A stand-in for the keyring's helper that misbehaves as its name says (the app runs it with that
// name, sends it one request byte and gives it an environment of its own).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "linux/keyring_key_reply.hpp"

extern char** environ;

namespace {

using pelmoran::store::StoreKeys;

void say(std::span<const std::uint8_t> bytes) {
  (void)!::send(STDIN_FILENO, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}
void say(std::string_view text) {
  say({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

StoreKeys keys(std::size_t count, std::size_t size = pelmoran::store::kStoreKeySize) {
  StoreKeys keys;
  for (std::size_t i = 0; i < count; ++i) {
    keys.usable.emplace_back(size);
    keys.usable.back()[0] = static_cast<std::uint8_t>(i);
  }
  return keys;
}

// True when it holds nothing of the app's but the way to its session bus: the environment that
// the app was asked for, and no descriptor but its socket.
bool holds_only_the_bus() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e = *entry;
    if (!e.starts_with("DBUS_SESSION_BUS_ADDRESS=unix:path=/stand-in/bus") &&
        !e.starts_with("XDG_RUNTIME_DIR=/stand-in/runtime")) {
      return false;
    }
  }
  for (int fd = STDIN_FILENO + 1; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) return false;
  }
  return environ[0] != nullptr && environ[1] != nullptr && environ[2] == nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using pelmoran::store::encode_forget_reply;
  using pelmoran::store::encode_keys_reply;
  const char* slash = std::strrchr(argv[0], '/');
  const std::string_view name = slash != nullptr ? slash + 1 : argv[0];
  if (argc != 1) return 2;
  std::uint8_t request = 0;
  if (::recv(STDIN_FILENO, &request, 1, 0) != 1) return 2;
  const bool forget = request == 'x';
  if (name == "bare") {
    if (holds_only_the_bus())
      say((forget ? encode_forget_reply(true) : encode_keys_reply(keys(1))).span());
  }
  if (name == "unreached")
    say((forget ? encode_forget_reply(false) : pelmoran::store::encode_unreached_reply()).span());
  if (name == "garbage") say("all is well\n");
  if (name == "too-many-keys") {
    // The encoder stops at the most there may be: the count and the frames are forged.
    auto reply = encode_keys_reply(keys(8));
    reply[2] = 9;
    say(reply.span());
    say(reply.span().subspan(3, 4 + pelmoran::store::kStoreKeySize));
  }
  if (name == "short-key") say(encode_keys_reply(keys(1, 31)).span());
  if (name == "keys-then-more") {
    say(encode_keys_reply(keys(1)).span());
    say("k");
  }
  if (name == "keys-then-status-3") {
    say(encode_keys_reply(keys(1)).span());
    return 3;
  }
  if (name == "keys-then-crash") {
    say(encode_keys_reply(keys(1)).span());
    ::kill(::getpid(), SIGKILL);
  }
  if (name == "hang") {
    for (;;) ::pause();
  }
  return 0;
}
