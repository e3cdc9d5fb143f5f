// The phone link's hot paths: the PC's side of a session handshake, sealing and opening a probe
// reply (23-byte plaintext), and one step of the proximity detector.
#include <benchmark/benchmark.h>

#include "crypto/primitives.hpp"
#include "proximity/channel.hpp"
#include "proximity/detector.hpp"
#include "proximity/handshake.hpp"
#include "proximity/labels.hpp"

namespace {

using namespace pelmoran;
using namespace pelmoran::proximity;

// The phone's answer to a hello, computed once outside the timed loop.
struct PhoneSide {
  std::array<std::uint8_t, 32> s_pc{}, phone_secret{}, phone_eph{};
  std::array<std::uint8_t, 16> pairing_id{};
  Key32 phone_pub{};
  secret::SecretBytes to_pc, to_phone;

  PhoneSide() {
    s_pc.fill(1);
    phone_secret.fill(2);
    phone_eph.fill(3);
    phone_pub = x25519_public(phone_secret);
  }

  std::vector<std::uint8_t> answer(const HandshakeState& st) {
    const auto hello = build_pc_session_hello(st);
    const std::span<const std::uint8_t> pc_eph = std::span(hello).subspan(18, 32);
    const Key32 pc_static = x25519_public(s_pc);
    const Key32 eph_pub = x25519_public(phone_eph);
    const std::array<std::uint8_t, 16> nonce{};
    std::vector<std::uint8_t> t;
    for (const std::span<const std::uint8_t> part :
         {crypto::as_bytes(labels::kSessionTranscript), std::span<const std::uint8_t>(pairing_id),
          std::span<const std::uint8_t>(pc_static), std::span<const std::uint8_t>(phone_pub),
          pc_eph, std::span<const std::uint8_t>(hello).subspan(50, 16),
          std::span<const std::uint8_t>(eph_pub), std::span<const std::uint8_t>(nonce)}) {
      t.insert(t.end(), part.begin(), part.end());
    }
    secret::SecretBytes ikm;
    ikm.append(crypto::x25519_shared_secret(phone_eph, pc_eph)->span());
    ikm.append(crypto::x25519_shared_secret(phone_secret, pc_eph)->span());
    ikm.append(crypto::x25519_shared_secret(phone_eph, pc_static)->span());
    auto okm = crypto::hkdf_sha256(ikm.span(), crypto::sha256({t}),
                                   crypto::as_bytes(labels::kSessionKeys), 64);
    to_pc = secret::SecretBytes(okm->span().first(32));
    to_phone = secret::SecretBytes(okm->span().subspan(32));
    const auto confirmation =
        crypto::hmac_sha256(to_pc.span(), {crypto::as_bytes(labels::kPhoneConfirm), t});
    std::vector<std::uint8_t> frame(kPhoneSessionHelloSize);
    frame[0] = kPhoneSessionHelloType;
    std::copy(eph_pub.begin(), eph_pub.end(), frame.begin() + 1);
    std::copy(nonce.begin(), nonce.end(), frame.begin() + 33);
    std::copy(confirmation.begin(), confirmation.end(), frame.begin() + 49);
    return frame;
  }
};

// Hands out the same bytes every time, so that one precomputed phone answer fits every run.
class FixedRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0x5a); }
};

void BM_SessionHandshakePc(benchmark::State& state) {
  PhoneSide phone;
  FixedRandom random;
  const auto hello =
      phone.answer(new_handshake_state(phone.s_pc, phone.phone_pub, phone.pairing_id, random));
  for (auto _ : state) {
    auto st = new_handshake_state(phone.s_pc, phone.phone_pub, phone.pairing_id, random);
    auto pc_hello = build_pc_session_hello(st);
    benchmark::DoNotOptimize(pc_hello);
    auto done = accept_session_hello(std::move(st), hello);
    if (!done) state.SkipWithError("handshake refused");
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_SessionHandshakePc)->Unit(benchmark::kMicrosecond);

SessionKeys established(PhoneSide& phone) {
  FixedRandom random;
  const auto hello =
      phone.answer(new_handshake_state(phone.s_pc, phone.phone_pub, phone.pairing_id, random));
  auto st = new_handshake_state(phone.s_pc, phone.phone_pub, phone.pairing_id, random);
  return std::move(accept_session_hello(std::move(st), hello)->keys);
}

void BM_SealProbeReply(benchmark::State& state) {
  PhoneSide phone;
  SessionKeys keys = established(phone);
  const SessionMessage reply = ProbeReply{1, {}, -60, 0x44};
  for (auto _ : state) {
    auto frame = seal_session_message(keys, reply);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_SealProbeReply);

void BM_OpenProbeReply(benchmark::State& state) {
  PhoneSide phone;
  SessionKeys keys = established(phone);
  const std::array<std::uint8_t, 23> plain = {0x02, 0, 0, 0, 1};
  const auto transcript = keys.transcript();
  std::uint64_t counter = 0;
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    state.PauseTiming();
    std::array<std::uint8_t, 24> nonce{};
    for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    auto sealed = crypto::xchacha20poly1305_seal(phone.to_pc.span(), nonce, transcript, plain);
    frame.assign(nonce.begin() + 16, nonce.end());
    frame.insert(frame.end(), sealed->begin(), sealed->end());
    ++counter;
    state.ResumeTiming();
    auto message = open_session_frame(keys, frame);
    if (!message) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_OpenProbeReply);

void BM_DetectorStep(benchmark::State& state) {
  Detector detector;
  detector.configure(30'000, 20, -60);
  detector.set_detector_enabled(true, true);
  std::int64_t now = 0;
  const std::int8_t rssi[] = {-58, -63, -61, -70, -59, -66, -62};
  std::size_t i = 0;
  for (auto _ : state) {
    now += 1'000;
    const bool contact = (i & 1) != 0;
    auto actions = detector.on_rssi_reading(now, 150, rssi[i++ % 7], contact, 5);
    benchmark::DoNotOptimize(actions);
  }
}
BENCHMARK(BM_DetectorStep);

}  // namespace
