#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ext_unlock/phone_unlock.hpp"
#include "prox_page/answers.hpp"
#include "prox_page/prox_core.hpp"
#include "prox_page/request.hpp"
#include "secret/secret_bytes.hpp"

// Pairing a phone through the vault page: the link that the page shows as a QR code, the steps
// the page polls, the confirmation that stores the pairing, and undoing it.
namespace pelmoran::prox_page {

// The name the pairing link carries: control characters (below U+0020, U+007F to U+009F)
// dropped, Unicode white space trimmed at both ends, at most the first 64 characters, trimmed
// again; "PC" when nothing is left.
std::string clean_pc_name(std::string_view name);

// Base64url without padding, in a buffer that wipes itself.
secret::SecretString secret_base64url(std::span<const std::uint8_t> bytes);

ProxAnswer pair_start(ProxCore& core, const ext_unlock::PhoneUnlockState& shared,
                      const ProxPairStart& request, std::string_view pc_name);
// A lock of the vault page ends the pairing attempt in progress, as a cancel does: the attempt is
// wiped and the detector re-evaluated, and the page finds no attempt afterwards (a confirm is not
// ready, a step says none). The lock itself never waits for the proximity lock, so it only moves
// the count of locks; whoever holds that lock next ends the attempt that began before the move.
// True when it ended one.
bool end_attempt_ended_by_lock(ProxCore& core, const ext_unlock::PhoneUnlockState& shared);
ProxAnswer pair_step(ProxCore& core);
// "proxPairConfirm" in three steps, so that no lock is held while the pairing is sealed: begin
// (under the proximity lock) checks the phone's payload and makes the pairing, then the caller
// seals `record` with the lock released, then finish (under the lock again) writes the file and
// puts the pairing in place, or ends the attempt. Finish acts only for the attempt that begin
// took: one that ended meanwhile (cancelled, unpaired, the phone gone, replaced by a new attempt)
// is answered as ended, and nothing of its pairing is written, kept or sent; so is one that a lock
// of the vault page ended, which leaves the PC unpaired and no key for the page. An extension key
// pair to make is begun under the lock; the caller finishes it with `vault_key` once the lock is
// released.
struct PairConfirmation {
  std::uint64_t attempt_id = 0;
  std::uint64_t vault_locks = 0;  // the count of locks when its attempt began
  proximity::PcPairingRecord record;
  std::vector<std::uint8_t> sealed_answer;  // the PC's answer for the phone
  secret::SecretBytes vault_key;
  std::optional<ext_unlock::ExtUnlockState::Enrollment> enrollment;  // set by finish
};
std::variant<ProxAnswer, PairConfirmation> begin_pair_confirm(
    ProxCore& core, const ext_unlock::PhoneUnlockState& shared);
// `sealed`: the record as the caller sealed it, none when sealing failed.
ProxAnswer finish_pair_confirm(ProxCore& core, ext_unlock::PhoneUnlockState& shared,
                               PairConfirmation& confirmation,
                               const std::optional<proximity::SealedPairing>& sealed);
// The extension key pair that finish began, made and stored; with no lock held.
void finish_ext_enrollment(ext_unlock::PhoneUnlockState& shared, PairConfirmation& confirmation);
// Once `finish_ext_enrollment` returned, under the proximity lock again, before the answer
// leaves: a lock of the vault page since the attempt began, however late (while the extension's
// key pair was sealed, on a road that reloads the page or ends its web process, so that no bridge
// is left to name the pairing back), overtook the answer. The pairing is then undone as an
// untaken one is, and the answer is what a confirm after a lock gets, carrying the undo's
// settings. None when the answer may leave as it is.
std::optional<ProxAnswer> undo_if_lock_overtook(ProxCore& core,
                                                ext_unlock::PhoneUnlockState& shared,
                                                const PairConfirmation& confirmation,
                                                const ProxAnswer& answer);
// All three at once, for a caller that holds no lock other threads wait for.
ProxAnswer pair_confirm(ProxCore& core, ext_unlock::PhoneUnlockState& shared);
ProxAnswer pair_cancel(ProxCore& core);
// "proxUnpair" and "proxSignedOut".
ProxAnswer unpair(ProxCore& core, ext_unlock::PhoneUnlockState& shared);
// A confirmation's pairing whose answer the page never took (it had locked since it asked): undone
// as an unpair undoes a pairing, with the extension key pair made for it and the settings, but
// only while the pairing in place is still the one with `pairing_id`. A later pairing, or none,
// is left alone, and so is an attempt in progress. None when nothing was undone.
std::optional<ProxAnswer> undo_untaken_pairing(ProxCore& core, ext_unlock::PhoneUnlockState& shared,
                                               const proximity::PairingId& pairing_id);

}  // namespace pelmoran::prox_page
