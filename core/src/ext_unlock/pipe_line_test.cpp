/*
 * Tests read_pipe_line over Unix socket pairs and pipes. Cases cover the 4,096-byte limit wherever
 * the line feed lands, a line written in pieces, the other end closing, a deadline that only
 * counts while nothing waits, and descriptors that cannot be read. read_text turns each result
 * into one string, with errors as "error: " plus to_string, so every case is a single comparison.
 */
#include "ext_unlock/pipe_line.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace pelmoran::ext_unlock {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Both ends of a connected Unix stream socket; closed on destruction.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    close_writer();
    ::close(fds_[0]);
  }
  int reader() const { return fds_[0]; }
  void write(std::string_view bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Setting the descriptor to -1 makes the destructor's later call skip it, so it is not closed
  // twice.
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The default deadline is 5 s ahead, long enough that only the errors a case provokes on purpose
// appear.
std::string read_text(int fd, steady_clock::time_point deadline = steady_clock::now() + 5s) {
  auto line = read_pipe_line(fd, deadline);
  return line ? std::string(line->view()) : "error: " + std::string(to_string(line.error()));
}

// Each write is followed by a 20 ms pause, so a line feed sent as its own write arrives in a later
// read. 4,096 bytes pass and 4,097 fail, whether the feed comes with them, later, or never.
TEST(PipeLine, LengthLimitWhereverTheLineFeedArrives) {
  const std::string at_limit(4096, 'a');
  const std::string over(4097, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string result;
  };
  const Case cases[] = {
      {"4,096 bytes and the line feed together", {at_limit + "\n"}, at_limit},
      {"4,096 bytes, the line feed later", {at_limit, "\n"}, at_limit},
      {"4,097 bytes and the line feed together", {over + "\n"}, "error: line too long"},
      {"4,097 bytes, the line feed later", {over, "\n"}, "error: line too long"},
      {"4,097 bytes and no line feed", {over}, "error: line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::jthread writer([&] {
      for (const auto& w : c.writes) {
        pair.write(w);
        std::this_thread::sleep_for(20ms);
      }
    });
    EXPECT_EQ(read_text(pair.reader()), c.result);
  }
}

TEST(PipeLine, ReadsARequestWrittenInPieces) {
  SocketPair pair;
  std::jthread writer([&] {
    // The pieces split a token across reads. Everything after the first line feed, the whole
    // second request included, is dropped.
    for (const char* piece : {"{\"op\"", ":\"st", "ate\"}\r", "\n{\"op\":\"wait\"}\n"}) {
      pair.write(piece);
      std::this_thread::sleep_for(50ms);
    }
  });
  // Only the first line counts; the carriage return stays for JSON to skip.
  EXPECT_EQ(read_text(pair.reader()), "{\"op\":\"state\"}\r");
}

// Closing the writer ends the line with whatever came before, even nothing. With a pipe, "x\ny"
// still yields only "x".
TEST(PipeLine, TheOtherEndClosingEndsTheLine) {
  {
    SocketPair pair;
    pair.write("{\"op\":");
    pair.close_writer();
    EXPECT_EQ(read_text(pair.reader()), "{\"op\":");
  }
  {
    SocketPair pair;
    pair.close_writer();
    EXPECT_EQ(read_text(pair.reader()), "");
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x\ny", 3), 3);
  ::close(fds[1]);
  EXPECT_EQ(read_text(fds[0]), "x");
  ::close(fds[0]);
}

TEST(PipeLine, TheDeadlineCountsOnlyWhileNothingWaits) {
  SocketPair pair;
  const auto start = steady_clock::now();
  // With nothing written, the call waits out the full 200 ms and then times out.
  EXPECT_EQ(read_text(pair.reader(), start + 200ms), "error: timed out");
  EXPECT_GE(steady_clock::now() - start, 200ms);

  // Bytes already waiting are read although the deadline has passed.
  pair.write("late\n");
  // The deadline is already a second past, yet the waiting line is read.
  EXPECT_EQ(read_text(pair.reader(), steady_clock::now() - 1s), "late");

  // A line that stops coming before its line feed times out.
  pair.write("half");
  EXPECT_EQ(read_text(pair.reader(), steady_clock::now() + 100ms), "error: timed out");
}

TEST(PipeLine, AnUnreadableDescriptorFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // A closed descriptor makes poll report it invalid, which is read as a failure rather than a
  // time-out.
  EXPECT_EQ(read_text(fds[0]), "error: read failed");
  // poll passes over a negative descriptor; waiting would end in a time-out, not this.
  EXPECT_EQ(read_text(-1, steady_clock::now() + 10s), "error: read failed");
}

}  // namespace
}  // namespace pelmoran::ext_unlock
