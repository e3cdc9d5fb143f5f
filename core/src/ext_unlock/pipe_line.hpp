#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "secret/secret_bytes.hpp"

namespace pelmoran::ext_unlock {

enum class LineError {
  kTimedOut,    // nothing waiting when the deadline came
  kTooLong,     // more than 4,096 bytes before the line feed
  kReadFailed,  // a failure other than the other end closing
};

std::string_view to_string(LineError error);

// Reads one line from `fd`, without its line feed; the bytes after the first line feed are
// dropped. The other end closing ends the line early, possibly empty. The deadline is only
// looked at while nothing is waiting, so bytes that keep coming are read even after it.
std::expected<secret::SecretString, LineError> read_pipe_line(
    int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace pelmoran::ext_unlock
