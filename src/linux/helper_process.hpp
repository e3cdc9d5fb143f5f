#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linux/fd.hpp"
#include "secret/secret_bytes.hpp"

// A helper program as the app runs it: a short-lived process of its own for work whose libraries
// the app must not map or whose memory must not outlive the work. The app opens the program and
// starts it from that descriptor, so that whatever takes its name meanwhile is never run; the
// helper gets an environment that the caller fixes, a socket as its standard input and nothing
// else of the app's, dies with the app and is waited for within a bound.
namespace pelmoran::helper {

// The program at `path`, held open (O_PATH) clear of the standard descriptors, which the helper's
// start fills with its own; or the error (errno) that kept it from being opened. Only an absolute
// path: never a name that the working folder would complete.
std::expected<io::Fd, int> open_program(const std::filesystem::path& path);

// The app's end of a helper's socket and the helper's (clear of the standard descriptors); or
// the error that kept them from being made.
struct Sockets {
  io::Fd ours;
  io::Fd theirs;
};
std::expected<Sockets, int> make_sockets();

// Starts the program held open as `program` with `argv` (argv[0] first), `socket` as its
// standard input, every other descriptor of the app's closed and `environment` (ending with a
// null) as its whole environment. Its process id, or the error that kept it from running.
std::expected<pid_t, int> start(int program, std::span<const std::string> argv, int socket,
                                char* const* environment);

// The helper's wait status once it ended, or nothing when it had not ended by `deadline`: then
// it is killed and reaped. Nothing too when it was no longer ours to reap.
std::optional<int> await_exit(pid_t pid, io::Deadline deadline);

// One run of a helper that takes a request and answers once: the program at `program` started
// with `arguments` after its name, `request` sent to it (none: nothing), then all that it sends
// until it closes its end, and its end.
struct Exchange {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::span<const std::uint8_t> request;
  // Its whole environment, ending with a null.
  char* const* environment;
  // The longest reply that the caller reads: one byte past it is kept, for the caller to refuse.
  std::size_t reply_limit;
  // From the start to its end.
  std::chrono::milliseconds timeout;
  // What the words of a failure call it ("the check").
  std::string_view who;
};
// The reply, in a buffer that wipes (it may carry a key), once the helper ended with status 0;
// or why there is none, in words for a diagnostics line: "cannot start <program>: <error>", or
// `who` and "did not answer in time", "ended by signal N", "ended with status N", "answered
// nothing". The helper is never left running or unreaped.
std::expected<secret::SecretBytes, std::string> exchange(const Exchange& exchange);
// The words for a reply that the caller cannot read.
std::string answered_garbage(std::string_view who);

// The whole environment of a helper that needs nothing of the app's: no loader, library or
// display variable reaches it.
inline char* const kNoEnvironment[] = {nullptr};

// A helper's words for the app's diagnostics line: valid UTF-8 (any other byte as U+FFFD), each
// line end or terminal control as a blank, cut to `limit` bytes, never inside a character;
// `otherwise` when nothing but blanks remains, so that the line still says something.
std::string printable_words(std::string_view words, std::size_t limit, std::string_view otherwise);

// The line that a helper's reply `received` is, without its end; none when it is longer than
// `limit` (its end included) or does not end with a line end.
std::optional<std::string_view> reply_line(std::string_view received, std::size_t limit);
// The words after `prefix` on a reply's `line`, when they are what printable_words gives (not
// empty, at most `limit` bytes); none otherwise.
std::optional<std::string_view> words_after(std::string_view line, std::string_view prefix,
                                            std::size_t limit);

// In the helper, first thing: it dies with the app, cannot be dumped, and its standard output
// and error go nowhere, so that no file that it opens takes their place.
void settle_in();

}  // namespace pelmoran::helper
