#include "proximity/prox_thread.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "codec/codec.hpp"
#include "linux/sealed_file.hpp"
#include "linux/settings_file.hpp"
#include "prox_page/pairing.hpp"
#include "prox_page/state_core.hpp"
#include "proximity/ble_dispatch.hpp"
#include "proximity/event_log_journald.hpp"
#include "proximity/events.hpp"
#include "proximity/idle_clock.hpp"
#include "proximity/keep_awake_logind.hpp"
#include "proximity/pairing_store.hpp"
#include "proximity/pc_lock_logind.hpp"
#include "proximity/prox_os_bluez.hpp"
#include "random/random.hpp"
#include "thread/once_cell.hpp"

namespace pelmoran::prox {
namespace {

std::atomic<ProxPhase> g_phase{ProxPhase::kStarting};
thread::OnceCell<std::unique_ptr<ProxService>> g_service;

std::optional<std::int64_t> read_full_unlock_at(ext_unlock::PhoneUnlockState& link) {
  std::lock_guard lock(link.full_unlock_at_mutex);
  return link.full_unlock_at;
}

std::optional<std::uint32_t> read_unlock_limit(ext_unlock::PhoneUnlockState& link) {
  std::lock_guard lock(link.policies_mutex);
  return link.policies ? link.policies->unlock_limit_secs : std::nullopt;
}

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
      // A due tick goes first, so that a flood of messages never holds it back.
      if (now >= deadline) {
        driver.tick();
        deadline = next_tick_deadline(deadline, now_ms());
        continue;
      }
      if (auto message = wait(deadline - now)) {
        driver.on_message(std::move(*message));
      } else if (closed()) {
        return LoopEnd::kInboxClosed;
      }
    }
  } catch (...) {
    // A broken invariant of the core ends Phone nearby, not the process.
    return LoopEnd::kFailed;
  }
}

void end_after_failure(ProxService& service) {
  service.stopped.store(true);
  if (service.link) ext_unlock::clear_held_key(service.link->held_key);
}

void save_phone_nearby(const std::filesystem::path& settings_path,
                       const std::optional<settings::PhoneNearby>& value) {
  // update_settings refuses to write over a file that exists but could not be read (which
  // load_settings would have turned into the defaults, vault address and all).
  (void)settings::update_settings(settings_path,
                                  [&](settings::Settings& s) { s.phone_nearby = value; });
}

void CoreDriver::on_message(ext_unlock::ProxMessage message) {
  if (auto* ble = std::get_if<proximity::BleEvent>(&message)) {
    run([&] { proximity::handle_ble_event(service_.state, std::move(*ble)); });
    return;
  }
  const auto event = std::get<shell::SessionEvent>(message);
  if (event.kind == shell::SessionEventKind::kOther) return;
  // Read before the proximity lock is taken, as every member of the link is here.
  const bool unlock = event.kind == shell::SessionEventKind::kUnlock;
  const auto full_unlock_at = unlock ? read_full_unlock_at(*service_.link) : std::nullopt;
  const auto unlock_limit = unlock ? read_unlock_limit(*service_.link) : std::nullopt;
  run([&] {
    proximity::on_session_event(service_.state, event.kind, full_unlock_at, unlock_limit);
  });
}

void CoreDriver::tick() {
  // The clock answers at once (the app's reads the idle time on a thread of its own, so that a
  // stalled logind never holds up this thread's Bluetooth events); read before the lock all the
  // same. The clock is set before the service is published and never replaced.
  const std::int64_t idle = service_.state.hooks.clock->idle_ms();
  run([&] { proximity::on_tick(service_.state, idle); });
  if (retry_) try_pairing_load();
}

void CoreDriver::retry_pairing_load(SealedPairingStore& store, std::int64_t first_try_ms,
                                    std::int64_t interval_ms) {
  retry_ = Retry{&store, first_try_ms, interval_ms};
}

void CoreDriver::try_pairing_load() {
  auto& s = service_.state;
  const std::int64_t now = s.hooks.clock->monotonic_ms();
  if (now < retry_->next_ms) return;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(service_.mutex);
    // Only a pairing in place ends the retry: an attempt may still end without one (cancelled,
    // expired, not saved), and the stored pairing is then still the user's.
    if (s.pairing) {
      retry_.reset();  // a pairing made meanwhile replaces the one on disk
      return;
    }
    version = s.pairing_version;
  }
  // The Secret Service and the settings file are asked with no lock held: a stalled keyring
  // holds up this thread, never a prox op.
  auto loaded = retry_->store->load_checked();
  if (loaded.key_unavailable) {
    retry_->next_ms = now + retry_->interval_ms;
    return;
  }
  std::optional<settings::PhoneNearby> phone_nearby;
  if (loaded.record) {
    phone_nearby = settings::load_settings(settings::settings_path()).settings.phone_nearby;
  }
  std::lock_guard lock(service_.mutex);
  if (s.pairing) {
    retry_.reset();
    return;
  }
  // Changed while it was read (a sign-out clears it even unpaired): read it again. A confirmation
  // writes the file only as it puts its pairing in place, which ends the retry above.
  if (s.pairing_version != version) return;
  retry_.reset();
  if (!loaded.record) {
    // Now known to be gone: the extension key pair goes with it, as at start.
    if (auto* bridge = service_.link->ext()) bridge->forget_ext_keypair();
    return;
  }
  const StartSettings from_settings = merge_start_settings(loaded.record, phone_nearby);
  s.personal_timeout_secs = from_settings.personal_timeout_secs;
  s.unlock_app = from_settings.unlock_app;
  s.unlock_extension = from_settings.unlock_extension;
  s.pairing = std::move(loaded.record);
  proximity::apply_detector_config(s);
}

