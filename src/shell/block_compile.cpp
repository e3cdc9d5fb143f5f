/*
 * Turns the helper's answer into one line and back, and runs the helper to get that line. The
 * helper writes encode_compile_reply's line. The app calls ask_block_compiler for the raw reply,
 * then decode_compile_reply, which accepts only the three shapes encode writes.
 */
#include "shell/block_compile.hpp"

#include "linux/helper_process.hpp"
#include "shell/endpoint_block_rules.hpp"

namespace pelmoran::tray {
namespace {

constexpr std::string_view kCompiled = "compiled";
constexpr std::string_view kOther = "other ";
constexpr std::string_view kFailed = "failed ";
// Said when the engine's words come to nothing printable: the line still says why.
constexpr std::string_view kNoReason = "the engine gave no reason";

}  // namespace

std::string encode_compile_reply(const CompileReply& reply) {
  switch (reply.outcome) {
    case CompileReply::Outcome::kCompiled:
      return std::string(kCompiled) + '\n';
    case CompileReply::Outcome::kOtherBuild:
      // The helper's name goes out as it is; decoding takes it only when it is a name of the
      // block.
      return std::string(kOther) + reply.words + '\n';
    case CompileReply::Outcome::kFailed:
      break;
  }
  // The words are made printable, cut to kCompileWordsLimit and never left empty: "no\nspace\x1b"
  // becomes "failed no space ", and "\n" becomes kNoReason.
  return std::string(kFailed) +
         helper::printable_words(reply.words, kCompileWordsLimit, kNoReason) + '\n';
}

std::optional<CompileReply> decode_compile_reply(std::string_view received) {
  const auto line = helper::reply_line(received, kCompileReplyLimit);
  if (!line) return std::nullopt;
  // Only exactly "compiled"; the default reply is kCompiled with no words.
  if (*line == kCompiled) return CompileReply{};
  if (line->starts_with(kOther) && is_endpoint_block_id(line->substr(kOther.size()))) {
    return CompileReply{CompileReply::Outcome::kOtherBuild,
                        std::string(line->substr(kOther.size()))};
  }
  // Any other line must be "failed " and words, or it is garbage; "failed " with no words is
  // refused.
  const auto why = helper::words_after(*line, kFailed, kCompileWordsLimit);
  if (!why) return std::nullopt;
  return CompileReply{CompileReply::Outcome::kFailed, std::string(*why)};
}

// No environment: the engine's filter store needs no display, and nothing of the app's (a loader
// or engine variable) reaches the helper.
std::expected<std::string, std::string> ask_block_compiler(const std::filesystem::path& helper,
                                                           std::vector<std::string> arguments,
                                                           std::chrono::milliseconds timeout) {
  const auto received = helper::exchange({helper,
                                          std::move(arguments),
                                          {},
                                          helper::kNoEnvironment,
                                          kCompileReplyLimit,
                                          timeout,
                                          kBlockCompileWho});
  if (!received) return std::unexpected(received.error());
  // The bytes are kept as they came; decode_compile_reply judges them.
  return std::string(reinterpret_cast<const char*>(received->data()), received->size());
}

}  // namespace pelmoran::tray
