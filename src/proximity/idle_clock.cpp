/*
 * Measures how long the user has been idle, and gives monotonic and wall-clock times clamped at
 * zero. ProxClock asks an X11 screensaver source first and a logind source second, under one
 * mutex, and takes the first one that answers. watch_idle moves this polling onto an IdleWatch
 * thread, which reads every kIntervalMs and stores each reading with its boot-time stamp. After
 * that, idle_ms adds the reading's age to the stored value. kIdleUnknownMs caps every result and
 * also stands for "unknown".
 */
#include "proximity/idle_clock.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "linux/logind_client.hpp"

namespace pelmoran::prox {
namespace {

// CLOCK_BOOTTIME keeps counting through suspend, so a reading's age includes sleep. For example,
// 12 s plus 345678901 ns gives 12345 ms.
std::int64_t boottime_ms() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000 + now.tv_nsec / 1'000'000;
}

bool x11_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // A non-empty XDG_SESSION_TYPE decides the matter alone, and only an exact "x11" passes.
  if (type != nullptr && *type != '\0') return std::string_view(type) == "x11";
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* display = std::getenv("DISPLAY");
  return (wayland == nullptr || *wayland == '\0') && display != nullptr && *display != '\0';
}

class X11Idle final : public IdleSource {
 public:
  ~X11Idle() override {
    if (info_ != nullptr) XFree(info_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::optional<std::uint64_t> idle_ms() override {
    // open runs only on the first call. If it fails, every later call returns nullopt without
    // trying again.
    if (!tried_) {
      tried_ = true;
      open();
    }
    if (info_ == nullptr ||
        XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_) == 0) {
      return std::nullopt;
    }
    return info_->idle;
  }

 private:
  void open() {
    if (!x11_session()) return;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    int event_base = 0;
    int error_base = 0;
    // Without the extension, the display stays open but info_ stays null. idle_ms then returns
    // nullopt, and the destructor still closes the display.
    if (XScreenSaverQueryExtension(display_, &event_base, &error_base) == 0) return;
    info_ = XScreenSaverAllocInfo();
  }

  bool tried_ = false;
  Display* display_ = nullptr;
  XScreenSaverInfo* info_ = nullptr;
};

class LogindIdle final : public IdleSource {
 public:
  std::optional<std::uint64_t> idle_ms() override {
    // A new connection invalidates the cached session, so the session is looked up again on it.
    if (!bus_ || g_dbus_connection_is_closed(bus_.get())) {
      bus_ = logind::connect_bus(G_BUS_TYPE_SYSTEM);
      session_.clear();
    }
    if (!bus_) return std::nullopt;
    if (session_.empty()) session_ = logind::find_session(bus_.get(), logind::kLogindName);
    if (session_.empty()) return std::nullopt;
    const auto hint =
        logind::read_session_flag(bus_.get(), logind::kLogindName, session_, "IdleHint");
    const auto since = logind::read_session_u64(bus_.get(), logind::kLogindName, session_,
                                                "IdleSinceHintMonotonic");
    if (!hint || !since) {
      // The session may be gone: look it up again next time.
      session_.clear();
      return std::nullopt;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Microseconds on CLOCK_MONOTONIC, the same unit and clock as IdleSinceHintMonotonic.
    const auto now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                        static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
    return logind_idle_ms(*hint, *since, now_us);
  }

 private:
  logind::Connection bus_;
  std::string session_;
};

}  // namespace

std::unique_ptr<IdleSource> x11_idle_source() { return std::make_unique<X11Idle>(); }
std::unique_ptr<IdleSource> logind_idle_source() { return std::make_unique<LogindIdle>(); }

std::optional<std::uint64_t> logind_idle_ms(bool idle_hint, std::uint64_t since_us,
                                            std::uint64_t now_us) {
  // A zero timestamp is treated as unknown rather than as idle since boot.
  if (since_us == 0) return std::nullopt;
  // Not idle: the user was active when the hint last changed and still is.
  if (!idle_hint) return 0;
  // For example, since 5,000,000 µs and now 7,500,000 µs gives 2500 ms. A clock that reads earlier
  // than since gives 0.
  return now_us > since_us ? (now_us - since_us) / 1'000 : 0;
}

ProxClock::ProxClock(std::unique_ptr<IdleSource> first, std::unique_ptr<IdleSource> second)
    : first_(std::move(first)), second_(std::move(second)) {}

std::unique_ptr<ProxClock> ProxClock::system() {
  return std::make_unique<ProxClock>(x11_idle_source(), logind_idle_source());
}

void ProxClock::watch_idle() {
  if (!watch_) watch_ = std::make_unique<IdleWatch>([this] { return read_sources(); });
}

std::optional<std::uint64_t> ProxClock::read_sources() const {
  std::lock_guard lock(mutex_);
  // A source that answers 0 still wins, so the second source is asked only when the first returns
  // nullopt.
  for (IdleSource* source : {first_.get(), second_.get()}) {
    if (source == nullptr) continue;
    if (const auto idle = source->idle_ms()) return idle;
  }
  return std::nullopt;
}

std::int64_t ProxClock::idle_ms() const {
  if (watch_) return watch_->latest();
  return static_cast<std::int64_t>(
      std::min(read_sources().value_or(kIdleUnknownMs), kIdleUnknownMs));
}

IdleWatch::IdleWatch(Read read) : read_(std::move(read)) {
  // If the thread fails to start, thread_ stays unjoinable and latest falls back to reading
  // synchronously.
  if (auto started = thread::start({thread::kProxIdle}, [this] { run(); })) {
    thread_ = std::move(*started);
  }
}

IdleWatch::~IdleWatch() {
  {
    std::lock_guard lock(mutex_);
    // stop_ is set under the lock so the wait predicate in run cannot miss it. notify_all then
    // cuts the wait short.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    const auto reading = read_();  // may wait for its source: nothing is held meanwhile
    const std::int64_t at = boottime_ms();
    lock.lock();
    // A nullopt reading is stored too, which makes latest report unknown until a later read
    // succeeds.
    reading_ = reading;
    read_at_ms_ = at;
    wake_.wait_for(lock, std::chrono::milliseconds(kIntervalMs), [this] { return stop_; });
  }
}

std::int64_t IdleWatch::latest() const {
  if (!thread_.joinable()) {
    // No thread of its own: read here, as without a watch.
    return static_cast<std::int64_t>(std::min(read_().value_or(kIdleUnknownMs), kIdleUnknownMs));
  }
  std::lock_guard lock(mutex_);
  if (!reading_) return static_cast<std::int64_t>(kIdleUnknownMs);
  const std::int64_t age = std::max<std::int64_t>(boottime_ms() - read_at_ms_, 0);
  // The stored idle grows by the time since it was read. For example, a reading of 4000 taken 1500
  // ms ago gives 5500.
  const std::uint64_t idle = std::min(*reading_, kIdleUnknownMs) + static_cast<std::uint64_t>(age);
  return static_cast<std::int64_t>(std::min(idle, kIdleUnknownMs));
}

std::int64_t ProxClock::monotonic_ms() const {
  return std::max<std::int64_t>(SystemClock{}.monotonic_ms(), 0);
}

std::int64_t ProxClock::unix_ms() const {
  return std::max<std::int64_t>(SystemClock{}.unix_ms(), 0);
}

}  // namespace pelmoran::prox
