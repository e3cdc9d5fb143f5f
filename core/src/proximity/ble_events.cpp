/*
 * Names the platform's advertisement status values and derives client ids with SipHash over device
 * ids. siphash feeds whole 8-byte little-endian words through SipState::compress, then one last
 * word holding the tail bytes and the length, then runs the finalization rounds. hash_device_id
 * fixes the round counts at 1 and 3.
 */
#include "proximity/ble_events.hpp"

#include <bit>
#include <cstring>

namespace pelmoran::proximity {

std::string_view advertisement_status_name(std::int32_t status) {
  switch (status) {
    case kAdvertisementCreated:
      return "created";
    case kAdvertisementStopped:
      return "stopped";
    case kAdvertisementStarted:
      return "started";
    case kAdvertisementAborted:
      return "aborted";
    case kAdvertisementStartedWithoutAllData:
      return "started_without_all_data";
    default:
      return "other";
  }
}

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m, int c) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  // Reads n bytes, at most 8, as a little-endian word; for n below 8 the high bytes stay zero.
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash(const ClientIdKeys& keys, std::span<const std::uint8_t> data, int c, int d) {
  SipState s{keys[0] ^ 0x736f6d6570736575ULL, keys[1] ^ 0x646f72616e646f6dULL,
             keys[0] ^ 0x6c7967656e657261ULL, keys[1] ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i, 8), c);
  // The tail word holds the 0 to 7 leftover bytes low and the length mod 256 in the top byte. For
  // example, 11 bytes give one full word, then a word of the last 3 bytes with 11 shifted into
  // bits 56 to 63; empty data gives just a word of 0.
  const std::uint64_t last = load_le64(data.data() + whole, data.size() - whole) |
                             (static_cast<std::uint64_t>(data.size() & 0xff) << 56);
  s.compress(last, c);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

ClientId hash_device_id(const ClientIdKeys& keys, std::string_view device_id) {
  std::vector<std::uint8_t> bytes(device_id.begin(), device_id.end());
  bytes.push_back(0xff);
  return siphash(keys, bytes, 1, 3);
}

}  // namespace pelmoran::proximity
