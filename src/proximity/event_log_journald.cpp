/*
 * Turns a proximity event name into a journal entry with a numeric id and a sentence, then sends
 * it to the systemd journal as four "NAME=value" fields. It also keeps a bounded ring of recent
 * events on the shared unlock state. The event log and the ring are separate: writing to one does
 * not touch the other.
 */
#include "proximity/event_log_journald.hpp"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <mutex>

namespace pelmoran::prox {
namespace {

struct KnownEvent {
  std::string_view name;
  std::uint32_t id;
  std::string_view text;
};

constexpr KnownEvent kKnownEvents[] = {
    {"pc_locked_phone_away", 1001,
     "Pelmoran Phone nearby: this PC was locked because the paired phone went away."},
    {"vault_unlocked_by_phone", 1002,
     "Pelmoran Phone nearby: the vault was unlocked with the paired phone."},
    {"extension_unlocked_by_phone", 1003,
     "Pelmoran Phone nearby: the browser extension was unlocked with the paired phone (the "
     "desktop app stays locked)."},
};
// The id for any name that is not in kKnownEvents; its text is kOtherPrefix followed by the raw
// name.
constexpr std::uint32_t kOtherEventId = 1000;
constexpr std::string_view kOtherPrefix = "Pelmoran Phone nearby: ";

// These pin the byte length of each sentence, so editing any text also means updating its count
// here.
static_assert(kKnownEvents[0].text.size() == 77);
static_assert(kKnownEvents[1].text.size() == 68);
static_assert(kKnownEvents[2].text.size() == 111);

}  // namespace

EventLogEntry event_log_entry(std::string_view name) {
  for (const auto& known : kKnownEvents) {
    // A linear scan in table order; if a name appeared twice, the first match would win.
    if (known.name == name) return {known.id, std::string(known.text)};
  }
  return {kOtherEventId, std::string(kOtherPrefix) + std::string(name)};
}

std::vector<std::string> journal_fields(const EventLogEntry& entry) {
  return {
      "MESSAGE=" + entry.text,
      "PRIORITY=" + std::to_string(LOG_INFO),
      "SYSLOG_IDENTIFIER=Pelmoran",
      "PELMORAN_EVENT_ID=" + std::to_string(entry.id),
  };
}

void write_event_log(std::string_view name) {
  const auto fields = journal_fields(event_log_entry(name));
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  for (const auto& field : fields) {
    // iovec's base pointer is non-const, hence the cast. `fields` must stay alive until the send
    // returns, because each iovec points into one of its strings.
    iov.push_back({const_cast<char*>(field.data()), field.size()});
  }
  (void)sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

void push_recent_event(ext_unlock::PhoneUnlockState& state, std::string_view kind,
                       std::int64_t at_ms) {
  std::lock_guard lock(state.recent_events_mutex);
  // Dropping the oldest before appending means the ring never holds more than
  // kRecentEventsCapacity entries.
  if (state.recent_events.size() >= kRecentEventsCapacity) state.recent_events.pop_front();
  // Negative stamps are stored as 0.
  state.recent_events.push_back({std::string(kind), at_ms < 0 ? 0 : at_ms});
}

}  // namespace pelmoran::prox
