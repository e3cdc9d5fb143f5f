// The phone link's hot paths: the PC's side of a session handshake, sealing and opening a probe
// reply (23-byte plaintext), and one step of the proximity detector.
#include <benchmark/benchmark.h>

#include "phone/simulated_phone.hpp"
#include "proximity/channel.hpp"
#include "proximity/detector.hpp"
#include "proximity/handshake.hpp"

namespace {

using namespace pelmoran;
using namespace pelmoran::proximity;

// Hands out the same bytes every time, so that one phone answer fits every run.
class FixedRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0x5a); }
};

struct Paired {
  std::array<std::uint8_t, 32> s_pc{};
  std::array<std::uint8_t, 16> pairing_id{};
  FixedRandom random;
  SystemRandom phone_random;
  testing::SimulatedPhone phone{phone_random, "Phone"};
  std::vector<std::uint8_t> phone_hello;

  Paired() {
    s_pc.fill(1);
    phone.adopt_pairing(pairing_id, x25519_public(s_pc), std::array<std::uint8_t, 32>{});
    phone_hello = *phone.answer_session_hello(build_pc_session_hello(state()));
  }
  HandshakeState state() {
    return new_handshake_state(s_pc, phone.static_public(), pairing_id, random);
  }
  SessionKeys established() { return std::move(accept_session_hello(state(), phone_hello)->keys); }
};

void BM_SessionHandshakePc(benchmark::State& state) {
  Paired p;
  for (auto _ : state) {
    auto st = p.state();
    auto pc_hello = build_pc_session_hello(st);
    benchmark::DoNotOptimize(pc_hello);
    auto done = accept_session_hello(std::move(st), p.phone_hello);
    if (!done) state.SkipWithError("handshake refused");
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_SessionHandshakePc)->Unit(benchmark::kMicrosecond);

void BM_SealProbeReply(benchmark::State& state) {
  Paired p;
  SessionKeys keys = p.established();
  const SessionMessage reply = ProbeReply{1, {}, -60, 0x44};
  for (auto _ : state) {
    auto frame = seal_session_message(keys, reply);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_SealProbeReply);

// Frames are sealed by the phone ahead of each timed open, in batches, so that the pauses of the
// timer stay out of the figure as far as the library allows.
void BM_OpenProbeReply(benchmark::State& state) {
  Paired p;
  SessionKeys keys = p.established();
  const std::array<std::uint8_t, 23> plain = {0x02, 0, 0, 0, 1};
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == frames.size()) {
      state.PauseTiming();
      frames.clear();
      for (int i = 0; i < 4096; ++i) frames.push_back(p.phone.seal_raw(plain));
      next = 0;
      state.ResumeTiming();
    }
    auto message = open_session_frame(keys, frames[next++]);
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
