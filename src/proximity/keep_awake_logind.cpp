/*
 * Takes and gives back the two keep-awake locks and runs the thread that owns them.
 * take_idle_inhibitor asks logind on the system bus for an idle block and returns the descriptor
 * that keeps it, or -1. hold adds the screen saver's cookie over a kept session-bus connection,
 * and release closes the descriptor and returns the cookie. start_keep_awake feeds a bool channel
 * to keep_awake_loop on a detached thread, and the hook sends into the same channel.
 */
#include "proximity/keep_awake_logind.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <utility>

#include "thread/thread.hpp"

namespace pelmoran::prox {
namespace {

constexpr const char* kWho = "Pelmoran";
constexpr const char* kWhy = "Phone nearby: the paired phone is near";
constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

int take_idle_inhibitor() {
  const auto bus = logind::connect_bus(G_BUS_TYPE_SYSTEM);
  if (!bus) return -1;
  GUnixFDList* fds = nullptr;
  // The descriptor outlives the connection: logind holds the lock until it is closed.
  logind::VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), logind::kLogindName, logind::kManagerPath, logind::kManagerInterface, "Inhibit",
      g_variant_new("(ssss)", "idle", kWho, kWhy, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, logind::kCallTimeoutMs, nullptr, &fds, nullptr, nullptr));
  int fd = -1;
  // A missing reply or descriptor list leaves fd at -1, so the next hold asks again.
  if (reply && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (fds != nullptr) g_object_unref(fds);
  return fd;
}

}  // namespace

LogindAwakeHolder::~LogindAwakeHolder() { release(); }

void LogindAwakeHolder::hold() {
  // Each lock is retried on its own: a taken inhibitor is kept even when the screen saver call
  // below fails.
  if (inhibitor_ < 0) inhibitor_ = take_idle_inhibitor();
  if (cookie_) return;
  if (!session_bus_) session_bus_ = logind::connect_bus(G_BUS_TYPE_SESSION);
  if (!session_bus_) return;
  const auto reply =
      logind::call(session_bus_.get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName,
                   "Inhibit", g_variant_new("(ss)", kWho, kWhy), "(u)");
  if (!reply) {
    // No screen saver here (or none that answers): nothing to keep open for.
    session_bus_.reset();
    return;
  }
  std::uint32_t cookie = 0;
  g_variant_get(reply.get(), "(u)", &cookie);
  cookie_ = cookie;
}

void LogindAwakeHolder::release() {
  if (inhibitor_ >= 0) {
    ::close(inhibitor_);
    inhibitor_ = -1;
  }
  if (cookie_ && session_bus_) {
    (void)logind::call(session_bus_.get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName,
                       "UnInhibit", g_variant_new("(u)", *cookie_), "()");
  }
  cookie_.reset();
  session_bus_.reset();
}

void keep_awake_loop(thread::Receiver<bool>& requests, const std::atomic<bool>& stopped,
                     AwakeHolder& holder) {
  while (const auto on = requests.recv()) {
    // A true that arrives after `stopped` is set releases instead, so a request queued before the
    // stop cannot take the locks again.
    if (*on && !stopped.load()) {
      holder.hold();
    } else {
      holder.release();
    }
  }
  holder.release();
}

KeepAwakeParts start_keep_awake(std::unique_ptr<AwakeHolder> holder) {
  auto [sender, receiver] = thread::channel<bool>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto started = thread::start({thread::kKeepAwake}, [receiver = std::move(receiver), stopped,
                                                      holder = std::move(holder)]() mutable {
    keep_awake_loop(receiver, *stopped, *holder);
  });
  // Detached: the loop returns by itself once recv reports every sender gone, releasing on the way
  // out.
  if (started) started->detach();
  return {sender, stopped, std::make_unique<KeepAwakeHook>(sender, stopped)};
}

}  // namespace pelmoran::prox
