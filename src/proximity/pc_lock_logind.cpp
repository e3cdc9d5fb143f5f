/*
 * Locks the desktop session through logind on one worker thread, started by the first lock_pc
 * call. lock_pc wraps each request with its callback and pushes it onto a mutex-guarded queue, and
 * run takes requests off that queue until the destructor sets stopping_, clears the queue and
 * joins. lock_now connects to the system bus, finds the session and sends Session.Lock. When the
 * desktop is known to report locks, it then polls LockedHint until the confirm wait runs out.
 * reports_locks_ is atomic because lock_now and note_locked_hint can run on any thread.
 */
#include "proximity/pc_lock_logind.hpp"

#include <string>
#include <thread>
#include <utility>

#include "linux/logind_client.hpp"

namespace pelmoran::prox {
namespace {

// Pause between LockedHint reads, so the default 3,000 ms wait takes at most about 60 reads.
constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace

std::optional<bool> read_locked_hint() {
  const auto bus = logind::connect_bus(G_BUS_TYPE_SYSTEM);
  if (!bus) return std::nullopt;
  const std::string session = logind::find_session(bus.get(), logind::kLogindName);
  if (session.empty()) return std::nullopt;
  return logind::read_session_flag(bus.get(), logind::kLogindName, session, "LockedHint");
}

LogindPcLock::LogindPcLock(LogFunction log, std::chrono::milliseconds confirm_wait,
                           bool reports_locks)
    : log_(std::move(log)), confirm_wait_(confirm_wait), reports_locks_(reports_locks) {}

// This only ever raises the flag, because a false hint never clears it; once a true hint has been
// seen, every later lock must be confirmed.
void LogindPcLock::note_locked_hint(bool locked) {
  if (locked) reports_locks_.store(true);
}

LogindPcLock::~LogindPcLock() {
  std::optional<thread::Thread> worker;
  {
    const std::lock_guard held(mutex_);
    stopping_ = true;
    queue_.clear();
    // The thread is moved out under the lock and joined after the lock is released, because run
    // needs mutex_ to see stopping_.
    worker = std::move(worker_);
  }
  wake_.notify_all();
  if (worker) worker->join();
}

void LogindPcLock::lock_pc(std::function<void()> locked) {
  auto request = [this, locked = std::move(locked)] {
    if (lock_now() && locked) locked();
  };
  {
    const std::lock_guard held(mutex_);
    // no_worker_ stops a failed thread start from being retried on every lock.
    if (!worker_ && !no_worker_) {
      if (auto started = thread::start({thread::kPcLock}, [this] { run(); })) {
        worker_ = std::move(*started);
      } else {
        no_worker_ = true;
      }
    }
    if (!no_worker_) {
      queue_.push_back(std::move(request));
      wake_.notify_one();
      return;
    }
  }
  // Runs outside the lock, so a slow logind answer does not hold mutex_.
  request();
}

void LogindPcLock::run() {
  for (;;) {
    std::function<void()> request;
    {
      std::unique_lock held(mutex_);
      wake_.wait(held, [this] { return stopping_ || !queue_.empty(); });
      // This is checked before the queue, so requests still queued at shutdown are dropped.
      if (stopping_) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    request();
  }
}

bool LogindPcLock::lock_now() {
  const auto bus = logind::connect_bus(G_BUS_TYPE_SYSTEM);
  if (!bus) return false;
  const std::string session = logind::find_session(bus.get(), logind::kLogindName);
  if (session.empty()) return false;
  const auto hint = [&] {
    return logind::read_session_flag(bus.get(), logind::kLogindName, session, "LockedHint");
  };
  // Already locked: the request below changes nothing that the desktop would report.
  const bool was_locked = hint().value_or(false);
  note_locked_hint(was_locked);
  if (!logind::call(bus.get(), logind::kLogindName, session, logind::kSessionInterface, "Lock",
                    nullptr, "()")) {
    return false;
  }
  // The session is already locked, so there is no hint change to wait for.
  if (was_locked) return true;
  const auto deadline = std::chrono::steady_clock::now() + confirm_wait_;
  do {
    if (hint().value_or(false)) {
      note_locked_hint(true);
      return true;
    }
    std::this_thread::sleep_for(kPollInterval);
  } while (std::chrono::steady_clock::now() < deadline && reports_locks_.load());
  if (!reports_locks_.load()) return true;
  if (log_) log_(kLockNotConfirmed);
  return false;
}

}  // namespace pelmoran::prox
