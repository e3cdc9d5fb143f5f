// The phone's session hello and session frames, as the PC decodes them. Frames are sealed under a
// real session's phone-side key so that the message decoder behind the tag is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "crypto/primitives.hpp"
#include "proximity/channel.hpp"
#include "proximity/handshake.hpp"
#include "proximity/labels.hpp"

namespace {

using namespace pelmoran;
using namespace pelmoran::proximity;

class CountingRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 1;
};

struct Fixture {
  std::array<std::uint8_t, 32> s_pc{};
  std::array<std::uint8_t, 32> phone_secret{};
  std::array<std::uint8_t, 32> phone_eph{};
  std::array<std::uint8_t, 16> pairing_id{};
  Key32 phone_pub{};
  Fixture() {
    s_pc.fill(0x11);
    phone_secret.fill(0x22);
    phone_eph.fill(0x33);
    phone_pub = x25519_public(phone_secret);
  }

  HandshakeState state() {
    CountingRandom random;
    return new_handshake_state(s_pc, phone_pub, pairing_id, random);
  }

  // The phone's side of the handshake, enough to get a session and its key toward the PC.
  std::vector<std::uint8_t> phone_hello(const HandshakeState& st, secret::SecretBytes& to_pc) {
    const auto hello = build_pc_session_hello(st);
    const Key32 pc_static = x25519_public(s_pc);
    const Key32 eph_pub = x25519_public(phone_eph);
    const std::array<std::uint8_t, 16> nonce{};
    std::vector<std::uint8_t> transcript;
    for (const std::span<const std::uint8_t> part :
         {crypto::as_bytes(labels::kSessionTranscript), std::span<const std::uint8_t>(pairing_id),
          std::span<const std::uint8_t>(pc_static), std::span<const std::uint8_t>(phone_pub),
          std::span<const std::uint8_t>(hello).subspan(18, 32),
          std::span<const std::uint8_t>(hello).subspan(50, 16),
          std::span<const std::uint8_t>(eph_pub), std::span<const std::uint8_t>(nonce)}) {
      transcript.insert(transcript.end(), part.begin(), part.end());
    }
    secret::SecretBytes ikm;
    ikm.append(crypto::x25519_shared_secret(phone_eph, hello_key(hello))->span());
    ikm.append(crypto::x25519_shared_secret(phone_secret, hello_key(hello))->span());
    ikm.append(crypto::x25519_shared_secret(phone_eph, pc_static)->span());
    auto okm = crypto::hkdf_sha256(ikm.span(), crypto::sha256({transcript}),
                                   crypto::as_bytes(labels::kSessionKeys), 64);
    to_pc = secret::SecretBytes(okm->span().first(32));
    const auto confirmation =
        crypto::hmac_sha256(to_pc.span(), {crypto::as_bytes(labels::kPhoneConfirm), transcript});
    std::vector<std::uint8_t> frame{kPhoneSessionHelloType};
    frame.insert(frame.end(), eph_pub.begin(), eph_pub.end());
    frame.insert(frame.end(), nonce.begin(), nonce.end());
    frame.insert(frame.end(), confirmation.begin(), confirmation.end());
    return frame;
  }

  static std::span<const std::uint8_t> hello_key(const std::array<std::uint8_t, 66>& hello) {
    return std::span<const std::uint8_t>(hello).subspan(18, 32);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  // The PC's ephemeral key comes from a counting source, so the phone's answer is the same for
  // every run and is made once.
  static secret::SecretBytes to_pc;
  static const std::vector<std::uint8_t> hello = [] {
    auto st = fixture.state();
    return fixture.phone_hello(st, to_pc);
  }();
  const std::span<const std::uint8_t> input(data, size);

  // Raw bytes as the phone's hello: never accepted without the session keys.
  if (size == kPhoneSessionHelloSize && accept_session_hello(fixture.state(), input)) std::abort();

  auto done = accept_session_hello(fixture.state(), hello);
  if (!done) std::abort();
  SessionKeys& keys = done->keys;

  // The bytes as the plaintext of a well-sealed frame, so that the message decoder is reached.
  std::array<std::uint8_t, 24> nonce{};
  auto sealed = crypto::xchacha20poly1305_seal(to_pc.span(), nonce, keys.transcript(), input);
  std::vector<std::uint8_t> frame(8, 0);
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  auto message = open_session_frame(keys, frame);
  auto decoded = decode_session_message(input);
  if (message.has_value() != decoded.has_value()) std::abort();
  if (keys.recv_counter() != 1 || keys.closed() == message.has_value()) std::abort();
  if (decoded) {
    const auto again = encode_session_message(*decoded);
    if (again.size() != size || !std::equal(input.begin(), input.end(), again.span().begin())) {
      std::abort();
    }
  }
  // And the raw bytes as the next frame: never accepted, and the session is closed afterwards.
  if (open_session_frame(keys, input)) std::abort();
  if (!keys.closed()) std::abort();
  return 0;
}
