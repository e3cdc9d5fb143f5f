#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "proximity/hooks.hpp"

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

class ProxClock final : public proximity::Clock {
 public:
  // The sources are asked in order; the first that can tell answers.
  ProxClock(std::unique_ptr<IdleSource> first, std::unique_ptr<IdleSource> second);
  // X11, then logind.
  static std::unique_ptr<ProxClock> system();

  // 0 to 4,294,967,295; the largest when no source can tell.
  std::int64_t idle_ms() const override;
  // CLOCK_BOOTTIME in milliseconds, 0 to 2^63 - 1.
  std::int64_t monotonic_ms() const override;
  // Unix milliseconds, 0 before 1970.
  std::int64_t unix_ms() const override;

 private:
  mutable std::mutex mutex_;  // the sources keep connections of their own
  std::unique_ptr<IdleSource> first_;
  std::unique_ptr<IdleSource> second_;
};

}  // namespace pelmoran::prox
