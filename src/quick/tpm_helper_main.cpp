// The TPM helper: one platform-key operation per run, asked and answered over the socket that
// is its standard input. It alone maps the TPM libraries; what they, the crypto library or the
// stack leave in its memory ends with it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "diag/diag.hpp"
#include "quick/tpm_helper_protocol.hpp"
#include "quick/tss_platform_key.hpp"

namespace {

using namespace pelmoran;

// No dump of this process reaches a file or a crash handler. One byte, not 0: a piped crash
// handler is started whatever the limit except 1, and a core file needs a page.
void refuse_dumps() {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = core.rlim_max = std::min<rlim_t>(1, core.rlim_max);
    (void)::setrlimit(RLIMIT_CORE, &core);
  }
}

// Standard output and error go nowhere: no file that the helper opens may take their place.
void fill_standard_descriptors() {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFD, 0);
  }
}

std::optional<secret::SecretBytes> read_request() {
  secret::SecretBytes buffer(tpm::kMessageLimit + 1);
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size == buffer.size()) return std::nullopt;
  }
  return secret::SecretBytes(buffer.span().first(size));
}

bool write_reply(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(STDIN_FILENO, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// What the key's code reports goes back to the app, which reports it as its own.
std::vector<tpm::HelperLine> lines;
constexpr std::size_t kMaxLines = 16;

void keep_line(std::string_view context, std::string_view text) {
  if (lines.size() < kMaxLines) lines.push_back({std::string(context), std::string(text)});
}

std::uint8_t presence_status(store::TpmPresence presence) {
  switch (presence) {
    case store::TpmPresence::kUsable:
      return tpm::kUsableStatus;
    case store::TpmPresence::kNotNow:
      return tpm::kNotNowStatus;
    case store::TpmPresence::kAbsent:
      break;
  }
  return 0;
}

tpm::HelperReply run(tpm::HelperRequest& request) {
  tpm::TssPlatformKey key(request.tcti, request.key_file);
  tpm::HelperReply reply;
  switch (request.op) {
    case tpm::HelperOp::kUsable: {
      tpm::LockoutFacts facts;
      reply.status = presence_status(key.probe((request.flags & tpm::kWithLockout) != 0, facts));
      reply.payload = secret::SecretBytes(tpm::encode_lockout_facts(facts));
      break;
    }
    case tpm::HelperOp::kCreate:
      if (auto blob = key.create_tpm_key(request.usage_auth.span())) {
        reply.status = 1;
        reply.payload = secret::SecretBytes(*blob);
      }
      break;
    case tpm::HelperOp::kDecrypt: {
      auto plain = key.decrypt(request.usage_auth.span(), request.ciphertext);
      if (plain) {
        reply.payload = std::move(*plain);
      } else {
        reply.status = static_cast<std::uint8_t>(1 + static_cast<int>(plain.error()));
      }
      break;
    }
    case tpm::HelperOp::kExists:
      reply.status = key.key_exists() ? 1 : 0;
      break;
    case tpm::HelperOp::kDelete:
      key.delete_tpm_key();
      break;
  }
  request.usage_auth.clear();
  reply.lines = std::move(lines);
  return reply;
}

}  // namespace

int main() {
  refuse_dumps();
  fill_standard_descriptors();
  diag::set_extra_sink(keep_line);
  auto bytes = read_request();
  if (!bytes) return 2;
  auto request = tpm::decode_request(bytes->span());
  bytes->clear();
  if (!request) return 2;
  const auto reply = tpm::encode_reply(run(*request));
  return write_reply(reply.span()) ? 0 : 3;
}
