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
  while (!pump.busy(now, timed_out)) {
    auto next = pump.take_next();
    if (!next) break;
    sent.push_back(next->data);
    pump.sent(next->client, now);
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
  pump.sent(first->client, t0);
  std::optional<proximity::ClientId> timed_out;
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
  pump.sent(first->client, t0);
  std::optional<proximity::ClientId> timed_out;
  EXPECT_FALSE(pump.busy(t0 + kIndicationTimeout, timed_out));
  EXPECT_EQ(timed_out, proximity::ClientId{1});
  EXPECT_EQ(drain(pump, t0), (std::vector<Bytes>{{1}, {3}}));
}

TEST(IndicationPump, AFullQueueDropsTheNewcomerWithItsClientsQueueAndTheOneInFlightDoesNotCount) {
  IndicationPump pump;
  const auto t0 = Clock::now();
  ASSERT_TRUE(pump.enqueue(1, {0xff}));
  pump.sent(pump.take_next()->client, t0);
  for (std::size_t i = 0; i < kMaxQueuedIndications; ++i) {
    ASSERT_TRUE(pump.enqueue(i % 2 == 0 ? 1 : 2, {static_cast<std::uint8_t>(i)}));
  }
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
  pump.sent(pump.take_next()->client, t0);
  pump.drop_client(1);
  std::optional<proximity::ClientId> timed_out;
  EXPECT_FALSE(pump.busy(t0 + kIndicationTimeout, timed_out));
  EXPECT_FALSE(timed_out.has_value());
  EXPECT_EQ(drain(pump, t0), (std::vector<Bytes>{{2}}));
}

}  // namespace
}  // namespace pelmoran::ble
