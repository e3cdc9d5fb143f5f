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

// A well-formed reply with `count` plaintexts of 32 bytes (as AES keys they fail the wrap's tag),
// with `status`, and with bytes after it in its frame when `after` is not empty.
void say_opened(std::size_t count, std::uint8_t status = tpm::kDone, std::string_view after = {}) {
  tpm::HelperReply reply;
  reply.status = status;
  for (std::size_t i = 0; i < count; ++i) {
    reply.plaintexts.emplace_back(std::vector<std::uint8_t>(32, 'A'));
  }
  auto bytes = tpm::encode_reply(reply);
  bytes.append({reinterpret_cast<const std::uint8_t*>(after.data()), after.size()});
  (void)io::send_frame(STDIN_FILENO, bytes.span(), io::kNoDeadline);
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string_view name = slash != nullptr ? slash + 1 : argv[0];
  const auto request = io::receive_frame(STDIN_FILENO, tpm::kMessageLimit, io::kNoDeadline);
  if (!request) return 9;
  const auto decoded = tpm::decode_request(request->span());
  // As many plaintexts as the request has ciphertexts: the reply that fits it.
  const std::size_t asked = decoded ? decoded->ciphertexts.size() : 0;
  if (name == "garbage") say("garbage");
  if (name == "silent") return 0;
  if (name == "opened-then-crash") {
    say_opened(asked);
    ::kill(::getpid(), SIGKILL);
  }
  if (name == "other-version") return tpm::kExitOtherVersion;
  if (name.starts_with("sent-then-")) say("");
  if (name == "sent-then-hang") hang();
  if (name == "sent-then-crash") ::kill(::getpid(), SIGKILL);
  if (name == "sent-then-garbage") say("garbage");
  if (name == "sent-then-opened-and-more") {
    say_opened(asked);
    say("more");
  }
  if (name == "sent-then-opened-fewer") say_opened(asked - 1);
  if (name == "sent-then-opened-more") say_opened(asked + 1);
  if (name == "sent-then-wrong-with-all") {
    say_opened(asked, tpm::failed_status(quick_store::PinUnwrapError::kWrong));
  }
  if (name == "sent-then-opened-and-a-byte") say_opened(asked, tpm::kDone, "+");
  if (name == "sent-then-never-asked") {
    say_opened(0, tpm::failed_status(quick_store::PinUnwrapError::kFailed));
  }
  return 0;
}
