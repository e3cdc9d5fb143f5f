#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "proximity/hooks.hpp"
#include "thread/thread.hpp"

// The clocks of Phone nearby: the user's idle time, boot time that counts suspended time, and the
// wall clock.
namespace pelmoran::prox {

// The largest idle time there is: what the clock answers when nothing can tell, so that an
// unknown user counts as long gone and the PC is not kept awake for nobody.
inline constexpr std::uint64_t kIdleUnknownMs = 0xFFFF'FFFF;

// Milliseconds since the user's last input, or none when this source cannot tell.
class IdleSource {
 public:
  virtual ~IdleSource() = default;
  virtual std::optional<std::uint64_t> idle_ms() = 0;
};

// The X screen saver extension, asked only in an X11 session (under Wayland, Xwayland sees only
// the input of X clients). The display connection is opened at the first question and kept.
std::unique_ptr<IdleSource> x11_idle_source();

// logind's IdleHint and IdleSinceHintMonotonic of our session. A desktop that never reported an
// idle change (the timestamp is 0) cannot tell.
std::unique_ptr<IdleSource> logind_idle_source();

// What logind's two properties say, `now_us` and `since_us` on CLOCK_MONOTONIC.
std::optional<std::uint64_t> logind_idle_ms(bool idle_hint, std::uint64_t since_us,
                                            std::uint64_t now_us);

// The idle time read on a thread of its own ("pelmoran-prox-idle"), about once a second: a source
// that waits (logind, up to its call time-out) holds up only the next reading, never the thread
// that asks. The answer is the last reading grown by its age, so a reading held up for long counts
// the user as more idle, never less: keep-awake is let go rather than kept for nobody.
class IdleWatch {
 public:
  using Read = std::function<std::optional<std::uint64_t>()>;
  static constexpr std::int64_t kIntervalMs = 1'000;

  // `read` is called on the watch's thread only (on the asking thread if none could start).
  explicit IdleWatch(Read read);
  ~IdleWatch();  // waits for a reading under way
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // At once: 0 to kIdleUnknownMs, the largest before the first reading or when none could tell.
  std::int64_t latest() const;

 private:
  void run();

  Read read_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::optional<std::uint64_t> reading_;
  std::int64_t read_at_ms_ = 0;  // CLOCK_BOOTTIME
  thread::Thread thread_;        // last: started once the rest is built
};

class ProxClock final : public proximity::Clock {
 public:
  // The sources are asked in order; the first that can tell answers.
  ProxClock(std::unique_ptr<IdleSource> first, std::unique_ptr<IdleSource> second);
  // X11, then logind.
  static std::unique_ptr<ProxClock> system();

  // From now on the sources are read by an IdleWatch, and idle_ms answers its latest reading.
  void watch_idle();

  // 0 to 4,294,967,295; the largest when no source can tell.
  std::int64_t idle_ms() const override;
  // CLOCK_BOOTTIME in milliseconds, 0 to 2^63 - 1.
  std::int64_t monotonic_ms() const override;
  // Unix milliseconds, 0 before 1970.
  std::int64_t unix_ms() const override;

 private:
  std::optional<std::uint64_t> read_sources() const;

  mutable std::mutex mutex_;  // the sources keep connections of their own
  std::unique_ptr<IdleSource> first_;
  std::unique_ptr<IdleSource> second_;
  std::unique_ptr<IdleWatch> watch_;  // last: stopped before the sources go
};

}  // namespace pelmoran::prox
