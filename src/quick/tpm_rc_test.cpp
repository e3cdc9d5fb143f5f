#include "quick/tpm_rc.hpp"

#include <gtest/gtest.h>

namespace pelmoran::tpm {
namespace {

using quick_store::PinUnwrapError;

TEST(TpmReturnCodes, OneTableForEveryStep) {
  constexpr auto W = PinUnwrapError::kWrong;
  constexpr auto G = PinUnwrapError::kGone;
  constexpr auto L = PinUnwrapError::kLocked;
  constexpr auto O = PinUnwrapError::kOther;
  constexpr auto F = PinUnwrapError::kFailed;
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
      {0x000A000A, F, F, F, "a TCTI I/O error"},
      {0x000A0008, F, F, F, "a TCTI failure"},
      {0x00070001, F, F, F, "an ESAPI failure"},
      {0x000B098E, F, F, F, "a resource manager's code, even with a TPM code inside"},
      {0x0009098E, F, F, F, "a SAPI code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_tpm_rc(c.rc, TpmStep::kPrepare), c.prepare) << c.what;
    EXPECT_EQ(classify_tpm_rc(c.rc, TpmStep::kLoad), c.load) << c.what;
    EXPECT_EQ(classify_tpm_rc(c.rc, TpmStep::kDecrypt), c.decrypt) << c.what;
  }
}

}  // namespace
}  // namespace pelmoran::tpm
