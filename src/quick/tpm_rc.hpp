#pragma once

#include <cstdint>

#include "quick/platform_key.hpp"
#include "quick_store/pin_wrap.hpp"

namespace pelmoran::tpm {

// Where in opening a wrap a return code came from: only the decryption checks the PIN.
enum class TpmStep : std::uint8_t {
  kPrepare,  // the storage key and the salted session
  kLoad,     // loading the key file under the storage key
  kSend,     // sending the RSA decryption: nothing of it reached the TPM
  kDecrypt,  // the RSA decryption under the PIN's usage authorization, once sent
};

// The one table from a TSS return code to a class. A code from any layer but the TPM's own
// (transport, resource manager, the library itself) is kFailed, the TPM never reached, except
// once the decryption was sent: the TPM may have judged the PIN and counted it, so the try counts
// too (kOther). A TPM format-one code counts without its parameter, handle or session number.
quick_store::PinUnwrapError classify_tpm_rc(std::uint32_t rc, TpmStep step);

// What a failed look at the TPM means for looking again: a code from the transport, a resource
// manager or the library, and the TPM's own warnings (retry, yielded, testing, out of memory for
// now), pass; any other code the TPM itself gave stays.
store::TpmPresence probe_rc_presence(std::uint32_t rc);

}  // namespace pelmoran::tpm
