/*
 * Drives IndicationPump with fixed time points, so a time-out is reached by passing t0 +
 * kIndicationTimeout to busy. drain acts as a sender that confirms at once. The tests cover
 * one-at-a-time sending, what a time-out drops and when it is told, the full-queue rule, a client
 * leaving, and which confirmations report a delivery.
 */
#include "proximity/indication_pump.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelmoran::ble {
namespace {

using Clock = IndicationPump::Clock;
using Bytes = std::vector<std::uint8_t>;

// Sends what the pump hands out, one at a time, and returns the bytes in the order they left.
std::vector<Bytes> drain(IndicationPump& pump, Clock::time_point now) {
  std::vector<Bytes> sent;
  std::optional<proximity::ClientId> timed_out;
  // busy is asked first so a confirmed one is completed before take_next; a pump still busy at
  // `now` ends the loop.
  while (!pump.busy(now, timed_out)) {
    auto next = pump.take_next();
    if (!next) break;
    sent.push_back(next->data);
    pump.sent(std::move(*next), now);
    pump.confirm();
  }
  return sent;
}

TEST(IndicationPump, OneInFlightAtATimeAndAnyConfirmationCompletesIt) {
  IndicationPump pump;
  const auto t0 = Clock::now();
  ASSERT_TRUE(pump.enqueue(1, {1}));
  ASSERT_TRUE(pump.enqueue(2, {2}));
  auto first = pump.take_next();
  ASSERT_TRUE(first.has_value());
  pump.sent(std::move(*first), t0);
  std::optional<proximity::ClientId> timed_out;
  // One millisecond short of the time-out it is still in flight, and take_next refuses the second.
  EXPECT_TRUE(pump.busy(t0 + kIndicationTimeout - std::chrono::milliseconds(1), timed_out));
  EXPECT_FALSE(pump.take_next().has_value());
  pump.confirm();
  EXPECT_FALSE(pump.busy(t0, timed_out));
  EXPECT_FALSE(timed_out.has_value());
  EXPECT_EQ(drain(pump, t0), (std::vector<Bytes>{{2}}));
  EXPECT_TRUE(pump.idle());
}

TEST(IndicationPump, ATimedOutIndicationCostsItsClientTheRestOfItsQueueOnly) {
  IndicationPump pump;
  const auto t0 = Clock::now();
  for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(pump.enqueue(i % 2 == 0 ? 1 : 2, {i}));
  auto first = pump.take_next();
  pump.sent(std::move(*first), t0);
  std::optional<proximity::ClientId> timed_out;
  // Client 1 holds {0} and {2}, client 2 {1} and {3}. At exactly the time-out {0} ends and {2}
  // goes with it; no client-1 chunk is left, so client 1 is told.
  EXPECT_FALSE(pump.busy(t0 + kIndicationTimeout, timed_out));
  EXPECT_EQ(timed_out, proximity::ClientId{1});
  EXPECT_EQ(drain(pump, t0), (std::vector<Bytes>{{1}, {3}}));
}

// A timed-out chunk takes the rest of its message along; a later message of the client is tried
// all the same, and only the failure of the client's latest message is told.
TEST(IndicationPump, ATimedOutMessageLeavesTheClientsLaterMessagesToBeTried) {
  IndicationPump pump;
  const auto t0 = Clock::now();
  for (const Bytes& chunk : {Bytes{0x00, 0xa1}, Bytes{0x00, 0xa2}, Bytes{0x01, 0xa3},
                             Bytes{0x00, 0xb1}, Bytes{0x01, 0xb2}}) {
    ASSERT_TRUE(pump.enqueue(1, chunk));
  }
  std::optional<proximity::ClientId> timed_out;
  // {00,a1} times out and takes a2 and a3, which is flagged last, with it; {00,b1} is still
  // queued, so no failure is told yet.
  pump.sent(*pump.take_next(), t0);
  EXPECT_FALSE(pump.busy(t0 + kIndicationTimeout, timed_out));
  EXPECT_FALSE(timed_out.has_value());
  auto next = pump.take_next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->data, (Bytes{0x00, 0xb1}));
  pump.sent(std::move(*next), t0);
  // b2 goes as the rest of b1's message, nothing of client 1 is left, so now it is told.
  EXPECT_FALSE(pump.busy(t0 + kIndicationTimeout, timed_out));
  EXPECT_EQ(timed_out, proximity::ClientId{1});
  EXPECT_TRUE(pump.idle());
}

