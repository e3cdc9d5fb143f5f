#include "proximity/idle_clock.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "linux/logind_client.hpp"

namespace pelmoran::prox {
namespace {

bool x11_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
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
  if (since_us == 0) return std::nullopt;
  // Not idle: the user was active when the hint last changed and still is.
  if (!idle_hint) return 0;
  return now_us > since_us ? (now_us - since_us) / 1'000 : 0;
}

ProxClock::ProxClock(std::unique_ptr<IdleSource> first, std::unique_ptr<IdleSource> second)
    : first_(std::move(first)), second_(std::move(second)) {}

std::unique_ptr<ProxClock> ProxClock::system() {
  return std::make_unique<ProxClock>(x11_idle_source(), logind_idle_source());
}

std::int64_t ProxClock::idle_ms() const {
  std::lock_guard lock(mutex_);
  for (IdleSource* source : {first_.get(), second_.get()}) {
    if (source == nullptr) continue;
    if (const auto idle = source->idle_ms()) {
      return static_cast<std::int64_t>(std::min(*idle, kIdleUnknownMs));
    }
  }
  return static_cast<std::int64_t>(kIdleUnknownMs);
}

std::int64_t ProxClock::monotonic_ms() const {
  return std::max<std::int64_t>(SystemClock{}.monotonic_ms(), 0);
}

std::int64_t ProxClock::unix_ms() const {
  return std::max<std::int64_t>(SystemClock{}.unix_ms(), 0);
}

}  // namespace pelmoran::prox
