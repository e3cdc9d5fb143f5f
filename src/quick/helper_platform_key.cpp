#include "quick/helper_platform_key.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "diag/diag.hpp"
#include "linux/helper_process.hpp"
#include "quick/key_file.hpp"

namespace pelmoran::tpm {
namespace {

using quick_store::PinUnwrapError;
using Clock = std::chrono::steady_clock;

// The helper's whole environment: nothing of the app's (no loader, library or configuration
// variable reaches it), and the TPM library's logging off, which would write what it handles
// (the authorization, the opened key) wherever TSS2_LOGFILE named.
char kNoTpmLog[] = "TSS2_LOG=all+none";
char* kHelperEnvironment[] = {kNoTpmLog, nullptr};

// Whether the helper closed its end after its reply, as it does: nothing follows a reply.
bool ends_here(int fd, Clock::time_point deadline) {
  std::uint8_t extra = 0;
  for (;;) {
    if (!io::wait_for(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, &extra, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 0;
  }
}

// What the line says of a helper that did not answer as it should, by how it ended.
std::string failure_of(const std::optional<int>& status) {
  if (!status) return "did not answer in time";
  if (WIFSIGNALED(*status)) return "ended by signal " + std::to_string(WTERMSIG(*status));
  static constexpr struct {
    int code;
    std::string_view text;
  } kExits[] = {
      {kExitAnswered, "answered garbage"},
      {kExitGarbage, "could not read the request"},
      {kExitUnanswered, "could not send its reply"},
      {kExitOtherVersion, "speaks another protocol than this app's version "},
      {kExitOrphaned, "no longer had the app as its parent"},
  };
  const int code = WEXITSTATUS(*status);
  for (const auto& exit : kExits) {
    if (exit.code != code) continue;
    return std::string(exit.text) +
           (code == kExitOtherVersion ? std::to_string(kProtocolVersion) : std::string());
  }
  return "ended with status " + std::to_string(code);
}

}  // namespace

std::string tcti_from_environment() {
  const char* value = std::getenv(kTctiVariable);
  return value != nullptr && *value != '\0' ? value : kDefaultTcti;
}

std::vector<std::string_view> lockout_lines(const LockoutFacts& facts) {
  // TPMA_PERMANENT's lockoutAuthSet.
  constexpr std::uint32_t kLockoutAuthSet = 1u << 2;
  std::vector<std::string_view> lines;
  if (facts.permanent && (*facts.permanent & kLockoutAuthSet) == 0) {
    lines.push_back(kOpenLockoutText);
  }
  if (facts.interval_secs == 0u) lines.push_back(kNoIntervalText);
  if (facts.max_tries && *facts.max_tries > kManyTries) lines.push_back(kManyTriesText);
  return lines;
}

HelperPlatformKey::HelperPlatformKey(std::filesystem::path helper, std::string tcti,
                                     std::filesystem::path key_file, bool reporting,
                                     HelperTimeouts timeouts)
    : helper_(std::move(helper)),
      tcti_(std::move(tcti)),
      key_file_(std::move(key_file)),
      reporting_(reporting),
      timeouts_(timeouts) {
  if (auto program = helper::open_program(helper_)) {
    program_ = std::move(*program);
  } else {
    open_error_ = program.error();
  }
  // Only the variable names another TCTI than the default.
  if (reporting_ && !tcti_supported(tcti_)) {
    diag::report("quick unlock",
                 std::string(kTctiVariable) + "=" + tcti_ +
                     " is ignored: only the device, swtpm and mssim transports are accepted, as "
                     "the others load libraries of any name; quick unlock works as without a TPM");
  }
}

HelperPlatformKey::Exchange HelperPlatformKey::ask(HelperRequest request,
                                                   std::chrono::milliseconds timeout) {
  request.parent = static_cast<std::uint32_t>(::getpid());
  request.tcti = tcti_;
  const secret::SecretBytes message = encode_request(request);
  request.usage_auth.clear();
  const auto cannot_start = [&](int error) {
    if (reporting_) {
      std::call_once(start_failure_once_, [&] {
        diag::report("quick unlock",
                     "cannot start " + helper_.string() + ": " + std::strerror(error));
      });
    }
    return Exchange{};
  };
  if (!program_) return cannot_start(open_error_);
  auto sockets = helper::make_sockets();
  if (!sockets) return cannot_start(sockets.error());
  io::Fd ours = std::move(sockets->ours);
  const std::string argv[] = {helper_.filename().string()};
  const auto started =
      helper::start(program_.get(), argv, sockets->theirs.get(), kHelperEnvironment);
  sockets->theirs.reset();
  if (!started) return cannot_start(started.error());
  const pid_t pid = *started;
  const auto deadline = Clock::now() + timeout;
  Exchange done;
  std::optional<secret::SecretBytes> received;
  if (io::send_frame(ours.get(), message.span(), deadline)) {
    received = io::receive_frame(ours.get(), kMessageLimit, deadline);
    // A decryption's first frame, when empty, says that it went to the TPM.
    if (request.op == HelperOp::kDecrypt && received && received->empty()) {
      done.sent = true;
      received = io::receive_frame(ours.get(), kMessageLimit, deadline);
    }
    if (received && !ends_here(ours.get(), deadline)) received.reset();
  }
  ours.reset();
  const auto status = helper::await_exit(pid, deadline);
  std::optional<HelperReply> reply;
  if (received) reply = decode_reply(received->span());
  if (reply && !answers(request, *reply)) reply.reset();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != kExitAnswered || !reply) {
    if (reporting_) diag::report("quick unlock", "the TPM helper " + failure_of(status));
    return done;
  }
  for (const auto& line : reply->lines) diag::report(line.context, line.text);
  done.reply = std::move(reply);
  return done;
}

store::TpmPresence HelperPlatformKey::probe_tpm() {
  HelperRequest request;
  request.op = HelperOp::kUsable;
  request.flags = reporting_ ? kWithLockout : 0;
  const auto reply = ask(std::move(request), timeouts_.other).reply;
  // A helper that did not answer says nothing of the TPM: ask again later.
  if (!reply) return store::TpmPresence::kNotNow;
  const auto presence = presence_of(reply->status);
  if (presence == store::TpmPresence::kUsable && reporting_) {
    std::call_once(lockout_once_, [&] {
      const auto facts = decode_lockout_facts(reply->payload.span());
      if (!facts) return;
      for (const auto line : lockout_lines(*facts)) diag::report("quick unlock", line);
    });
  }
  return presence;
}

std::optional<store::NewKey> HelperPlatformKey::create_tpm_key(
    std::span<const std::uint8_t> usage_auth) {
  HelperRequest request;
  request.op = HelperOp::kCreate;
  request.usage_auth = secret::SecretBytes(usage_auth);
  const auto reply = ask(std::move(request), timeouts_.create).reply;
  if (!reply || reply->status != kDone || reply->payload.empty() || reply->key_blob.empty()) {
    return std::nullopt;
  }
  return store::NewKey{{reply->payload.span().begin(), reply->payload.span().end()},
                       reply->key_blob};
}

bool HelperPlatformKey::save_tpm_key(std::span<const std::uint8_t> key_blob) {
  return save_key_file(key_file_, key_blob);
}

quick_store::KeyPlaintexts HelperPlatformKey::decrypt(
    std::span<const std::uint8_t> usage_auth, std::span<const quick_store::Bytes> ciphertexts) {
  if (ciphertexts.empty()) return {};
  const auto file = read_key_file(key_file_);
  if (!file) return {{}, file.error()};
  // As the helper would stop at the first ciphertext that no key of ours makes, it is not sent.
  const std::size_t asked = ciphertexts_to_ask(ciphertexts);
  if (asked == 0) return {{}, PinUnwrapError::kGone};
  HelperRequest request;
  request.op = HelperOp::kDecrypt;
  request.key_blob.assign(file->begin(), file->end());
  request.usage_auth = secret::SecretBytes(usage_auth);
  for (const auto ciphertext : ciphertexts.first(asked)) {
    request.ciphertexts.emplace_back(ciphertext.begin(), ciphertext.end());
  }
  auto done = ask(std::move(request), timeouts_.other);
  // A helper that stalled, crashed or answered garbage: the TPM was not reached, unless the
  // decryption had gone to it, when the try counts as any other unheard answer does. Nothing that
  // it opened counts then, not even a first plaintext.
  if (!done.reply) return {{}, done.sent ? PinUnwrapError::kOther : PinUnwrapError::kFailed};
  const auto outcome = outcome_of(done.reply->status);
  quick_store::KeyPlaintexts result{std::move(done.reply->plaintexts), std::nullopt};
  if (!outcome) {
    // "Never reached" cannot follow the word that the decryption went out: the try counts.
    const bool unsaid = done.sent && outcome.error() == PinUnwrapError::kFailed;
    result.failure = unsaid ? PinUnwrapError::kOther : outcome.error();
  } else if (asked < ciphertexts.size()) {
    result.failure = PinUnwrapError::kGone;
  }
  return result;
}

bool HelperPlatformKey::key_exists() { return key_file_exists(key_file_); }

void HelperPlatformKey::delete_tpm_key() { delete_key_file(key_file_); }

}  // namespace pelmoran::tpm
