#pragma once

#include <functional>
#include <thread>
#include <utility>

// A test's thread, joined however the test leaves its scope: a failed ASSERT returns early, and a
// std::thread still joinable then ends the whole test binary, hiding every later test. Before that
// join, `release` ends whatever the thread may wait for (a paused TPM resumed, say), so that a
// failing test ends at once rather than at the thread's own deadline.
namespace pelmoran::testing {

class JoinedThread {
 public:
  template <class Body>
  explicit JoinedThread(Body&& body, std::function<void()> release = {})
      : release_(std::move(release)), thread_(std::forward<Body>(body)) {}
  ~JoinedThread() {
    if (!thread_.joinable()) return;
    if (release_) release_();
    thread_.join();
  }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;

  void join() { thread_.join(); }

 private:
  std::function<void()> release_;
  std::thread thread_;
};

}  // namespace pelmoran::testing
