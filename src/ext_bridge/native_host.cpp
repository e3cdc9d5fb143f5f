#include "ext_bridge/native_host.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ext_bridge/host_relay.hpp"
#include "ext_unlock/pipe_protocol.hpp"
#include "secret/secret_bytes.hpp"
#include "thread/thread.hpp"

namespace pelmoran::ext_host {
namespace {

constexpr std::size_t kDiscardChunk = 8192;

std::atomic<std::size_t> g_in_flight{0};

// Standard output, one frame at a time.
std::mutex g_output;

[[noreturn]] void end_host() { std::_Exit(0); }

// Moves exactly `size` bytes, `step` taking the offset and the count left and answering as read
// and write do; an interrupted step is repeated. False at the end of the input or on a failure.
template <class Step>
bool move_all(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  return move_all(size,
                  [&](std::size_t at, std::size_t left) { return ::write(fd, bytes + at, left); });
}

bool read_exact(int fd, char* out, std::size_t size) {
  return move_all(size,
                  [&](std::size_t at, std::size_t left) { return ::read(fd, out + at, left); });
}

void refuse() { write_host_reply(ext_unlock::ext_error_reply("null", "bad")); }

// Reads and drops an over-long body through one buffer, never keeping it.
bool discard(std::uint32_t size) {
  std::array<char, kDiscardChunk> scratch;
  while (size > 0) {
    const std::size_t take = std::min<std::size_t>(size, scratch.size());
    if (!read_exact(STDIN_FILENO, scratch.data(), take)) return false;
    size -= static_cast<std::uint32_t>(take);
  }
  return true;
}

// One relayed message: its body and its place among the messages in flight, both released once.
struct Relay {
  secret::SecretString body;
  std::shared_ptr<const std::optional<PipeTarget>> target;
  bool holds_slot = false;

  Relay() = default;
  Relay(Relay&& other) noexcept
      : body(std::move(other.body)),
        target(std::move(other.target)),
        holds_slot(std::exchange(other.holds_slot, false)) {}
  ~Relay() {
    if (holds_slot) g_in_flight.fetch_sub(1);
  }

  void run() {
    ext_unlock::ReplyMembers reply = relay_extension_message(body.view(), *target);
    write_host_reply(std::move(reply));
  }
};

}  // namespace

void write_host_reply(ext_unlock::ReplyMembers reply) {
  bool written = false;
  {
    std::lock_guard lock(g_output);
    const secret::SecretString body = ext_unlock::write_members(reply);
    if (body.size() <= std::numeric_limits<std::uint32_t>::max()) {
      char length[4];
      put_frame_length(static_cast<std::uint32_t>(body.size()), length);
      written = write_all(STDOUT_FILENO, length, sizeof length) &&
                write_all(STDOUT_FILENO, body.data(), body.size());
    }
  }
  ext_unlock::wipe_key_field(reply);
  if (!written) end_host();
}

void put_frame_length(std::uint32_t length, char out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
}

std::uint32_t frame_length(const unsigned char in[4]) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

void run_native_host() {
  // A browser that closed our stdout ends the host through the failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const auto target = std::make_shared<const std::optional<PipeTarget>>(own_pipe_target());
  for (;;) {
    unsigned char length_bytes[4];
    if (!read_exact(STDIN_FILENO, reinterpret_cast<char*>(length_bytes), 4)) end_host();
    const std::uint32_t length = frame_length(length_bytes);
    if (length > kMaxBodyBytes) {
      if (!discard(length)) end_host();
      refuse();
      continue;
    }
    Relay relay;
    relay.body.resize(length);
    if (!read_exact(STDIN_FILENO, relay.body.data(), length)) {
      relay.body.wipe();
      end_host();
    }
    if (g_in_flight.fetch_add(1) >= kMaxInFlight) {
      g_in_flight.fetch_sub(1);
      refuse();
      continue;
    }
    relay.holds_slot = true;
    relay.target = target;
    // A thread that cannot start drops the message unanswered, its slot freed and body wiped.
    if (auto started = thread::start({}, [r = std::move(relay)]() mutable { r.run(); })) {
      started->detach();
    }
  }
}

}  // namespace pelmoran::ext_host
