#include "prox/prox_thread.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "codec/codec.hpp"
#include "lib/forget_pin.hpp"
#include "lib/settings_file.hpp"
#include "prox/event_log_journald.hpp"
#include "prox/idle_clock.hpp"
#include "prox/keep_awake_logind.hpp"
#include "prox/pairing_store.hpp"
#include "prox/pc_lock_logind.hpp"
#include "prox/sealed_file.hpp"

namespace pelmoran::prox {
namespace {

constexpr std::int64_t kFreshLimitMinSecs = 300;
constexpr std::int64_t kFreshLimitMaxSecs = 2'592'000;  // 30 days

std::atomic<ProxPhase> g_phase{ProxPhase::kStarting};

// Until the proximity core drives it, the loop keeps the thread's rhythm and nothing more.
class IdleDriver final : public ProxDriver {
 public:
  void on_message(ext_unlock::ProxMessage) override {}
  void tick() override {}
};

}  // namespace

StartSettings merge_start_settings(std::optional<proximity::PcPairingRecord>& record,
                                   const std::optional<settings::PhoneNearby>& phone_nearby) {
  if (!record || !phone_nearby ||
      phone_nearby->pairing_id != codec::hex_encode(record->pairing_id)) {
    return {};
  }
  record->baseline_dbm = phone_nearby->baseline_dbm;
  record->far_margin_db = phone_nearby->far_margin_db;
  return {phone_nearby->personal_timeout_secs, phone_nearby->unlock_app,
          phone_nearby->unlock_extension};
}

bool apply_start_lock_state(ext_unlock::PhoneUnlockState& link, std::uint64_t seq_before,
                            std::optional<bool> locked) {
  if (!locked) return true;
  {
    std::lock_guard lock(link.session_mutex);
    if (link.session_seq == seq_before) {
      link.session_locked.store(*locked);
      if (auto* bridge = link.ext()) bridge->set_ext_session_locked(*locked);
      if (*locked) ext_unlock::clear_held_key(link.held_key);
    }
  }
  return *locked;
}

bool unlock_is_fresh(std::int64_t now_unix_s, std::optional<std::uint32_t> limit_secs,
                     std::optional<std::int64_t> full_unlock_at) {
  if (!limit_secs || !full_unlock_at) return true;
  const std::int64_t limit =
      std::clamp<std::int64_t>(*limit_secs, kFreshLimitMinSecs, kFreshLimitMaxSecs);
  // A full unlock in the future is no full unlock; one so far back that the difference does not
  // fit 64 bits is certainly older than the limit.
  if (*full_unlock_at > now_unix_s) return false;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_unix_s, *full_unlock_at, &age)) return false;
  return age < limit;
}

std::int64_t next_tick_deadline(std::int64_t deadline, std::int64_t now) {
  const std::int64_t next =
      deadline > std::numeric_limits<std::int64_t>::max() - kTickMs ? deadline : deadline + kTickMs;
  if (next > now) return next;
  return now > std::numeric_limits<std::int64_t>::max() - kTickMs ? now : now + kTickMs;
}

LoopEnd run_prox_loop(ProxDriver& driver, const Waiter& wait, const std::function<bool()>& closed,
                      const std::function<std::int64_t()>& now_ms) {
  std::int64_t deadline = next_tick_deadline(now_ms(), now_ms());
  try {
    for (;;) {
      const std::int64_t now = now_ms();
      auto message = wait(std::max<std::int64_t>(deadline - now, 0));
      if (message) {
        driver.on_message(std::move(*message));
        continue;
      }
      if (closed()) return LoopEnd::kInboxClosed;
      // A message may have come just before the deadline: only a passed deadline ticks.
      if (now_ms() < deadline) continue;
      driver.tick();
      deadline = next_tick_deadline(deadline, now_ms());
    }
  } catch (...) {
    // A broken invariant of the core ends Phone nearby, not the process.
    return LoopEnd::kFailed;
  }
}

void save_phone_nearby(const std::filesystem::path& settings_path,
                       const std::optional<settings::PhoneNearby>& value) {
  // update_settings refuses to write over a file that exists but could not be read (which
  // load_settings would have turned into the defaults, vault address and all).
  (void)settings::update_settings(settings_path,
                                  [&](settings::Settings& s) { s.phone_nearby = value; });
}

ProxPhase prox_phase() { return g_phase.load(); }

void prox_thread_main(ProxThreadStart start) {
  const ext_unlock::ProxLink* link = ext_unlock::prox_link();
  if (link == nullptr) return;
  const auto& shared = link->shared;

  auto keep_awake = start_keep_awake(std::make_unique<LogindAwakeHolder>());
  auto clock = ProxClock::system();
  auto pc_lock = std::make_unique<LogindPcLock>(&write_event_log);
  auto receiver = std::make_unique<ext_unlock::PhoneUnlockReceiver>(
      shared, *clock, start.notifiers.lock_vault_on_away, start.notifiers.notify_vault_page);
  const ProxClock* wall = clock.get();
  auto events =
      std::make_unique<ProxEventSink>(shared, &write_event_log, [wall] { return wall->unix_ms(); });
  auto pairing_store = std::make_unique<SealedPairingStore>(
      sealed_file_for(start.local_data_folder / forget_pin::kPairingFile, user_protector()));

  const auto phone_nearby =
      settings::load_settings(settings::settings_path()).settings.phone_nearby;
  auto loaded = pairing_store->load_checked();
  const StartSettings from_settings = merge_start_settings(loaded.record, phone_nearby);
  (void)from_settings;

  // An extension key pair without a phone pairing is discarded; a pairing that could not be read
  // because the user's key is out of reach is no missing pairing.
  if (!loaded.record && !loaded.key_unavailable) {
    if (auto* bridge = shared->ext()) bridge->forget_ext_keypair();
  }

  std::uint64_t seq = 0;
  {
    std::lock_guard lock(shared->session_mutex);
    seq = shared->session_seq;
  }
  const auto hint = read_locked_hint();
  if (hint) pc_lock->note_locked_hint(*hint);
  const bool session_locked = apply_start_lock_state(*shared, seq, hint);
  (void)session_locked;

  IdleDriver driver;
  auto& inbox = start.inbox;
  const auto end = run_prox_loop(
      driver,
      [&](std::int64_t wait_ms) { return inbox.recv_for(std::chrono::milliseconds(wait_ms)); },
      [&] { return inbox.closed(); }, [wall] { return wall->monotonic_ms(); });
  if (end == LoopEnd::kFailed) g_phase.store(ProxPhase::kStopped);

  // Teardown: the PC is released; the hook keeps its own sender for later requests.
  keep_awake.stopped->store(true);
  (void)keep_awake.requests.send(false);
}

}  // namespace pelmoran::prox
