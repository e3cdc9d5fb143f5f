/*
 * Checks how TPM return codes and key-file errors are classed, each with a table of cases whose
 * text says what the code stands for. The first table gives, for each code, the class expected at
 * the prepare, load and decrypt steps. The send step is checked against the prepare column, since
 * nothing reached the TPM at either. The second table maps codes to the presence a failed look
 * gives. The third maps file errors to kGone or kFailed through key_file_error_class.
 */
#include "quick/tpm_rc.hpp"

#include <gtest/gtest.h>

#include "quick/key_file.hpp"

namespace pelmoran::tpm {
namespace {

using quick_store::PinUnwrapError;

TEST(TpmReturnCodes, OneTableForEveryStep) {
  // One-letter aliases keep each case in the table below on one readable row.
  constexpr auto W = PinUnwrapError::kWrong;
  constexpr auto G = PinUnwrapError::kGone;
  constexpr auto L = PinUnwrapError::kLocked;
  constexpr auto O = PinUnwrapError::kOther;
  constexpr auto F = PinUnwrapError::kFailed;
  // Worked case, 0x98E: the low 16 bits have bit 0x080 set, so it is format one. Masking with 0xBF
  // gives 0x08E, which is AUTH_FAIL, so the decrypt step gets kWrong and the others kFailed. For
  // 0x000B098E the layer bits are not the TPM's, so the same low bits never reach the switch.
  const struct {
    std::uint32_t rc;
    PinUnwrapError prepare, load, decrypt;
    const char* what;
  } cases[] = {
      {0x08E, F, F, W, "AUTH_FAIL"},
      {0x98E, F, F, W, "AUTH_FAIL, session 1 (what a wrong PIN gives)"},
      {0x18E, F, F, W, "AUTH_FAIL, parameter 1"},
      {0xFCE, F, F, W, "AUTH_FAIL, every number bit set"},
      {0x0A2, F, F, W, "BAD_AUTH"},
      {0x9A2, F, F, W, "BAD_AUTH, session 1"},
      {0x921, L, L, L, "LOCKOUT"},
      {0x085, G, G, G, "HIERARCHY"},
      {0x08B, G, G, G, "HANDLE"},
      {0x18B, G, G, G, "HANDLE, handle 1"},
      {0x09F, G, G, G, "INTEGRITY (a key file of another TPM)"},
      {0x1DF, G, G, G, "INTEGRITY, parameter 1"},
      {0x084, G, G, G, "VALUE (a ciphertext of another key)"},
      {0x2C4, G, G, G, "VALUE, parameter 2"},
      {0x095, G, G, G, "SIZE"},
      {0x09C, G, G, G, "KEY"},
      {0x09A, F, G, O, "another format-one code: ASYMMETRIC"},
      {0x101, F, F, O, "FAILURE"},
      {0x100, F, F, O, "INITIALIZE"},
      {0x922, F, F, O, "RETRY"},
      {0x902, F, F, O, "OBJECT_MEMORY"},
      {0x000, F, F, O, "success is no class of its own"},
      // Once the decryption is sent, the TPM may have counted the PIN: so does the record.
      {0x000A000A, F, F, O, "a TCTI I/O error"},
      {0x000A0008, F, F, O, "a TCTI failure"},
      {0x00070001, F, F, O, "an ESAPI failure"},
      {0x000B098E, F, F, O, "a resource manager's code, even with a TPM code inside"},
      {0x0009098E, F, F, O, "a SAPI code"},
  };
  // Each case is checked at all four steps, so one row tests the table and the fallback for every
  // step.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_tpm_rc(c.rc, TpmStep::kPrepare), c.prepare) << c.what;
    EXPECT_EQ(classify_tpm_rc(c.rc, TpmStep::kLoad), c.load) << c.what;
    // Before the decryption is out, nothing reached the TPM's check of the PIN.
    EXPECT_EQ(classify_tpm_rc(c.rc, TpmStep::kSend), c.prepare) << c.what;
    EXPECT_EQ(classify_tpm_rc(c.rc, TpmStep::kDecrypt), c.decrypt) << c.what;
  }
}

// A look at the TPM that failed for a passing reason is made again later; one the TPM itself
// refused stays refused.
TEST(TpmReturnCodes, ALookThatFailedForNowIsNotFinal) {
  using store::TpmPresence;
  // 0x922 has bit 0x080 clear and both warning bits set, so it passes as kNotNow. 0x9A2 carries
  // the same warning bits but is format one, so the warning test does not apply and it stays
  // kAbsent.
  const struct {
    std::uint32_t rc;
    TpmPresence presence;
    const char* what;
  } cases[] = {
      {0x000, TpmPresence::kUsable, "success"},
      {0x922, TpmPresence::kNotNow, "RETRY"},
      {0x908, TpmPresence::kNotNow, "YIELDED"},
      {0x90A, TpmPresence::kNotNow, "TESTING"},
      {0x902, TpmPresence::kNotNow, "OBJECT_MEMORY"},
      {0x000A000A, TpmPresence::kNotNow, "a TCTI I/O error (a deadline, a dropped connection)"},
      {0x000A0009, TpmPresence::kNotNow, "a TCTI that asks to try again"},
      {0x000B0922, TpmPresence::kNotNow, "a resource manager's code"},
      {0x00070001, TpmPresence::kNotNow, "an ESAPI failure"},
      {0x101, TpmPresence::kAbsent, "FAILURE: a TPM in failure mode until the next boot"},
      {0x100, TpmPresence::kAbsent, "INITIALIZE"},
      {0x09A, TpmPresence::kAbsent, "a format-one code"},
      {0x9A2, TpmPresence::kAbsent, "a format-one code with the warning bits among its number"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_rc_presence(c.rc), c.presence) << c.what;
}

// A key file that never will be read is gone; one that cannot be read now is "not now".
TEST(KeyFileErrors, PermanentlyBrokenIsGone) {
  const struct {
    std::errc error;
    PinUnwrapError expected;
    const char* what;
  } cases[] = {
      {std::errc::no_such_file_or_directory, PinUnwrapError::kGone, "missing"},
      {std::errc::too_many_symbolic_link_levels, PinUnwrapError::kGone, "a link"},
      {std::errc::file_too_large, PinUnwrapError::kGone, "over its size limit"},
      {std::errc::invalid_argument, PinUnwrapError::kGone, "not a regular file"},
      {std::errc::no_such_device_or_address, PinUnwrapError::kGone, "a socket"},
      {std::errc::permission_denied, PinUnwrapError::kFailed, "unreadable now"},
      {std::errc::io_error, PinUnwrapError::kFailed, "an I/O error"},
      {std::errc::too_many_files_open, PinUnwrapError::kFailed, "no descriptor left"},
  };
  // Each case builds a std::error_code from its std::errc with make_error_code, the kind
  // key_file_error_class takes.
  for (const auto& c : cases) {
    EXPECT_EQ(key_file_error_class(std::make_error_code(c.error)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace pelmoran::tpm
