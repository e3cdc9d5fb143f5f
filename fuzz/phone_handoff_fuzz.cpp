// The phone's first pairing frame and its sealed payload, as the PC decodes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/sealed_payload.hpp"
#include "proximity/pairing.hpp"

namespace {

// Hands out bytes 1, 2, 3 and on, wrapping after 255, so every run draws the same values.
class CountingRandom final : public pelmoran::Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmoran::proximity;
  const std::span<const std::uint8_t> input(data, size);
  CountingRandom random;
  auto attempt = new_pairing_attempt("PC", {}, 0, random);
  auto reply = accept_phone_handoff(attempt, input, 1);
  if (reply) {
    // An accepted frame must be exactly the handoff size, give a seven-character code and leave a
    // handoff whose transcript has the full size.
    if (size != kHandoffFrameSize || reply->code.size() != 7 || !attempt.handoff ||
        attempt.handoff->transcript.size() != kHandoffTranscriptSize) {
      std::abort();
    }
    auto opened = pelmoran::crypto::open_v1(
        std::span<const std::uint8_t, 32>(attempt.handoff->pair_key.data(), 32),
        pelmoran::crypto::as_bytes(attempt.handoff->transcript), input);
    if (opened) std::abort();
  }
  // Accepted or not, the attempt must count as used and hold no PC secret.
  if (!attempt.used || attempt.pc_secret) std::abort();

  const std::array<std::uint8_t, 32> key{};
  if (auto plain = pelmoran::crypto::open_v1(key, {}, input)) {
    (void)decode_phone_pairing_plaintext(plain->span());
  }
  if (auto phone = decode_phone_pairing_plaintext(input)) {
    // A decoded plaintext names the phone with all but 33 of its bytes: a 40-byte input must give
    // a 7-byte name.
    if (size < kMinPhonePairingPlaintext || phone->phone_name.size() != size - 33) std::abort();
  }
  return 0;
}
