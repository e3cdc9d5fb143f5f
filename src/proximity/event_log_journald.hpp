#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ext_unlock/phone_unlock.hpp"
#include "proximity/hooks.hpp"

// Phone nearby's record of what it did: entries in the system journal, and the ring of recent
// events that the vault page takes.
namespace pelmoran::prox {

inline constexpr std::size_t kRecentEventsCapacity = 100;

struct EventLogEntry {
  std::uint32_t id = 0;
  std::string text;
};

// The entry for an event name: the three known names have their own number and sentence, any
// other name is 1000 with the name after a fixed prefix. Names compare byte for byte.
EventLogEntry event_log_entry(std::string_view name);

// The journal fields of one entry, each "NAME=value".
std::vector<std::string> journal_fields(const EventLogEntry& entry);

// Writes one journal entry (SYSLOG_IDENTIFIER=Pelmoran, PELMORAN_EVENT_ID=<id>). Where no journal
// runs the entry is lost; nothing is reported.
void write_event_log(std::string_view name);

// Appends one event stamped `at_ms`, dropping the oldest when the ring is full.
void push_recent_event(ext_unlock::PhoneUnlockState& state, std::string_view kind,
                       std::int64_t at_ms);

class ProxEventSink final : public proximity::EventSink {
 public:
  using LogFunction = std::function<void(std::string_view)>;
  using WallClock = std::function<std::int64_t()>;

  ProxEventSink(std::shared_ptr<ext_unlock::PhoneUnlockState> state, LogFunction log,
                WallClock wall_clock)
      : state_(std::move(state)), log_(std::move(log)), wall_clock_(std::move(wall_clock)) {}

  void forward_prox_event(std::string_view kind) override { log_(kind); }
  // The time is read before the ring's mutex is taken.
  void push_prox_event(std::string_view kind) override {
    push_recent_event(*state_, kind, wall_clock_());
  }

 private:
  std::shared_ptr<ext_unlock::PhoneUnlockState> state_;
  LogFunction log_;
  WallClock wall_clock_;
};

}  // namespace pelmoran::prox
