#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "proximity/hooks.hpp"

// The Bluetooth LE worker's indications: one queue for all clients, at most one in flight, each
// completed by a confirmation or failed after a time-out. No D-Bus and no clock of its own.
namespace pelmoran::ble {

inline constexpr std::size_t kMaxQueuedIndications = 64;
inline constexpr std::chrono::milliseconds kIndicationTimeout{5'000};

class IndicationPump {
 public:
  using Clock = std::chrono::steady_clock;
  struct Indication {
    proximity::ClientId client = 0;
    std::vector<std::uint8_t> data;
  };

  // Queues an indication behind the others. A full queue (the one in flight not counted) takes
  // it, with every indication of its client still queued: false, for the caller to report.
  bool enqueue(proximity::ClientId client, std::vector<std::uint8_t> data);

  // Any confirmation completes the one in flight: BlueZ names neither device nor value.
  void confirm();

  // Whether one is in flight at `now` after completing a confirmed one. One unconfirmed for
  // `kIndicationTimeout` ends too, with the rest of its message (up to the chunk flagged last);
  // its client is `timed_out` when nothing more of it is queued: a failure is told only of the
  // client's latest message, so that a later one is tried rather than given up untried.
  bool busy(Clock::time_point now, std::optional<proximity::ClientId>& timed_out);
  // The last chunk of a message that a confirmation completed since this was last asked.
  std::optional<Indication> take_delivered() { return std::exchange(delivered_, std::nullopt); }

  // The oldest queued indication, when none is in flight.
  std::optional<Indication> take_next();
  // The taken indication left at `now` and waits for its confirmation.
  void sent(Indication indication, Clock::time_point now);

  bool idle() const { return !in_flight_ && queue_.empty(); }
  bool in_flight() const { return in_flight_.has_value(); }
  // When the one in flight times out; none when none is.
  std::optional<Clock::time_point> deadline() const {
    if (!in_flight_) return std::nullopt;
    return in_flight_->started + kIndicationTimeout;
  }

  // Every queued indication of the client is dropped, and one in flight is given up.
  void drop_client(proximity::ClientId client);
  // Only the client's queued ones are dropped.
  void purge(proximity::ClientId client);
  void clear();

 private:
  struct InFlight {
    proximity::ClientId client = 0;
    Clock::time_point started;
    bool confirmed = false;
    std::vector<std::uint8_t> last_chunk;  // its bytes when it ends a message
    bool ends_message = false;
  };
  std::deque<Indication> queue_;
  std::optional<InFlight> in_flight_;
  std::optional<Indication> delivered_;
};

}  // namespace pelmoran::ble