TEST(IndicationPump, AFullQueueDropsTheNewcomerWithItsClientsQueueAndTheOneInFlightDoesNotCount) {
  IndicationPump pump;
  const auto t0 = Clock::now();
  ASSERT_TRUE(pump.enqueue(1, {0xff}));
  pump.sent(*pump.take_next(), t0);
  for (std::size_t i = 0; i < kMaxQueuedIndications; ++i) {
    ASSERT_TRUE(pump.enqueue(i % 2 == 0 ? 1 : 2, {static_cast<std::uint8_t>(i)}));
  }
  // The 65th is refused and takes client 1's 32 even-numbered entries along, leaving client 2's
  // odd ones.
  EXPECT_FALSE(pump.enqueue(1, {0xee}));
  pump.confirm();
  const auto left = drain(pump, t0);
  ASSERT_EQ(left.size(), kMaxQueuedIndications / 2);
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i], Bytes{static_cast<std::uint8_t>(2 * i + 1)});
  }
}

TEST(IndicationPump, AClientThatGoesTakesItsQueueAndItsIndicationInFlightWithoutAFailure) {
  IndicationPump pump;
  const auto t0 = Clock::now();
  ASSERT_TRUE(pump.enqueue(1, {1}));
  ASSERT_TRUE(pump.enqueue(2, {2}));
  ASSERT_TRUE(pump.enqueue(1, {3}));
  pump.sent(*pump.take_next(), t0);
  // Both client 1's queued {3} and its in-flight {1} go, so the later busy has no time-out to
  // report.
  pump.drop_client(1);
  std::optional<proximity::ClientId> timed_out;
  EXPECT_FALSE(pump.busy(t0 + kIndicationTimeout, timed_out));
  EXPECT_FALSE(timed_out.has_value());
  EXPECT_EQ(drain(pump, t0), (std::vector<Bytes>{{2}}));
}

// A message is known to have reached a subscriber once the confirmation of its last chunk (flag
// 0x01) completes it; a chunk that is not the last, one that timed out and one given up with its
// client are not.
TEST(IndicationPump, OnlyAConfirmedLastChunkIsReportedDeliveredWithItsBytes) {
  IndicationPump pump;
  const auto t0 = Clock::now();
  for (const Bytes& chunk : {Bytes{0x00, 0xa1}, Bytes{0x01, 0xa2}, Bytes{0x01, 0xa3}}) {
    ASSERT_TRUE(pump.enqueue(1, chunk));
  }
  ASSERT_TRUE(pump.enqueue(2, {0x01, 0xb1}));
  std::optional<proximity::ClientId> timed_out;
  std::vector<std::optional<IndicationPump::Indication>> delivered;
  // Rounds 0 and 1 send and confirm {00,a1} and {01,a2}; round 2 sends {01,a3} and lets it time
  // out.
  for (int i = 0; i < 3; ++i) {
    pump.sent(*pump.take_next(), t0);
    if (i < 2) {
      pump.confirm();
      EXPECT_FALSE(pump.busy(t0, timed_out));
    } else {
      EXPECT_FALSE(pump.busy(t0 + kIndicationTimeout, timed_out));
      EXPECT_EQ(timed_out, proximity::ClientId{1});
    }
    delivered.push_back(pump.take_delivered());
  }
  EXPECT_FALSE(delivered[0].has_value());
  ASSERT_TRUE(delivered[1].has_value());
  EXPECT_EQ(delivered[1]->client, proximity::ClientId{1});
  EXPECT_EQ(delivered[1]->data, (Bytes{0x01, 0xa2}));
  EXPECT_FALSE(delivered[2].has_value());
  pump.sent(*pump.take_next(), t0);
  // Dropping the client clears the in-flight entry, so the confirm that follows completes nothing
  // and nothing is delivered.
  pump.drop_client(2);
  pump.confirm();
  EXPECT_FALSE(pump.busy(t0, timed_out));
  EXPECT_FALSE(pump.take_delivered().has_value());
}

}  // namespace
}  // namespace pelmoran::ble
