#include "quick/tpm_rc.hpp"

#include <tss2/tss2_common.h>
#include <tss2/tss2_tpm2_types.h>

namespace pelmoran::tpm {

using quick_store::PinUnwrapError;

PinUnwrapError classify_tpm_rc(std::uint32_t rc, TpmStep step) {
  if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER) {
    return step == TpmStep::kDecrypt ? PinUnwrapError::kOther : PinUnwrapError::kFailed;
  }
  const std::uint32_t code = rc & 0xFFFF;
  const bool format_one = (code & TPM2_RC_FMT1) != 0;
  // Bits 6 and 8 to 15 of a format-one code name the parameter, handle or session.
  const std::uint32_t normalised = format_one ? (code & 0xBF) : code;
  switch (normalised) {
    case TPM2_RC_AUTH_FAIL:
    case TPM2_RC_BAD_AUTH:
      // Only the decryption presents the PIN; anything else refused its own authorization.
      return step == TpmStep::kDecrypt ? PinUnwrapError::kWrong : PinUnwrapError::kFailed;
    case TPM2_RC_HIERARCHY:
    case TPM2_RC_HANDLE:
    case TPM2_RC_INTEGRITY:
    // The TPM's refusals of a ciphertext or key that does not fit: another key's wrap.
    case TPM2_RC_VALUE:
    case TPM2_RC_SIZE:
    case TPM2_RC_KEY:
      return PinUnwrapError::kGone;
    case TPM2_RC_LOCKOUT:
      return PinUnwrapError::kLocked;
    default:
      break;
  }
  switch (step) {
    case TpmStep::kDecrypt:
      return PinUnwrapError::kOther;
    case TpmStep::kLoad:
      // A key file that this TPM will not load never will.
      return format_one ? PinUnwrapError::kGone : PinUnwrapError::kFailed;
    case TpmStep::kPrepare:
    case TpmStep::kSend:
      break;
  }
  return PinUnwrapError::kFailed;
}

store::TpmPresence probe_rc_presence(std::uint32_t rc) {
  if (rc == TSS2_RC_SUCCESS) return store::TpmPresence::kUsable;
  if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER) return store::TpmPresence::kNotNow;
  const std::uint32_t code = rc & 0xFFFF;
  const bool warning = (code & TPM2_RC_FMT1) == 0 && (code & TPM2_RC_WARN) == TPM2_RC_WARN;
  return warning ? store::TpmPresence::kNotNow : store::TpmPresence::kAbsent;
}

}  // namespace pelmoran::tpm
