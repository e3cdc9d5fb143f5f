#pragma once

#include <optional>
#include <span>
#include <vector>

#include "crypto/sealed_payload.hpp"
#include "proximity/state.hpp"
#include "random/random.hpp"

// The confirm op's work for tests, done with the protocol's own pieces: the pending attempt's
// phone payload opened, a new pairing record made for it, and the PC's sealed answer.
namespace pelmoran::testing {

struct ConfirmedPairing {
  proximity::PcPairingRecord record;
  secret::SecretBytes vault_key;
  std::vector<std::uint8_t> answer;  // the PC's sealed payload for the phone
};

// None when the phone's payload does not open or decode.
inline std::optional<ConfirmedPairing> confirm_pending_pairing(
    const proximity::PendingPairing& pending, Random& random) {
  using namespace proximity;
  const auto s32 = [](const secret::SecretBytes& b) {
    return std::span<const std::uint8_t, 32>(b.data(), 32);
  };
  const auto& handoff = *pending.attempt.handoff;
  auto plain = crypto::open_v1(s32(handoff.pair_key), crypto::as_bytes(handoff.transcript),
                               *pending.phone_payload);
  if (!plain) return std::nullopt;
  auto phone_plain = decode_phone_pairing_plaintext(plain->span());
  if (!phone_plain) return std::nullopt;
  ConfirmedPairing c;
  c.record.s_pc = secret::SecretBytes(32);
  random.fill(c.record.s_pc.span());
  random.fill(c.record.pairing_id);
  c.record.v_pc = secret::SecretBytes(32);
  random.fill(c.record.v_pc.span());
  secret::SecretBytes share(32);
  random.fill(share.span());
  c.record.phone_pub = phone_plain->phone_pub;
  c.record.phone_name = phone_plain->phone_name;
  c.vault_key = derive_prox_vault_key(s32(c.record.v_pc), s32(share), c.record.pairing_id);
  c.record.vault_check = vault_key_check(s32(c.vault_key));
  c.answer = crypto::seal_v1(s32(handoff.pair_key), crypto::as_bytes(handoff.transcript),
                             encode_pc_pairing_plaintext(
                                 c.record.pairing_id, x25519_public(s32(c.record.s_pc)), s32(share))
                                 .span(),
                             random);
  return c;
}

}  // namespace pelmoran::testing
