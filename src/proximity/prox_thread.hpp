#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ext_unlock/phone_unlock.hpp"
#include "prox_page/settings_writes.hpp"
#include "proximity/pairing_record.hpp"
#include "proximity/pairing_store.hpp"
#include "proximity/state.hpp"
#include "settings/settings.hpp"
#include "shell/session_events.hpp"
#include "thread/channel.hpp"

// The thread "pelmoran-prox", home of Phone nearby: it builds the hooks, reads the stored pairing
// and the user's settings, takes the session's lock state, and then runs one loop that handles the
// inbox's messages and a one-second tick.
namespace pelmoran::prox {

inline constexpr std::int64_t kTickMs = 1'000;

// The two ways Phone nearby reaches the vault page; each posts to the main thread and returns.
struct PageNotifiers {
  std::function<void()> lock_vault_on_away;
  std::function<void()> notify_vault_page;
};

struct ProxThreadStart {
  std::filesystem::path local_data_folder;
  thread::Receiver<ext_unlock::ProxMessage> inbox;
  PageNotifiers notifiers;
};

// --- start-up ---

// What the pairing and the settings' phone-nearby part give together.
struct StartSettings {
  std::optional<std::uint32_t> personal_timeout_secs;
  bool unlock_app = true;
  bool unlock_extension = true;
};

// The settings count only for the stored pairing they name (the same 32 lowercase hex digits):
// then they also replace the record's baseline and margin. Otherwise the record keeps its own.
StartSettings merge_start_settings(std::optional<proximity::PcPairingRecord>& record,
                                   const std::optional<settings::PhoneNearby>& phone_nearby);

// Applies the session's lock state as queried at start (none: unknown, the state stays
// session-locked). The shared flags take it only when no session event came since `seq_before`
// was read, so a Lock or Unlock that raced with the query wins. Returns what Phone nearby's own
// state should take.
bool apply_start_lock_state(ext_unlock::PhoneUnlockState& link, std::uint64_t seq_before,
                            std::optional<bool> locked);

// --- running ---

// The next tick after one due at `deadline` ran at `now`: a second later, or a second after now
// when that has passed already (missed ticks are not caught up).
std::int64_t next_tick_deadline(std::int64_t deadline, std::int64_t now);

// What the loop drives. Each call is made with nothing locked; the driver takes the proximity lock
// itself. A driver that throws ends the loop as a failure.
class ProxDriver {
 public:
  virtual ~ProxDriver() = default;
  virtual void on_message(ext_unlock::ProxMessage message) = 0;
  virtual void tick() = 0;
};

enum class LoopEnd { kInboxClosed, kFailed };

// Ticks whenever the tick deadline has come, and in between waits for a message until it (`wait`
// is given the milliseconds left and answers a message, or none on time-out or a closed inbox,
// `closed` telling which); goes on until the inbox closes or the driver fails.
using Waiter = std::function<std::optional<ext_unlock::ProxMessage>(std::int64_t wait_ms)>;
LoopEnd run_prox_loop(ProxDriver& driver, const Waiter& wait, const std::function<bool()>& closed,
                      const std::function<std::int64_t()>& now_ms);

// Writes the settings' phone-nearby part back: under the settings lock, read again, replaced and
// saved. A settings file that exists but cannot be read is never written over; a failed save is
// dropped.
void save_phone_nearby(const std::filesystem::path& settings_path,
                       const std::optional<settings::PhoneNearby>& value);

// Phone nearby's state as others see it.
enum class ProxPhase { kStarting, kRunning, kStopped };
ProxPhase prox_phase();

// What the thread publishes once it runs, for the rest of the process. Every call into the
// proximity core, and every read or write of `state`, holds `mutex` (the proximity lock); the
// settings lock is taken only after it has been released. Nothing waits for a system service
// while holding it.
struct ProxService {
  std::shared_ptr<ext_unlock::PhoneUnlockState> link;
  std::mutex mutex;
  proximity::ProximityState state;
  // The settings' phone-nearby part as the core and the prox ops change it, in their order.
  prox_page::SettingsWrites settings_writes;
  // Set when the loop ended through a failure; the state and its hooks stay.
  std::atomic<bool> stopped{false};
};
// Null until published.
ProxService* prox_service();

// The loop ended through a failure: the service answers "stopped" from now on (the thread then
// says so in its phase), and the vault key the phone delivered is wiped, since no "proxTake" will
// hand it out any more and it would otherwise wait in memory for the next lock.
void end_after_failure(ProxService& service);

// Runs the core for each message and tick under the proximity lock, and writes the settings that
// the core asks for as soon as it has released it. "Other" session events take no lock at all.
// What a step needs from a system service (the idle time, the pairing file under the user's key)
// is read with no lock held.
class CoreDriver final : public ProxDriver {
 public:
  explicit CoreDriver(ProxService& service) : service_(service) {}
  void on_message(ext_unlock::ProxMessage message) override;
  void tick() override;

  // The pairing file could not be opened at start because the user's key was out of reach (a
  // keyring still locked at login): the load is tried again every `interval_ms` from the tick
  // until it answers, unless a pairing is in place first (a pairing attempt that is still under
  // way does not end it). The settings are read only when a pairing was loaded.
  void retry_pairing_load(SealedPairingStore& store, std::int64_t first_try_ms,
                          std::int64_t interval_ms = kPairingRetryMs);
  bool pairing_load_pending() const { return retry_.has_value(); }

  static constexpr std::int64_t kPairingRetryMs = 30'000;

 private:
  struct Retry {
    SealedPairingStore* store;
    std::int64_t next_ms;
    std::int64_t interval_ms;
  };

  void run(const std::function<void()>& step);
  void try_pairing_load();

  ProxService& service_;
  std::optional<Retry> retry_;
};

// The thread's body.
void prox_thread_main(ProxThreadStart start);

}  // namespace pelmoran::prox
