// A stand-in for the TPM helper that misbehaves as its name says (the app runs it with only that
// name as its argument and an environment of its own, so the name is all it can be told).
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "linux/fd.hpp"
#include "quick/tpm_helper_protocol.hpp"

namespace {

using namespace pelmoran;

void say(std::string_view bytes) {
  (void)io::send_frame(STDIN_FILENO,
                       {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                       io::kNoDeadline);
}

// A well-formed reply that opens to 32 bytes: as an AES key it fails the wrap's tag.
void say_opened() {
  tpm::HelperReply reply;
  reply.payload = secret::SecretBytes(std::vector<std::uint8_t>(32, 'A'));
  const auto bytes = tpm::encode_reply(reply);
  (void)io::send_frame(STDIN_FILENO, bytes.span(), io::kNoDeadline);
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string_view name = slash != nullptr ? slash + 1 : argv[0];
  if (!io::receive_frame(STDIN_FILENO, tpm::kMessageLimit, io::kNoDeadline)) return 9;
  if (name == "garbage") say("garbage");
  if (name == "silent") return 0;
  if (name == "opened-then-crash") {
    say_opened();
    ::kill(::getpid(), SIGKILL);
  }
  if (name == "other-version") return tpm::kExitOtherVersion;
  if (name.starts_with("sent-then-")) say("");
  if (name == "sent-then-hang") hang();
  if (name == "sent-then-crash") ::kill(::getpid(), SIGKILL);
  if (name == "sent-then-garbage") say("garbage");
  if (name == "sent-then-opened-and-more") {
    say_opened();
    say("more");
  }
  return 0;
}
