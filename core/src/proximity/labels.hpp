#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// The fixed labels of the phone link. The phone app uses the very same bytes
// (docs/phone-protocol.md lists them); changing one breaks every pairing made under the old value.
namespace pelmoran::proximity::labels {

inline constexpr std::string_view kCommitment = "pelmoran/v1/handoff-commit|";
inline constexpr std::string_view kHandoffTranscript = "pelmoran/v1/handoff/";
inline constexpr std::string_view kPurposeWord = "phone-pair";
inline constexpr std::string_view kTransportWord = "ble";
inline constexpr std::string_view kHandoffCode = "pelmoran/v1/handoff-code";
inline constexpr std::string_view kPairKey = "pelmoran/v1/pair-key";
inline constexpr std::string_view kSessionTranscript = "pelmoran/v1/session-hello";
inline constexpr std::string_view kSessionKeys = "pelmoran/v1/session-keys-kdf";
inline constexpr std::string_view kPhoneConfirm = "phone-confirm";
inline constexpr std::string_view kPcConfirm = "pc-confirm";
inline constexpr std::string_view kVaultKey = "pelmoran/v1/prox-vault";
// The PC's own: the check value of a pairing's vault key, and the advertising hint's MAC.
inline constexpr std::string_view kVaultCheck = "pelmoran/v1/vault-key-check";
inline constexpr std::string_view kAdvertisingHint = "hint";

inline constexpr std::array kAll = {
    kCommitment, kHandoffTranscript, kPurposeWord,    kTransportWord, kHandoffCode,
    kPairKey,    kSessionTranscript, kSessionKeys,    kPhoneConfirm,  kPcConfirm,
    kVaultKey,   kVaultCheck,        kAdvertisingHint};

// The phone computes with these lengths; a value of another length would never match.
static_assert(kCommitment.size() == 27);
static_assert(kHandoffTranscript.size() == 20);
static_assert(kPurposeWord.size() == 10);
static_assert(kTransportWord.size() == 3);
static_assert(kHandoffCode.size() == 24);
static_assert(kPairKey.size() == 20);
static_assert(kSessionTranscript.size() == 25);
static_assert(kSessionKeys.size() == 28);
static_assert(kPhoneConfirm.size() == 13);
static_assert(kPcConfirm.size() == 10);
static_assert(kVaultKey.size() == 22);
static_assert(kVaultCheck.size() == 27);
static_assert(kAdvertisingHint.size() == 4);

constexpr bool all_printable_and_distinct() {
  for (std::size_t i = 0; i < kAll.size(); ++i) {
    for (const char c : kAll[i]) {
      if (c < 0x20 || c > 0x7e) return false;
    }
    for (std::size_t j = i + 1; j < kAll.size(); ++j) {
      if (kAll[i] == kAll[j]) return false;
    }
  }
  return true;
}
static_assert(all_printable_and_distinct());

}  // namespace pelmoran::proximity::labels
