/*
 * Wraps two cryptographic libraries behind one set of free functions. libsodium does randomness,
 * comparison, SHA-256 and XChaCha20-Poly1305, and also AES-256-GCM where the processor supports
 * it. OpenSSL's libcrypto does HMAC, HKDF, X25519, RSA-OAEP and the portable AES-256-GCM.
 * libcrypto is reached only through ssl(), which loads the library and resolves every listed
 * function on first use, aborting if any is missing; the unique_ptr aliases free OpenSSL objects
 * through that same table. Bad sizes and rejected inputs come back as CryptoError values, while
 * failures a library should not have on valid input stop the process.
 */
#include "crypto/primitives.hpp"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/opensslv.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace pelmoran::crypto {
namespace {

// libcrypto is opened at its first use rather than mapped at start: its relocations and the
// code they touch keep some 1.4 MiB of the tray resident, and nothing at start needs it (the
// sealed stores open with libsodium's AES-GCM where the processor allows, below). Each function is
// looked up under the symbol version the headers describe, as the link editor would have bound it.
#define PELMORAN_OPENSSL_FUNCTIONS(X)  \
  X(BN_bin2bn)                         \
  X(BN_free)                           \
  X(EVP_CIPHER_CTX_ctrl)               \
  X(EVP_CIPHER_CTX_free)               \
  X(EVP_CIPHER_CTX_new)                \
  X(EVP_DecryptFinal_ex)               \
  X(EVP_DecryptInit_ex)                \
  X(EVP_DecryptUpdate)                 \
  X(EVP_EncryptFinal_ex)               \
  X(EVP_EncryptInit_ex)                \
  X(EVP_EncryptUpdate)                 \
  X(EVP_KDF_CTX_free)                  \
  X(EVP_KDF_CTX_new)                   \
  X(EVP_KDF_derive)                    \
  X(EVP_KDF_fetch)                     \
  X(EVP_KDF_free)                      \
  X(EVP_MAC_CTX_free)                  \
  X(EVP_MAC_CTX_new)                   \
  X(EVP_MAC_fetch)                     \
  X(EVP_MAC_final)                     \
  X(EVP_MAC_free)                      \
  X(EVP_MAC_init)                      \
  X(EVP_MAC_update)                    \
  X(EVP_PKEY_CTX_free)                 \
  X(EVP_PKEY_CTX_new)                  \
  X(EVP_PKEY_CTX_new_from_name)        \
  X(EVP_PKEY_CTX_set_rsa_mgf1_md)      \
  X(EVP_PKEY_CTX_set_rsa_oaep_md)      \
  X(EVP_PKEY_CTX_set_rsa_padding)      \
  X(EVP_PKEY_derive)                   \
  X(EVP_PKEY_derive_init)              \
  X(EVP_PKEY_derive_set_peer)          \
  X(EVP_PKEY_encrypt)                  \
  X(EVP_PKEY_encrypt_init)             \
  X(EVP_PKEY_free)                     \
  X(EVP_PKEY_fromdata)                 \
  X(EVP_PKEY_fromdata_init)            \
  X(EVP_PKEY_get_raw_public_key)       \
  X(EVP_PKEY_new_raw_private_key)      \
  X(EVP_PKEY_new_raw_public_key)       \
  X(EVP_aes_256_gcm)                   \
  X(EVP_sha256)                        \
  X(OSSL_PARAM_BLD_free)               \
  X(OSSL_PARAM_BLD_new)                \
  X(OSSL_PARAM_BLD_push_BN)            \
  X(OSSL_PARAM_BLD_to_param)           \
  X(OSSL_PARAM_construct_octet_string) \
  X(OSSL_PARAM_construct_utf8_string)  \
  X(OSSL_PARAM_free)

// The file name and symbol version below name libcrypto's 3.x ABI, so a build against headers of
// another major version fails here instead of binding functions whose declarations may differ.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the functions below are looked up in libcrypto.so.3");
constexpr const char* kLibCrypto = "libcrypto.so.3";
constexpr const char* kSymbolVersion = "OPENSSL_3.0.0";

// Holds one function pointer per listed name, typed by decltype from the header's declaration so
// each call through the table is checked against that prototype. All start null and are filled in
// by ssl().
struct OpenSsl {
#define PELMORAN_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
  PELMORAN_OPENSSL_FUNCTIONS(PELMORAN_OPENSSL_MEMBER)
#undef PELMORAN_OPENSSL_MEMBER
};

// A library that cannot be opened is a broken installation, which the loader would have refused
// at start before: the process stops, as a failed start would have.
[[noreturn]] void no_libcrypto(const char* what) {
  std::fprintf(stderr, "Pelmoran: crypto: %s: %s; reinstall Pelmoran\n", kLibCrypto, what);
  std::abort();
}

// Loads the library and resolves every symbol on the first call. A function-local static is
// initialised once even when first calls race, and any failure aborts, so a caller never sees a
// null entry.
const OpenSsl& ssl() {
  static const OpenSsl table = [] {
    // Never closed: OpenSSL's own exit handlers run from it.
    void* library = ::dlopen(kLibCrypto, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // RTLD_NOW resolves the library's own references when it is opened, so a missing dependency
    // fails at this check rather than at some later call.
    if (library == nullptr) no_libcrypto(::dlerror());
    OpenSsl t;
// Expands once per listed name. dlvsym fetches the symbol at the fixed version, and the cast gives
// it the member's declared type; a name absent at that version aborts with the name in the
// message.
#define PELMORAN_OPENSSL_LOOKUP(name)                                                    \
  t.name = reinterpret_cast<decltype(t.name)>(::dlvsym(library, #name, kSymbolVersion)); \
  if (t.name == nullptr) no_libcrypto(#name " is missing");
    PELMORAN_OPENSSL_FUNCTIONS(PELMORAN_OPENSSL_LOOKUP)
#undef PELMORAN_OPENSSL_LOOKUP
    return t;
  }();
  return table;
}

// Free is a pointer to an OpenSsl member, so each object is freed through the loaded table.
// unique_ptr calls this only for a non-null pointer, which can only have come from an earlier
// ssl() call, so the table is already loaded when it runs.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    (ssl().*Free)(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<&OpenSsl::EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<&OpenSsl::EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<&OpenSsl::EVP_CIPHER_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<&OpenSsl::EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<&OpenSsl::EVP_MAC_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<&OpenSsl::EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<&OpenSsl::EVP_KDF_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<&OpenSsl::OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<&OpenSsl::OSSL_PARAM_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<&OpenSsl::BN_free>>;

// Without libsodium the program cannot keep a single secret safe: stop.
void ensure_sodium() {
  // sodium_init returns 0 on first success and 1 if libsodium is already initialised, and both are
  // accepted. The static means sodium_init runs only once here.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("Pelmoran: libsodium: initialisation failed\n", stderr);
    std::abort();
  }
}

// OpenSSL wants a pointer even for empty input; a span's data() may be null then.
const unsigned char* ptr(Bytes b) {
  // Only ever read through, and always paired with a zero length, so the library reads none of its
  // bytes.
  static const unsigned char kEmpty = 0;
  return b.empty() ? &kEmpty : b.data();
}

// The library cannot fail on a valid context and valid sizes, except by running out of memory,
// which ends the process anyway.
void must(int ok, const char* what) {
  // OpenSSL reports success as 1 and failure as 0 or a negative value; a bool argument converts to
  // 1 or 0.
  if (ok <= 0) {
    std::fprintf(stderr, "Pelmoran: crypto: %s failed\n", what);
    std::abort();
  }
}

// The EVP cipher calls count in int.
bool fits_int(Bytes b) { return b.size() <= static_cast<std::size_t>(INT_MAX); }

// Returns an empty PkeyPtr when OpenSSL refuses the bytes; callers check the size before calling
// and the result after.
PkeyPtr x25519_private(Bytes secret_key) {
  return PkeyPtr(ssl().EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret_key.data(),
                                                    secret_key.size()));
}

// libsodium's AES-256-GCM where the processor has the AES and carry-less multiplication
// instructions that it needs, OpenSSL's elsewhere: the sealed stores are opened at start, and
// OpenSSL's first cipher loads its configuration and providers (some 3 MiB resident) that
// nothing else at start needs. Both give the same bytes and refuse the same input.
bool aes_instructions() {
  // sodium_init runs libsodium's processor feature detection, which the availability test reads,
  // so it comes first; the answer is then kept for the life of the process.
  ensure_sodium();
  static const bool available = crypto_aead_aes256gcm_is_available() != 0;
  return available;
}

}  // namespace

// Writes the message and a newline straight to stderr, then aborts; used where a library call that
// cannot fail on valid input has failed.
void stop_process(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::string_view to_string(CryptoError error) {
  switch (error) {
    case CryptoError::kBadKey:
      return "bad key";
    case CryptoError::kBadLength:
      return "bad length";
    case CryptoError::kZeroSharedSecret:
      return "all-zero shared secret";
    case CryptoError::kAuthentication:
      return "authentication failed";
    case CryptoError::kBackend:
      return "crypto library failure";
  }
  return "unknown";
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  // An empty span may have no data at all, which libsodium's declaration does not allow.
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

bool constant_time_equal(Bytes a, Bytes b) {
  ensure_sodium();
  // Lengths are compared openly and a mismatch returns at once; only the contents go through
  // sodium_memcmp's constant-time comparison. Two empty inputs compare equal through ptr's shared
  // byte.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(ptr(a), ptr(b), a.size()) == 0;
}

// The list's backing array lives until this call returns, so the span over it stays valid while
// hashing.
Digest sha256(std::initializer_list<Bytes> parts) {
  return sha256(std::span<const Bytes>(parts.begin(), parts.size()));
}

// libsodium's, not OpenSSL's: the tray hashes its setup page's scripts at start, and OpenSSL's
// first use loads its configuration and providers (some 3 MiB resident) that the first load of
// the vault does not need. The state is wiped: a part may be a secret.
Digest sha256(std::span<const Bytes> parts) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Parts are fed in order, so the digest is that of their concatenation: {"ab", "c"} and {"a",
  // "bc"} hash alike.
  for (const Bytes part : parts) crypto_hash_sha256_update(&state, ptr(part), part.size());
  Digest out{};
  crypto_hash_sha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
  return hmac_sha256(key, std::span<const Bytes>(parts.begin(), parts.size()));
}

Digest hmac_sha256(Bytes key, std::span<const Bytes> parts) {
  // A null library context and property query select OpenSSL's default providers. The MAC and its
  // context are freed by their unique_ptrs on every return path.
  MacPtr mac(ssl().EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  must(mac != nullptr, "HMAC fetch");
  MacCtxPtr ctx(ssl().EVP_MAC_CTX_new(mac.get()));
  must(ctx != nullptr, "HMAC context");
  // A writable array, because the parameter constructor takes a non-const pointer; a size of 0
  // lets OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      ssl().OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  must(ssl().EVP_MAC_init(ctx.get(), ptr(key), key.size(), params), "HMAC init");
  for (const Bytes part : parts) {
    must(ssl().EVP_MAC_update(ctx.get(), ptr(part), part.size()), "HMAC update");
  }
  Digest out{};
  std::size_t len = 0;
  must(ssl().EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), "HMAC final");
  return out;
}

std::expected<secret::SecretBytes, CryptoError> hkdf_sha256(Bytes ikm, Bytes salt, Bytes info,
                                                            std::size_t length) {
  // A zero length and any length above kHkdfMaxOutput are refused before any library call.
  if (length == 0 || length > kHkdfMaxOutput) return std::unexpected(CryptoError::kBadLength);
  KdfPtr kdf(ssl().EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  must(kdf != nullptr, "HKDF fetch");
  KdfCtxPtr ctx(ssl().EVP_KDF_CTX_new(kdf.get()));
  must(ctx != nullptr, "HKDF context");
  char digest[] = "SHA256";
  // Room for the digest, key, salt, info and the terminating END; adding a parameter needs a
  // larger array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = ssl().OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The key goes through ptr, so an empty input keying material still passes a non-null pointer;
  // the const_cast only meets the parameter type.
  params[n++] = ssl().OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr(ikm)), ikm.size());
  // An absent salt is the RFC's string of zeros; an empty one means the same.
  if (!salt.empty()) {
    params[n++] = ssl().OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  }
  // An empty info is left out, which HKDF treats the same as a zero-length info string.
  if (!info.empty()) {
    params[n++] = ssl().OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_END;
  secret::SecretBytes out(length);
  // OpenSSL's default HKDF mode runs extract and then expand, filling `out` in one call; on
  // failure `out` is dropped along with the error.
  if (ssl().EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
    return std::unexpected(CryptoError::kBackend);
  }
  return out;
}

std::expected<std::array<std::uint8_t, kX25519KeySize>, CryptoError> x25519_public_key(
    Bytes secret_key) {
  if (secret_key.size() != kX25519KeySize) return std::unexpected(CryptoError::kBadKey);
  PkeyPtr key = x25519_private(secret_key);
  if (!key) return std::unexpected(CryptoError::kBackend);
  std::array<std::uint8_t, kX25519KeySize> out{};
  std::size_t len = out.size();
  // `len` goes in as the buffer size and comes back as the number of bytes written; anything short
  // of a full key is treated as a library failure.
  if (ssl().EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) <= 0 || len != out.size()) {
    return std::unexpected(CryptoError::kBackend);
  }
  return out;
}

std::expected<secret::SecretBytes, CryptoError> x25519_shared_secret(Bytes secret_key,
                                                                     Bytes peer_public_key) {
  if (secret_key.size() != kX25519KeySize || peer_public_key.size() != kX25519KeySize) {
    return std::unexpected(CryptoError::kBadKey);
  }
  PkeyPtr ours = x25519_private(secret_key);
  PkeyPtr theirs(ssl().EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                                   peer_public_key.size()));
  // Both keys are built before either is checked, so a failed build of either one reports
  // kBackend, and the unique_ptrs free whichever was made.
  if (!ours || !theirs) return std::unexpected(CryptoError::kBackend);
  PkeyCtxPtr ctx(ssl().EVP_PKEY_CTX_new(ours.get(), nullptr));
  if (!ctx || ssl().EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      ssl().EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0) {
    return std::unexpected(CryptoError::kBackend);
  }
  secret::SecretBytes shared(kX25519KeySize);
  std::size_t len = shared.size();
  // With keys of the right size OpenSSL fails the derivation only for an all-zero result; the
  // explicit check keeps the rule from resting on that library's choice.
  const int ok = ssl().EVP_PKEY_derive(ctx.get(), shared.data(), &len);
  // sodium_is_zero scans the whole result without an early exit, so this check takes the same time
  // whatever the secret is.
  if (ok <= 0 || sodium_is_zero(shared.data(), shared.size())) {
    return std::unexpected(CryptoError::kZeroSharedSecret);
  }
  return shared;
}

// OpenSSL's AES-256-GCM, used when libsodium's cannot run. The output is the ciphertext followed
// by the tag, so n bytes of plaintext give n + kAes256GcmTagSize bytes, with the tag starting at
// offset n.
std::expected<std::vector<std::uint8_t>, CryptoError> detail::aes256gcm_seal_portable(
    Bytes key, Bytes nonce, Bytes aad, Bytes plaintext) {
  if (key.size() != kAes256GcmKeySize || nonce.size() != kAes256GcmNonceSize) {
    return std::unexpected(CryptoError::kBadKey);
  }
  // The int casts below rely on this check; a count above INT_MAX would not convert to the same
  // value.
  if (!fits_int(aad) || !fits_int(plaintext)) return std::unexpected(CryptoError::kBadLength);
  CipherCtxPtr ctx(ssl().EVP_CIPHER_CTX_new());
  must(ctx != nullptr, "EVP_CIPHER_CTX_new");
  std::vector<std::uint8_t> out(plaintext.size() + kAes256GcmTagSize);
  int len = 0;
  int total = 0;
  must(ssl().EVP_EncryptInit_ex(ctx.get(), ssl().EVP_aes_256_gcm(), nullptr, key.data(),
                                nonce.data()),
       "AES-GCM init");
  // AAD is fed with a null output buffer, which GCM takes as authenticated-only data. An empty AAD
  // is skipped, as is an empty plaintext below, so no empty span's pointer reaches the library.
  if (!aad.empty()) {
    must(
        ssl().EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())),
        "AES-GCM aad");
  }
  if (!plaintext.empty()) {
    must(ssl().EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                 static_cast<int>(plaintext.size())),
         "AES-GCM update");
    total = len;
  }
  // GCM's final step writes no ciphertext, so the pointer only has to be in bounds; it points at
  // the end of the `total` ciphertext bytes.
  must(ssl().EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len), "AES-GCM final");
  // The tag can be read only after the final step; it fills the bytes reserved after the
  // ciphertext.
  must(ssl().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAes256GcmTagSize,
                                 out.data() + plaintext.size()),
       "AES-GCM tag");
  return out;
}

