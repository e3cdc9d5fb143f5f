/*
 * Implements the pump's queue: enqueue appends to one deque shared by all clients, take_next hands
 * out the oldest only while nothing is in flight, and sent records it with its start time. busy,
 * given the caller's time, retires it once confirmed or once kIndicationTimeout has passed. A
 * confirmed chunk whose first byte is proximity::kChunkLast is kept for take_delivered. The
 * expected cycle is busy, then take_next, then sent, with confirm arriving between cycles.
 */
#include "proximity/indication_pump.hpp"

#include "proximity/link.hpp"

#include <algorithm>
#include <utility>

namespace pelmoran::ble {

bool IndicationPump::enqueue(proximity::ClientId client, std::vector<std::uint8_t> data) {
  // Checked before the push, so the queue never holds more than kMaxQueuedIndications.
  if (queue_.size() >= kMaxQueuedIndications) {
    purge(client);
    return false;
  }
  queue_.push_back({client, std::move(data)});
  return true;
}

void IndicationPump::confirm() {
  if (in_flight_) in_flight_->confirmed = true;
}

bool IndicationPump::busy(Clock::time_point now, std::optional<proximity::ClientId>& timed_out) {
  timed_out.reset();
  if (!in_flight_) return false;
  if (in_flight_->confirmed) {
    if (!in_flight_->last_chunk.empty()) {
      delivered_ = Indication{in_flight_->client, std::move(in_flight_->last_chunk)};
    }
    in_flight_.reset();
    return false;
  }
  if (now - in_flight_->started < kIndicationTimeout) return true;
  const proximity::ClientId client = in_flight_->client;
  bool rest_of_message = !in_flight_->ends_message;
  in_flight_.reset();
  // Drops the client's queued chunks up to and including the next one flagged last; if the
  // timed-out chunk itself ended its message, rest_of_message starts false and nothing is dropped.
  std::erase_if(queue_, [&](const Indication& q) {
    if (q.client != client || !rest_of_message) return false;
    rest_of_message = q.data.empty() || q.data[0] != proximity::kChunkLast;
    return true;
  });
  if (std::ranges::none_of(queue_, [&](const Indication& q) { return q.client == client; })) {
    timed_out = client;
  }
  return false;
}

std::optional<IndicationPump::Indication> IndicationPump::take_next() {
  if (in_flight_ || queue_.empty()) return std::nullopt;
  Indication next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

void IndicationPump::sent(Indication indication, Clock::time_point now) {
  const bool ends_message =
      !indication.data.empty() && indication.data[0] == proximity::kChunkLast;
  in_flight_ = InFlight{indication.client, now, false,
                        ends_message ? std::move(indication.data) : std::vector<std::uint8_t>{},
                        ends_message};
}

void IndicationPump::drop_client(proximity::ClientId client) {
  purge(client);
  if (in_flight_ && in_flight_->client == client) in_flight_.reset();
}

void IndicationPump::purge(proximity::ClientId client) {
  std::erase_if(queue_, [&](const Indication& q) { return q.client == client; });
}

void IndicationPump::clear() {
  queue_.clear();
  in_flight_.reset();
}

}  // namespace pelmoran::ble