void CoreDriver::run(const std::function<void()>& step) {
  std::optional<proximity::DeferredPairingSave> pairing_save;
  {
    std::lock_guard lock(service_.mutex);
    // A lock of the vault page since the pairing attempt began ends it before the step sees it:
    // no handoff or payload is taken for it, and the PC stops advertising for the phone.
    if (service_.link) {
      prox_page::StateProxCore core(service_.state);
      (void)prox_page::end_attempt_ended_by_lock(core, *service_.link);
    }
    step();
    if (auto value = std::exchange(service_.state.pending_settings, std::nullopt)) {
      service_.settings_writes.produce(std::move(*value));
    }
    pairing_save = std::exchange(service_.state.deferred_pairing_save, std::nullopt);
  }
  if (auto* receiver = service_.state.hooks.phone_unlock_receiver.get()) {
    // The extension's slot is opened (or not) with no lock held, and only then journalled.
    if (const auto opened = receiver->finish_phone_unlock()) {
      // Taken again only once the slot's work is done: no other lock is held here.
      std::lock_guard lock(service_.mutex);
      proximity::settle_extension_grant(service_.state, *opened);
    }
  }
  // The store is set before the service is published and never replaced.
  if (pairing_save) {
    (void)service_.state.hooks.pairing_store->save(pairing_save->record, pairing_save->version);
  }
  // Written at once, the newest change only: one that a prox op made meanwhile wins.
  service_.settings_writes.flush([](const prox_page::SettingsChange& change) {
    // Never "keep": that is no change, and none is produced.
    const auto* value = std::get_if<settings::PhoneNearby>(&change);
    save_phone_nearby(settings::settings_path(),
                      value != nullptr ? std::optional(*value) : std::nullopt);
  });
}

ProxPhase prox_phase() { return g_phase.load(); }

ProxService* prox_service() {
  const auto* service = g_service.get();
  return service != nullptr ? service->get() : nullptr;
}

void prox_thread_main(ProxThreadStart start) {
  const ext_unlock::ProxLink* link = ext_unlock::prox_link();
  if (link == nullptr) return;
  const auto& shared = link->shared;

  // The worker's reports join the session events in this thread's inbox. Its sender goes with the
  // worker, which ends when the state below drops its link (only when publishing is refused);
  // nothing waits for that end, and a report after this thread let go of its inbox is dropped.
  auto ble_link = ble::start_ble_worker([events = link->session_events](proximity::BleEvent e) {
    (void)events.send(ext_unlock::ProxMessage{std::move(e)});
  });

  auto keep_awake = start_keep_awake(std::make_unique<LogindAwakeHolder>());
  auto clock = ProxClock::system();
  clock->watch_idle();
  const ProxClock* clock_view = clock.get();
  auto pc_lock = std::make_unique<LogindPcLock>(&write_event_log);
  LogindPcLock* pc_lock_view = pc_lock.get();
  auto receiver = std::make_unique<ext_unlock::PhoneUnlockReceiver>(
      shared, *clock_view, start.notifiers.lock_vault_on_away, start.notifiers.notify_vault_page);
  // Its extension-record work is done by the driver, after the proximity lock is released.
  receiver->defer_ext_work();
  auto events = std::make_unique<ProxEventSink>(shared, &write_event_log,
                                                [clock_view] { return clock_view->unix_ms(); });
  auto pairing_store = std::make_unique<SealedPairingStore>(
      sealed_file_for(start.local_data_folder / kPairingFile, user_protector()));
  SealedPairingStore* store_view = pairing_store.get();

  const auto phone_nearby =
      settings::load_settings(settings::settings_path()).settings.phone_nearby;
  auto loaded = pairing_store->load_checked();
  const StartSettings from_settings = merge_start_settings(loaded.record, phone_nearby);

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
  if (hint) pc_lock_view->note_locked_hint(*hint);
  const bool session_locked = apply_start_lock_state(*shared, seq, hint);

  static SystemRandom random;
  auto service = std::make_unique<ProxService>();
  service->link = shared;
  // The store joins the hooks after the state is built: the record was loaded above, once.
  service->state = proximity::new_proximity_state(
      proximity::ProxHooks(std::move(ble_link), std::move(pc_lock), std::move(keep_awake.hook),
                           std::move(clock), std::move(receiver), std::move(events), nullptr),
      random, from_settings.personal_timeout_secs, from_settings.unlock_app,
      from_settings.unlock_extension, session_locked);
  service->state.hooks.pairing_store = std::move(pairing_store);
  service->state.pairing = std::move(loaded.record);
  ProxService* running = service.get();
  // A second thread finds the service published and leaves, its hooks released with it.
  if (g_service.set(std::move(service))) {
    g_phase.store(ProxPhase::kRunning);
    CoreDriver driver(*running);
    if (loaded.key_unavailable) {
      driver.retry_pairing_load(*store_view,
                                clock_view->monotonic_ms() + CoreDriver::kPairingRetryMs);
    }
    auto& inbox = start.inbox;
    const auto end = run_prox_loop(
        driver,
        [&](std::int64_t wait_ms) { return inbox.recv_for(std::chrono::milliseconds(wait_ms)); },
        [&] { return inbox.closed(); },
        [running] { return running->state.hooks.clock->monotonic_ms(); });
    if (end == LoopEnd::kFailed) {
      end_after_failure(*running);
      g_phase.store(ProxPhase::kStopped);
    }
  }

  // Teardown: the PC is released; the hook keeps its own sender for later requests.
  keep_awake.stopped->store(true);
  (void)keep_awake.requests.send(false);
}

}  // namespace pelmoran::prox
