#include "proximity/pc_lock_logind.hpp"

#include <string>
#include <thread>
#include <utility>

#include "linux/logind_client.hpp"

namespace pelmoran::prox {
namespace {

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

void LogindPcLock::note_locked_hint(bool locked) {
  if (locked) reports_locks_.store(true);
}

bool LogindPcLock::lock_pc() {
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
