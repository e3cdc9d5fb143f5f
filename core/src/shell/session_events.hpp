#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace pelmoran::ext_unlock {
struct ProxLink;
}

namespace pelmoran::shell {

// A session or power event as the session watch sees it.
enum class SessionEventKind : std::uint8_t {
  kLock,
  kUnlock,
  kLogoff,
  kRemoteDisconnect,
  kConsoleDisconnect,
  kSuspend,
  kResume,
  kOther,
};

struct SessionEvent {
  SessionEventKind kind = SessionEventKind::kOther;
  std::uint32_t code = 0;  // only for kOther: the notification's own code

  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

// Lock, Logoff, both disconnects and Suspend lock the vault.
bool is_locking_event(SessionEvent event);

inline constexpr std::chrono::nanoseconds kSessionLockDelay = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kSuspendLockDelay = std::chrono::milliseconds(600);
// How long a suspend is held back for the vault lock to be decided.
inline constexpr std::chrono::nanoseconds kSuspendLockWait = std::chrono::milliseconds(1500);

// Where the watch hands its vault locks: the tray posts them to the main thread.
class SessionWatchSink {
 public:
  virtual ~SessionWatchSink() = default;
  // Locks the vault page, confirming within `delay` or reloading it. `decided`, when given, is
  // called once the lock request is decided: the page confirmed, or its reload was asked for
  // (not finished). Dropping it uncalled counts as decided too.
  virtual void lock_vault(std::chrono::nanoseconds delay, std::function<void()> decided) = 0;
};

// Applies one event: the phone-unlock state and the extension's session mark through `link`
// (skipped while null), the event forwarded to Phone nearby, and for a locking event the vault
// lock through `sink`. A suspend returns only once that lock is decided or `suspend_wait` has
// passed, so that the caller can hold the suspend back until then.
void handle_session_event(SessionEvent event, const ext_unlock::ProxLink* link,
                          SessionWatchSink* sink,
                          std::chrono::nanoseconds suspend_wait = kSuspendLockWait);

}  // namespace pelmoran::shell
