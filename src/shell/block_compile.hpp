#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The helper that compiles the endpoint's block into the engine's filter store, so that the
// engine's compiler runs and keeps its working memory in a process of its own, never in the app.
// The app gives it the store's folder and the name it will look the block up by; the helper makes
// the rules and the name itself, refuses a name that is not its own (an app and a helper of two
// builds) and answers one line on the socket that is its standard input, then ends with 0.
namespace pelmoran::tray {

// Beside the program's other helpers.
inline constexpr char kBlockCompileName[] = "pelmoran-block-compile";

// From its start to its end. The engine compiles the block in a second or two on an idle machine;
// the bound is for one that is busy, and a vault waits for it only on a profile's first start.
inline constexpr std::chrono::milliseconds kBlockCompileTimeout{std::chrono::seconds(30)};

// What the words of its failures call it.
inline constexpr std::string_view kBlockCompileWho = "the helper";

// The longest words of a failure that the app's line keeps.
inline constexpr std::size_t kCompileWordsLimit = 400;
// The longest reply, its line end included.
inline constexpr std::size_t kCompileReplyLimit = sizeof("failed ") - 1 + kCompileWordsLimit + 1;

struct CompileReply {
  enum class Outcome {
    kCompiled,    // the store holds the block under the name
    kOtherBuild,  // the helper names the block `words`: it is of another build than the app
    kFailed,      // not compiled: `words` says why
  };
  Outcome outcome = Outcome::kCompiled;
  std::string words;
};

// The line for `reply`: "compiled", "other " and the helper's name for the block, or "failed " and
// why, on one line of printable UTF-8 cut to the limit.
std::string encode_compile_reply(const CompileReply& reply);
// The reply that `line` is, exactly as encode_compile_reply writes one; none for anything else.
std::optional<CompileReply> decode_compile_reply(std::string_view line);

// What the helper at `helper` answered to `arguments` (the folder and the name) with no
// environment within `timeout`; or the line that says why it answered nothing.
std::expected<std::string, std::string> ask_block_compiler(const std::filesystem::path& helper,
                                                           std::vector<std::string> arguments,
                                                           std::chrono::milliseconds timeout);

}  // namespace pelmoran::tray
