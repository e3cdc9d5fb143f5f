/*
 * Makes a fresh RSA-2048 key in software on construction, hands out its exponent and modulus in
 * quick_store's public blob form, and decrypts with OAEP using SHA-256 for both the digest and
 * MGF1. Each instance has its own key.
 */
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quick_store/pin_wrap.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::testing {

// An RSA-2048 key in software, to stand where the TPM's key stands: its public half as the blob
// that wraps are made to, and OAEP (SHA-256) decryption.
class SoftwareRsa {
 public:
  SoftwareRsa() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}

  std::vector<std::uint8_t> public_blob() const {
    return quick_store::rsa_public_blob(bignum(OSSL_PKEY_PARAM_RSA_E),
                                        bignum(OSSL_PKEY_PARAM_RSA_N));
  }

  std::optional<secret::SecretBytes> decrypt(std::span<const std::uint8_t> ciphertext) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    // 512 bytes exceeds the 256-byte output of a 2048-bit key; EVP_PKEY_decrypt lowers `len` to
    // the plaintext length, which the resize keeps.
    std::size_t len = 512;
    secret::SecretBytes out(len);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()) <= 0) {
      // Any failed step, including a ciphertext that does not decrypt under this key, gives
      // nullopt.
      return std::nullopt;
    }
    out.resize(len);
    return out;
  }

 private:
  std::vector<std::uint8_t> bignum(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    // BN_num_bytes gives the big-endian length without leading zero bytes, and BN_bn2bin fills
    // exactly that many.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace pelmoran::testing
