// The TPM helper: one platform-key operation per run, asked and answered over the socket that
// is its standard input. It alone maps the TPM libraries; what they, the crypto library or the
// stack leave in its memory ends with it. It writes no file: a key it makes goes back to the app.
#include <unistd.h>

#include <vector>

#include "diag/diag.hpp"
#include "linux/fd.hpp"
#include "linux/helper_process.hpp"
#include "quick/tpm_helper_protocol.hpp"
#include "quick/tss_platform_key.hpp"

namespace {

using namespace pelmoran;
using quick_store::PinUnwrapError;

// What the key's code reports goes back to the app, which reports it as its own.
std::vector<tpm::HelperLine> lines;
constexpr std::size_t kMaxLines = 16;

void keep_line(std::string_view context, std::string_view text) {
  if (lines.size() < kMaxLines) lines.push_back({std::string(context), std::string(text)});
}

tpm::HelperReply run(tpm::HelperRequest& request) {
  tpm::HelperReply reply;
  const auto failed = tpm::failed_status(PinUnwrapError::kFailed);
  switch (request.op) {
    case tpm::HelperOp::kUsable: {
      tpm::LockoutFacts facts;
      reply.status = tpm::presence_status(
          tpm::probe_tpm(request.tcti, (request.flags & tpm::kWithLockout) != 0, facts));
      reply.payload = secret::SecretBytes(tpm::encode_lockout_facts(facts));
      break;
    }
    case tpm::HelperOp::kCreate:
      if (auto made = tpm::make_tpm_key(request.tcti, request.usage_auth.span())) {
        reply.payload = secret::SecretBytes(made->public_blob);
        reply.key_blob = std::move(made->key_blob);
      } else {
        reply.status = failed;
      }
      break;
    case tpm::HelperOp::kDecrypt: {
      // The app counts the try from this frame on, whatever becomes of the answer.
      const auto say_sent = [] { (void)io::send_frame(STDIN_FILENO, {}, io::kNoDeadline); };
      const std::vector<quick_store::Bytes> ciphertexts(request.ciphertexts.begin(),
                                                        request.ciphertexts.end());
      auto done = tpm::decrypt_with_key_blob(request.tcti, request.key_blob,
                                             request.usage_auth.span(), ciphertexts, say_sent);
      if (done.failure) reply.status = tpm::failed_status(*done.failure);
      reply.plaintexts = std::move(done.opened);
      break;
    }
  }
  request.usage_auth.clear();
  reply.lines = std::move(lines);
  return reply;
}

}  // namespace

int main() {
  // Dies with the app, set before anything else; the request then says who started it, against
  // the app that ended before this call.
  helper::settle_in();
  diag::set_extra_sink(keep_line);
  auto bytes = io::receive_frame(STDIN_FILENO, tpm::kMessageLimit, io::kNoDeadline);
  if (!bytes) return tpm::kExitGarbage;
  auto request = tpm::decode_request(bytes->span());
  bytes->clear();
  if (!request) {
    return request.error() == tpm::RequestError::kOtherVersion ? tpm::kExitOtherVersion
                                                               : tpm::kExitGarbage;
  }
  if (::getppid() != static_cast<pid_t>(request->parent)) return tpm::kExitOrphaned;
  const auto reply = tpm::encode_reply(run(*request));
  return io::send_frame(STDIN_FILENO, reply.span(), io::kNoDeadline) ? tpm::kExitAnswered
                                                                     : tpm::kExitUnanswered;
}
