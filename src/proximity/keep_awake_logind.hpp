#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "linux/logind_client.hpp"
#include "proximity/hooks.hpp"
#include "thread/channel.hpp"

// Keeping the PC and its display awake while the paired phone is near. Only the thread
// "pelmoran-keep-awake" holds or releases the locks that do it, so that they stay in force while
// it waits for the next request.
namespace pelmoran::prox {

// What keeps the machine awake; the keep-awake thread is its only user.
class AwakeHolder {
 public:
  virtual ~AwakeHolder() = default;
  // Idempotent: a second hold while holding changes nothing.
  virtual void hold() = 0;
  virtual void release() = 0;
};

// logind's "idle" inhibitor (the machine does not go idle: no automatic suspend, no idle
// action), held as long as its descriptor is open, plus org.freedesktop.ScreenSaver's inhibition
// on the session bus where the desktop offers it (the display stays on). A suspend that the user
// asks for is never blocked. A lock that cannot be taken is asked for again at the next hold.
class LogindAwakeHolder final : public AwakeHolder {
 public:
  LogindAwakeHolder() = default;
  ~LogindAwakeHolder() override;
  LogindAwakeHolder(const LogindAwakeHolder&) = delete;
  LogindAwakeHolder& operator=(const LogindAwakeHolder&) = delete;

  void hold() override;
  void release() override;

 private:
  int inhibitor_ = -1;
  // The screen saver drops an inhibition whose caller leaves the bus: the connection stays open
  // while it holds one.
  logind::Connection session_bus_;
  std::optional<std::uint32_t> cookie_;
};

// The body of "pelmoran-keep-awake": true holds (while `stopped` is clear), false releases, and
// when every sender is gone it releases once more and returns.
void keep_awake_loop(thread::Receiver<bool>& requests, const std::atomic<bool>& stopped,
                     AwakeHolder& holder);

// The keep-awake hook: turns the core's decisions into requests for the thread.
class KeepAwakeHook final : public proximity::KeepAwake {
 public:
  KeepAwakeHook(thread::Sender<bool> requests, std::shared_ptr<std::atomic<bool>> stopped)
      : requests_(std::move(requests)), stopped_(std::move(stopped)) {}

  // Once Phone nearby has stopped, every request is a release. A thread that is gone drops it.
  void set_keep_awake(bool on) override { (void)requests_.send(on && !stopped_->load()); }

 private:
  thread::Sender<bool> requests_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

// Both ends the phone-nearby thread keeps for its own stop, and the hook it installs.
struct KeepAwakeParts {
  thread::Sender<bool> requests;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::unique_ptr<KeepAwakeHook> hook;
};

// Starts the detached "pelmoran-keep-awake" thread with `holder`; when it cannot start, the
// requests go nowhere.
KeepAwakeParts start_keep_awake(std::unique_ptr<AwakeHolder> holder);

}  // namespace pelmoran::prox