std::expected<secret::SecretBytes, CryptoError> detail::aes256gcm_open_portable(Bytes key,
                                                                                Bytes nonce,
                                                                                Bytes aad,
                                                                                Bytes sealed) {
  if (key.size() != kAes256GcmKeySize || nonce.size() != kAes256GcmNonceSize) {
    return std::unexpected(CryptoError::kBadKey);
  }
  // A text shorter than the tag cannot have come from a seal, so it is reported as failed
  // authentication rather than as a length error.
  if (sealed.size() < kAes256GcmTagSize) return std::unexpected(CryptoError::kAuthentication);
  if (!fits_int(aad) || !fits_int(sealed)) return std::unexpected(CryptoError::kBadLength);
  const std::size_t n = sealed.size() - kAes256GcmTagSize;
  CipherCtxPtr ctx(ssl().EVP_CIPHER_CTX_new());
  must(ctx != nullptr, "EVP_CIPHER_CTX_new");
  secret::SecretBytes out(n);
  int len = 0;
  must(ssl().EVP_DecryptInit_ex(ctx.get(), ssl().EVP_aes_256_gcm(), nullptr, key.data(),
                                nonce.data()),
       "AES-GCM init");
  if (!aad.empty()) {
    must(
        ssl().EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())),
        "AES-GCM aad");
  }
  // Plaintext reaches `out` before the tag is checked in the final step, so `out` is returned only
  // after that step succeeds.
  if (n != 0) {
    must(ssl().EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)),
         "AES-GCM update");
  }
  // The tag is copied out because the control call takes a non-const pointer and `sealed` is
  // read-only. It has to be set before the final step, which compares it.
  std::array<std::uint8_t, kAes256GcmTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  must(ssl().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAes256GcmTagSize, tag.data()),
       "AES-GCM tag");
  // GCM's final step writes no plaintext, so the buffer only gives it a valid address; a result of
  // 0 or less means the tag did not match.
  unsigned char scratch[16];
  if (ssl().EVP_DecryptFinal_ex(ctx.get(), scratch, &len) <= 0) {
    return std::unexpected(CryptoError::kAuthentication);  // `out` is wiped on the way out
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> aes256gcm_seal(Bytes key, Bytes nonce,
                                                                     Bytes aad, Bytes plaintext) {
  // aes_instructions makes this choice once per process. The portable path checks sizes itself,
  // which is why the checks here come after the branch.
  if (!aes_instructions()) return detail::aes256gcm_seal_portable(key, nonce, aad, plaintext);
  if (key.size() != kAes256GcmKeySize || nonce.size() != kAes256GcmNonceSize) {
    return std::unexpected(CryptoError::kBadKey);
  }
  if (!fits_int(aad) || !fits_int(plaintext)) return std::unexpected(CryptoError::kBadLength);
  std::vector<std::uint8_t> out(plaintext.size() + kAes256GcmTagSize);
  unsigned long long len = 0;
  // libsodium writes ciphertext and tag together into `out`, in the same layout as the portable
  // path; the nsec argument is unused by this construction and is passed as null.
  if (crypto_aead_aes256gcm_encrypt(out.data(), &len, ptr(plaintext), plaintext.size(), ptr(aad),
                                    aad.size(), nullptr, nonce.data(), key.data()) != 0) {
    stop_process("AES-256-GCM encryption cannot fail for in-memory input");
  }
  return out;
}

std::expected<secret::SecretBytes, CryptoError> aes256gcm_open(Bytes key, Bytes nonce, Bytes aad,
                                                               Bytes sealed) {
  if (!aes_instructions()) return detail::aes256gcm_open_portable(key, nonce, aad, sealed);
  if (key.size() != kAes256GcmKeySize || nonce.size() != kAes256GcmNonceSize) {
    return std::unexpected(CryptoError::kBadKey);
  }
  // As in the portable open, a text shorter than the tag fails as authentication.
  if (sealed.size() < kAes256GcmTagSize) return std::unexpected(CryptoError::kAuthentication);
  if (!fits_int(aad) || !fits_int(sealed)) return std::unexpected(CryptoError::kBadLength);
  secret::SecretBytes out(sealed.size() - kAes256GcmTagSize);
  unsigned long long len = 0;
  // libsodium needs a writable pointer even for an empty plaintext.
  unsigned char empty = 0;
  if (crypto_aead_aes256gcm_decrypt(out.empty() ? &empty : out.data(), &len, nullptr, sealed.data(),
                                    sealed.size(), ptr(aad), aad.size(), nonce.data(),
                                    key.data()) != 0) {
    return std::unexpected(CryptoError::kAuthentication);  // `out` is wiped on the way out
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20poly1305_seal(Bytes key, Bytes nonce,
                                                                             Bytes aad,
                                                                             Bytes plaintext) {
  ensure_sodium();
  if (key.size() != kXChaChaKeySize || nonce.size() != kXChaChaNonceSize) {
    return std::unexpected(CryptoError::kBadKey);
  }
  // libsodium takes lengths as unsigned long long, so this path checks no int bound.
  std::vector<std::uint8_t> out(plaintext.size() + kXChaChaTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, ptr(plaintext), plaintext.size(),
                                                 ptr(aad), aad.size(), nullptr, nonce.data(),
                                                 key.data()) != 0) {
    stop_process("XChaCha20-Poly1305 encryption cannot fail for in-memory input");
  }
  return out;
}

std::expected<secret::SecretBytes, CryptoError> xchacha20poly1305_open(Bytes key, Bytes nonce,
                                                                       Bytes aad, Bytes sealed) {
  ensure_sodium();
  if (key.size() != kXChaChaKeySize || nonce.size() != kXChaChaNonceSize) {
    return std::unexpected(CryptoError::kBadKey);
  }
  // A text shorter than the tag fails as authentication, as it does in the AES-GCM open.
  if (sealed.size() < kXChaChaTagSize) return std::unexpected(CryptoError::kAuthentication);
  secret::SecretBytes out(sealed.size() - kXChaChaTagSize);
  unsigned long long len = 0;
  // libsodium needs a writable pointer even for an empty plaintext.
  unsigned char empty = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.empty() ? &empty : out.data(), &len, nullptr,
                                                 sealed.data(), sealed.size(), ptr(aad), aad.size(),
                                                 nonce.data(), key.data()) != 0) {
    return std::unexpected(CryptoError::kAuthentication);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> rsa_oaep_sha256_encrypt(Bytes modulus,
                                                                              Bytes exponent,
                                                                              Bytes plaintext) {
  // Both numbers are big-endian unsigned bytes, as BN_bin2bn reads them; an empty one is refused
  // before any conversion.
  if (modulus.empty() || exponent.empty()) return std::unexpected(CryptoError::kBadKey);
  BnPtr n(ssl().BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(ssl().BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  // The key reaches OpenSSL as a parameter list: n and e are pushed into the builder, turned into
  // OSSL_PARAMs, and imported as a public-only RSA key.
  ParamBldPtr bld(ssl().OSSL_PARAM_BLD_new());
  if (!n || !e || !bld ||
      ssl().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) <= 0 ||
      ssl().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) <= 0) {
    return std::unexpected(CryptoError::kBackend);
  }
  ParamsPtr params(ssl().OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr from(ssl().EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from || ssl().EVP_PKEY_fromdata_init(from.get()) <= 0 ||
      ssl().EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    // An import that OpenSSL rejects is reported as a bad key, not as a library failure.
    return std::unexpected(CryptoError::kBadKey);
  }
  PkeyPtr key(raw);
  PkeyCtxPtr ctx(ssl().EVP_PKEY_CTX_new(key.get(), nullptr));
  // OAEP uses SHA-256 for both the label hash and MGF1; the padding and digest setters come after
  // encrypt_init on the same context.
  if (!ctx || ssl().EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      ssl().EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      ssl().EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), ssl().EVP_sha256()) <= 0 ||
      ssl().EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), ssl().EVP_sha256()) <= 0) {
    return std::unexpected(CryptoError::kBadKey);
  }
  std::size_t len = 0;
  // A first call with a null output only asks for the largest output size, and a refusal here or
  // in the second call is read as a plaintext too long for the modulus. With a 2048-bit modulus
  // the output is 256 bytes and the plaintext may be at most 256 - 2*32 - 2 = 190 bytes.
  if (ssl().EVP_PKEY_encrypt(ctx.get(), nullptr, &len, ptr(plaintext), plaintext.size()) <= 0) {
    return std::unexpected(CryptoError::kBadLength);
  }
  std::vector<std::uint8_t> out(len);
  if (ssl().EVP_PKEY_encrypt(ctx.get(), out.data(), &len, ptr(plaintext), plaintext.size()) <= 0) {
    return std::unexpected(CryptoError::kBadLength);
  }
  // `len` now holds the number of bytes actually written, which can be fewer than the size first
  // reported.
  out.resize(len);
  return out;
}

}  // namespace pelmoran::crypto
