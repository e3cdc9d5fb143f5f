#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/primitives.hpp"
#include "proximity/labels.hpp"
#include "proximity/link.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::proximity {

using PairingId = std::array<std::uint8_t, 16>;
using VaultCheck = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kFarMarginDefaultDb = 25;

// The paired phone as "phone-nearby.bin" keeps it. Move-only: `s_pc` and `v_pc` are wiped when
// the record is released.
struct PcPairingRecord {
  PairingId pairing_id{};
  secret::SecretBytes s_pc;  // 32 bytes: the PC's static X25519 secret for this pairing
  secret::SecretBytes v_pc;  // 32 bytes: the PC's share of the vault key
  Key32 phone_pub{};
  std::string phone_name;
  std::optional<std::int8_t> baseline_dbm;
  std::uint8_t far_margin_db = kFarMarginDefaultDb;
  // Lets the PC recognise a wrong share from the phone before it hands a vault key on: see
  // `vault_key_check`. Stored as the extra key "vault_check" (base64url, 43 characters) after
  // "far_margin_db"; readers that do not know the key skip it, and records written before it
  // existed have none, which leaves their grants unchecked as before.
  std::optional<VaultCheck> vault_check;

  [[nodiscard]] PcPairingRecord clone() const {
    return PcPairingRecord{pairing_id, s_pc.clone(), v_pc.clone(),  phone_pub,
                           phone_name, baseline_dbm, far_margin_db, vault_check};
  }
};

// A one-way check value of the vault key that a pairing derives: HMAC-SHA256 keyed with the
// vault key over the check label. It reveals nothing of the key, yet a share that yields another
// key yields another check.
inline VaultCheck vault_key_check(std::span<const std::uint8_t, 32> vault_key) {
  const auto label = std::span(reinterpret_cast<const std::uint8_t*>(labels::kVaultCheck.data()),
                               labels::kVaultCheck.size());
  return crypto::hmac_sha256(vault_key, {label});
}

}  // namespace pelmoran::proximity
