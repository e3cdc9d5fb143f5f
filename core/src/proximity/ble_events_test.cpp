#include "proximity/ble_events.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "fakes/prox_core_fixture.hpp"
#include "proximity/ble_dispatch.hpp"

namespace pelmoran::proximity {
namespace {

TEST(AdvertisementStatus, EachValueHasItsName) {
  const std::pair<std::int32_t, std::string_view> cases[] = {
      {0, "created"},
      {1, "stopped"},
      {2, "started"},
      {3, "aborted"},
      {4, "started_without_all_data"},
      {5, "other"},
      {7, "other"},
      {-1, "other"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(advertisement_status_name(value), name);
}

// The same code with two and four rounds is the SipHash-2-4 of libsodium, for every tail length.
TEST(ClientId, SipHashMatchesAnIndependentImplementation) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const ClientIdKeys keys{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 20; ++n) {
    std::array<std::uint8_t, 8> expected{};
    crypto_shorthash_siphash24(expected.data(), data.data(), data.size(), key.data());
    std::uint64_t want = 0;
    for (int i = 0; i < 8; ++i) want |= std::uint64_t{expected[i]} << (8 * i);
    EXPECT_EQ(siphash(keys, data, 2, 4), want) << n;
    data.push_back(static_cast<std::uint8_t>(n));
  }
}

TEST(ClientId, StableUnderOneKeySetDifferentUnderAnother) {
  const ClientIdKeys a{1, 2}, b{3, 4};
  const std::string phone = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
  EXPECT_EQ(hash_device_id(a, phone), hash_device_id(a, phone));
  EXPECT_NE(hash_device_id(a, phone), hash_device_id(b, phone));
  EXPECT_NE(hash_device_id(a, phone), hash_device_id(a, "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_F0"));
  // The trailing 0xFF is part of the input.
  std::vector<std::uint8_t> bytes(phone.begin(), phone.end());
  EXPECT_NE(hash_device_id(a, phone), siphash(a, bytes, 1, 3));
  bytes.push_back(0xff);
  EXPECT_EQ(hash_device_id(a, phone), siphash(a, bytes, 1, 3));
}

// An indication that failed for a client the PC is not talking to changes nothing; for the current
// one it ends the exchange and, with another phone waiting, turns to that one.
TEST(BleDispatch, AFailedIndicationCountsOnlyForTheCurrentClient) {
  testing::ProxCore c;
  c.allow();
  handle_ble_event(c.s, ClientSubscribed{1, 185});
  handle_ble_event(c.s, ClientSubscribed{2, 185});
  ASSERT_EQ(c.s.current_client, std::optional<ClientId>(1));
  ASSERT_TRUE(is_handshaking(c.s));
  c.f.ble->take();

  handle_ble_event(c.s, IndicationFailed{2});
  handle_ble_event(c.s, AdvertisingStatus{"aborted"});
  EXPECT_EQ(c.s.current_client, std::optional<ClientId>(1));
  EXPECT_TRUE(is_handshaking(c.s));
  EXPECT_TRUE(c.f.ble->take().empty());

  handle_ble_event(c.s, IndicationFailed{1});
  EXPECT_EQ(c.s.current_client, std::optional<ClientId>(2));
  const auto sent = c.f.ble->take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().first, 2u);  // the new hello goes to the phone that waited
}

}  // namespace
}  // namespace pelmoran::proximity
