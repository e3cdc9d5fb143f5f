#include "shell/session_events.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "ext_unlock/phone_unlock.hpp"

namespace pelmoran::shell {

namespace {

// The one-shot word that a vault lock is decided. The notifier wakes the waiter when called, and
// also when its last copy is dropped uncalled: a lock that could not be posted must not hold a
// suspend back.
struct Decision {
  std::mutex mutex;
  std::condition_variable changed;
  bool decided = false;

  void decide() {
    {
      std::lock_guard lock(mutex);
      decided = true;
    }
    changed.notify_all();
  }
};

struct DecideOnDrop {
  std::shared_ptr<Decision> decision;
  ~DecideOnDrop() { decision->decide(); }
};

void update_phone_unlock(SessionEvent event, const ext_unlock::ProxLink& link) {
  auto& state = *link.shared;
  const bool locking = is_locking_event(event);
  if (locking) state.vault_locked.exchange(true);
  if (locking || event.kind == SessionEventKind::kUnlock) {
    std::lock_guard lock(state.session_mutex);
    ++state.session_seq;
    state.session_locked.store(locking);
    if (auto* bridge = state.ext()) bridge->set_ext_session_locked(locking);
    if (locking) ext_unlock::clear_held_key(state.held_key);
  }
  // The phone-nearby thread may be gone; then nobody needs the news.
  link.session_events.send(event);
}

void lock_vault(SessionEvent event, SessionWatchSink& sink, std::chrono::nanoseconds wait) {
  if (event.kind != SessionEventKind::kSuspend) {
    sink.lock_vault(kSessionLockDelay, {});
    return;
  }
  auto decision = std::make_shared<Decision>();
  {
    auto notifier = std::make_shared<DecideOnDrop>(decision);
    sink.lock_vault(kSuspendLockDelay, [notifier] { notifier->decision->decide(); });
  }
  std::unique_lock lock(decision->mutex);
  decision->changed.wait_for(lock, wait, [&] { return decision->decided; });
}

}  // namespace

bool is_locking_event(SessionEvent event) {
  switch (event.kind) {
    case SessionEventKind::kLock:
    case SessionEventKind::kLogoff:
    case SessionEventKind::kRemoteDisconnect:
    case SessionEventKind::kConsoleDisconnect:
    case SessionEventKind::kSuspend:
      return true;
    case SessionEventKind::kUnlock:
    case SessionEventKind::kResume:
    case SessionEventKind::kOther:
      return false;
  }
  return false;
}

void handle_session_event(SessionEvent event, const ext_unlock::ProxLink* link,
                          SessionWatchSink* sink, std::chrono::nanoseconds suspend_wait) {
  if (link != nullptr) update_phone_unlock(event, *link);
  if (sink != nullptr && is_locking_event(event)) lock_vault(event, *sink, suspend_wait);
}

}  // namespace pelmoran::shell
