/*
 * Writes each diagnostic as one line on stderr, then passes the raw event to an optional sink. The
 * sink is a process-wide function pointer held atomically, so set_extra_sink and report may run on
 * different threads.
 */
#include "diag/diag.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pelmoran::diag {
namespace {

std::atomic<ExtraSink> g_extra_sink{nullptr};

}  // namespace

void set_extra_sink(ExtraSink sink) { g_extra_sink.store(sink); }

std::string line(std::string_view context, std::string_view error) {
  std::string out = "Pelmoran: ";
  out += context;
  out += ": ";
  out += error;
  // One event, one line, whatever the error text holds.
  for (std::size_t i = 10; i < out.size(); ++i) {
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  }
  out += '\n';
  return out;
}

void report(std::string_view context, std::string_view error) {
  const std::string text = line(context, error);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // A write cut short by a signal is retried, and a partial write resumes at `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nowhere left to report to
    done += static_cast<std::size_t>(n);
  }
  // The sink gets the context and error as passed in, not the flattened line.
  if (const ExtraSink sink = g_extra_sink.load()) sink(context, error);
}

}  // namespace pelmoran::diag
