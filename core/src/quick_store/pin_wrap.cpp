/*
 * Seals a plaintext for one RSA public key and opens batches of such seals with a caller-supplied
 * decryptor. A wrap uses a random AES-256 key that seals the plaintext under AES-256-GCM, with the
 * context as associated data. RSA-OAEP carries that key, and the result is length-prefixed and
 * base64-encoded. Opening parses wraps only up to the first malformed one. All their RSA parts go
 * to `decrypt` in one call under the SHA-256 of the verifier, and then each AES part is opened in
 * order. The first failure fills that wrap's slot and every later one.
 */
#include "quick_store/pin_wrap.hpp"

#include <array>
#include <utility>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"

namespace pelmoran::quick_store {
namespace {

constexpr std::uint32_t kRsaPublicMagic = 0x31415352;  // "RSA1"

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Least significant byte first: 23 is written as 17 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t get_le32(Bytes in, std::size_t offset) {
  std::uint32_t value = 0;
  // Walks from offset+3 down to offset, so the byte at `offset` ends lowest; the caller must have
  // checked that four bytes exist there.
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[offset + static_cast<std::size_t>(i)];
  return value;
}

// An all-zero or empty input comes back empty, so sizes and the bit length count only significant
// bytes.
Bytes trimmed(Bytes big_endian) {
  while (!big_endian.empty() && big_endian.front() == 0) big_endian = big_endian.subspan(1);
  return big_endian;
}

}  // namespace

std::vector<std::uint8_t> rsa_public_blob(Bytes exponent, Bytes modulus) {
  exponent = trimmed(exponent);
  modulus = trimmed(modulus);
  std::size_t bits = modulus.size() * 8;
  if (!modulus.empty()) {
    // The front byte is nonzero after trimming, so the loop ends. Modulus 40 AB CD: 24 bits, and
    // 0x40 has one clear top bit, giving 23.
    for (std::uint8_t top = modulus.front(); (top & 0x80) == 0; top <<= 1) --bits;
  }
  std::vector<std::uint8_t> blob;
  blob.reserve(kRsaPublicBlobHeader + exponent.size() + modulus.size());
  put_le32(blob, kRsaPublicMagic);
  put_le32(blob, static_cast<std::uint32_t>(bits));
  put_le32(blob, static_cast<std::uint32_t>(exponent.size()));
  put_le32(blob, static_cast<std::uint32_t>(modulus.size()));
  put_le32(blob, 0);
  put_le32(blob, 0);
  blob.insert(blob.end(), exponent.begin(), exponent.end());
  blob.insert(blob.end(), modulus.begin(), modulus.end());
  return blob;
}

std::optional<RsaPublicKey> parse_rsa_public_blob(Bytes blob) {
  // The length check comes first so that the reads at offsets 0, 8 and 12 stay inside the header.
  if (blob.size() < kRsaPublicBlobHeader || get_le32(blob, 0) != kRsaPublicMagic) {
    return std::nullopt;
  }
  const std::size_t exponent_size = get_le32(blob, 8);
  const std::size_t modulus_size = get_le32(blob, 12);
  // The bit length at offset 4 is not checked. The total must match exactly, so one trailing or
  // missing byte is refused, and zero sizes are refused.
  if (exponent_size == 0 || modulus_size == 0 ||
      blob.size() != kRsaPublicBlobHeader + exponent_size + modulus_size) {
    return std::nullopt;
  }
  return RsaPublicKey{blob.subspan(kRsaPublicBlobHeader, exponent_size),
                      blob.subspan(kRsaPublicBlobHeader + exponent_size, modulus_size)};
}

std::optional<std::string> wrap_to_public_key(Random& random, Bytes public_blob, Bytes plaintext,
                                              std::string_view context) {
  secret::SecretBytes key(kAesKeySize);
  random.fill(key.span());
  const auto rsa_key = parse_rsa_public_blob(public_blob);
  if (!rsa_key) return std::nullopt;
  const auto rsa = crypto::rsa_oaep_sha256_encrypt(rsa_key->modulus, rsa_key->exponent, key.span());
  // The bound keeps n well inside the 16-bit length field written below.
  if (!rsa || rsa->size() > kMaxRsaCiphertext) return std::nullopt;
  std::array<std::uint8_t, kWrapNonceSize> nonce{};
  random.fill(nonce);
  const auto sealed =
      crypto::aes256gcm_seal(key.span(), nonce, crypto::as_bytes(context), plaintext);
  if (!sealed) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(2 + rsa->size() + nonce.size() + sealed->size());
  // Big-endian: a 256-byte RSA part gives 01 00.
  out.push_back(static_cast<std::uint8_t>(rsa->size() >> 8));
  out.push_back(static_cast<std::uint8_t>(rsa->size()));
  out.insert(out.end(), rsa->begin(), rsa->end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return codec::base64_encode(out);
}

std::optional<WrappedSecret> parse_wrapped(std::string_view text) {
  auto bytes = codec::base64_decode(text);
  if (!bytes || bytes->size() < 2) return std::nullopt;
  const std::size_t n = (std::size_t{(*bytes)[0]} << 8) | (*bytes)[1];
  // With n = 256 at least 270 bytes are needed. The AES part may still be empty here; its tag
  // length is checked only after the key is asked.
  if (bytes->size() < n + 2 + kWrapNonceSize) return std::nullopt;
  return WrappedSecret{std::move(*bytes), n};
}

secret::SecretBytes pin_usage_auth(std::string_view verifier) {
  auto digest = crypto::sha256({crypto::as_bytes(verifier)});
  secret::SecretBytes auth(digest);
  // Wipes the local digest array once its bytes are in `auth`.
  secret::wipe(digest.data(), digest.size());
  return auth;
}

std::vector<std::expected<secret::SecretBytes, PinUnwrapError>> unwrap_with_key(
    const KeyDecrypt& decrypt, std::string_view verifier, std::span<const WrapToOpen> wraps) {
  std::vector<WrappedSecret> parts;
  for (const auto& wrap : wraps) {
    auto parsed = parse_wrapped(wrap.wrapped);
    // Stops at the first malformed wrap, so no later wrap is parsed or sent to the key; the loop
    // below marks those wraps kGone.
    if (!parsed) break;
    parts.push_back(std::move(*parsed));
  }
  KeyPlaintexts keys;
  // When the first wrap is malformed, `decrypt` is never called.
  if (!parts.empty()) {
    std::vector<Bytes> rsa;
    for (const auto& part : parts) rsa.push_back(part.rsa_ciphertext());
    const secret::SecretBytes auth = pin_usage_auth(verifier);
    keys = decrypt(auth.span(), rsa);
  }
  std::vector<std::expected<secret::SecretBytes, PinUnwrapError>> opened;
  std::optional<PinUnwrapError> stopped;
  for (std::size_t i = 0; i < wraps.size(); ++i) {
    if (!stopped && i >= parts.size()) stopped = PinUnwrapError::kGone;
    // The key returned fewer plaintexts than this index: its own failure passes through, or kOther
    // when it gave none.
    if (!stopped && i >= keys.opened.size()) {
      stopped = keys.failure.value_or(PinUnwrapError::kOther);
    }
    if (!stopped) {
      const secret::SecretBytes key = std::move(keys.opened[i]);
      const Bytes sealed = parts[i].sealed();
      // A key of the wrong size or an AES part shorter than a tag skips decryption and falls
      // through to kGone.
      if (key.size() == kAesKeySize && sealed.size() >= kWrapTagSize) {
        auto plain = crypto::aes256gcm_open(key.span(), parts[i].nonce(),
                                            crypto::as_bytes(wraps[i].context), sealed);
        if (plain) {
          opened.emplace_back(std::move(*plain));
          continue;
        }
      }
      stopped = PinUnwrapError::kGone;
    }
    // Once `stopped` is set, every remaining wrap gets the same error.
    opened.emplace_back(std::unexpected(*stopped));
  }
  return opened;
}

}  // namespace pelmoran::quick_store
