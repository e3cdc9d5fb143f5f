/*
 * Talks to the TPM through the TSS ESAPI to check that a TPM 2.0 answers, to make an RSA key
 * guarded by the PIN's usage authorization, and to open RSA ciphertexts with such a key. Each
 * operation opens its own Connection. A Connection loads the transport named by the TCTI string
 * and starts ESAPI on it. On destruction it flushes every handle it holds, newest first, before
 * finalising. Making and decrypting both rebuild the owner storage key with CreatePrimary and
 * start a salted session on it. The new key leaves the TPM only as a marshalled private and public
 * pair, which decryption loads back under the same storage key. Failing return codes are classed
 * through classify_tpm_rc by the step that failed.
 */
#include "quick/tss_platform_key.hpp"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "quick/tpm_rc.hpp"
#include "secret/zeroing_allocator.hpp"

namespace pelmoran::tpm {
namespace {

using quick_store::PinUnwrapError;

// A 2,048-bit modulus gives 256-byte ciphertexts, within kMaxCiphertextSize.
constexpr std::uint16_t kKeyBits = 2048;

// One connection to the TPM: the transport and the ESAPI context on it.
class Connection {
 public:
  explicit Connection(const std::string& tcti) {
    // An unsupported TCTI loads no library. Its status reports a not-permitted code, and esys_
    // stays null.
    if (!tcti_supported(tcti)) {
      rc_ = TSS2_TCTI_RC_NOT_PERMITTED;
      return;
    }
    rc_ = Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_);
    // ESAPI starts only on a loaded transport. Either failure is left in rc_ for status() to
    // report.
    if (rc_ == TSS2_RC_SUCCESS) rc_ = Esys_Initialize(&esys_, tcti_, nullptr);
  }
  ~Connection() {
    // Handles are flushed while the ESAPI context still exists, before Esys_Finalize tears it
    // down.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
      (void)Esys_FlushContext(esys_, *it);
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  TSS2_RC status() const { return rc_; }
  ESYS_CONTEXT* esys() const { return esys_; }
  // Flushed from the TPM when the connection closes, the last one first.
  void hold(ESYS_TR handle) { handles_.push_back(handle); }

 private:
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  TSS2_RC rc_ = TSS2_RC_SUCCESS;
  std::vector<ESYS_TR> handles_;
};

template <class T>
struct EsysFree {
  // Frees the output structures that ESAPI allocated for the caller.
  void operator()(T* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// The inputs and the by-products of making an object: none of them is kept.
struct Creation {
  // Empty outside info and an empty PCR selection, so the object is bound to no PCR state.
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  TPM2B_CREATION_DATA* data = nullptr;
  TPM2B_DIGEST* hash = nullptr;
  TPMT_TK_CREATION* ticket = nullptr;

  Creation() = default;
  Creation(const Creation&) = delete;
  Creation& operator=(const Creation&) = delete;
  ~Creation() {
    Esys_Free(data);
    Esys_Free(hash);
    Esys_Free(ticket);
  }
};

// The owner hierarchy's storage key, made again from the owner seed each time: an ECC P-256
// restricted decryption key, the same for the same template, so nothing persists in the TPM.
TSS2_RC storage_key(Connection& tpm, ESYS_TR& handle) {
  // Every field of this template has to stay as it is. Another template gives another storage key,
  // and key files made under this one would then fail to load.
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_PUBLIC in_public{};
  TPMT_PUBLIC& area = in_public.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  // NODA keeps failed authorizations on the storage key out of the TPM's lockout counting. The
  // PIN-guarded key made later leaves NODA off.
  area.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                          TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                          TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
  area.parameters.eccDetail.symmetric.keyBits.aes = 128;
  area.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  Creation creation;
  TPM2B_PUBLIC* out_public = nullptr;
  // The owner hierarchy is authorized through a password session with the auth value ESAPI holds
  // for that handle. This code never sets one.
  const TSS2_RC rc =
      Esys_CreatePrimary(tpm.esys(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                         &sensitive, &in_public, &creation.outside, &creation.pcrs, &handle,
                         &out_public, &creation.data, &creation.hash, &creation.ticket);
  // Only the handle is needed, so the returned public part is freed at once.
  Esys_Free(out_public);
  // Only a handle that was actually created is held, so the destructor flushes real handles only.
  if (rc == TSS2_RC_SUCCESS) tpm.hold(handle);
  return rc;
}

// An HMAC session salted to the storage key, with parameter encryption both ways: the usage
// authorization, the new key's sensitive part and the decrypted AES key never cross the bus in
// the clear.
TSS2_RC salted_session(Connection& tpm, ESYS_TR storage, ESYS_TR& session) {
  TPMT_SYM_DEF symmetric{};
  symmetric.algorithm = TPM2_ALG_AES;
  symmetric.keyBits.aes = 128;
  symmetric.mode.aes = TPM2_ALG_CFB;
  // Salting to the storage key encrypts the session's salt to it. The null caller nonce leaves
  // ESAPI to choose one.
  TSS2_RC rc = Esys_StartAuthSession(tpm.esys(), storage, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                     ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &symmetric,
                                     TPM2_ALG_SHA256, &session);
  if (rc != TSS2_RC_SUCCESS) return rc;
  tpm.hold(session);
  // DECRYPT protects the first command parameter and ENCRYPT the first response parameter.
  // CONTINUESESSION keeps the session alive across every RSA decryption in the loop. The 0xFF mask
  // applies all the bits given.
  return Esys_TRSess_SetAttributes(
      tpm.esys(), session,
      TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT | TPMA_SESSION_CONTINUESESSION, 0xFF);
}

// The key file: TPM2B_PRIVATE then TPM2B_PUBLIC, as the TSS marshals them.
std::optional<std::vector<std::uint8_t>> marshal_key(const TPM2B_PRIVATE& priv,
                                                     const TPM2B_PUBLIC& pub) {
  // The buffer is sized for the largest possible pair so marshalling cannot run out of room. The
  // resize then trims it to the bytes actually written.
  std::vector<std::uint8_t> out(sizeof(TPM2B_PRIVATE) + sizeof(TPM2B_PUBLIC));
  std::size_t offset = 0;
  if (Tss2_MU_TPM2B_PRIVATE_Marshal(&priv, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PUBLIC_Marshal(&pub, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS) {
    return std::nullopt;
  }
  out.resize(offset);
  return out;
}

bool unmarshal_key(std::span<const std::uint8_t> file, TPM2B_PRIVATE& priv, TPM2B_PUBLIC& pub) {
  const std::uint8_t* bytes = file.data();
  std::size_t offset = 0;
  // Requiring offset to reach the file's size rejects a file with bytes after the public part.
  return Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes, file.size(), &offset, &priv) == TSS2_RC_SUCCESS &&
         Tss2_MU_TPM2B_PUBLIC_Unmarshal(bytes, file.size(), &offset, &pub) == TSS2_RC_SUCCESS &&
         offset == file.size();
}

std::vector<std::uint8_t> public_blob_of(const TPM2B_PUBLIC& pub) {
  const auto& rsa = pub.publicArea.parameters.rsaDetail;
  // An exponent of 0 stands for the default, 65537.
  const std::uint32_t e = rsa.exponent == 0 ? 65537 : rsa.exponent;
  // Big-endian, so 65537 gives 00 01 00 01.
  const std::uint8_t exponent[4] = {
      static_cast<std::uint8_t>(e >> 24), static_cast<std::uint8_t>(e >> 16),
      static_cast<std::uint8_t>(e >> 8), static_cast<std::uint8_t>(e)};
  const auto& modulus = pub.publicArea.unique.rsa;
  return quick_store::rsa_public_blob(exponent, {modulus.buffer, modulus.size});
}

// The value of one fixed or variable TPM property; nothing when the TPM does not give it.
std::optional<std::uint32_t> tpm_property(Connection& tpm, TPM2_PT property) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  // The request reads one property starting at `property`. When that one is missing, the TPM may
  // return the next property instead, which the check below rejects.
  const TSS2_RC rc = Esys_GetCapability(tpm.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                        TPM2_CAP_TPM_PROPERTIES, property, 1, &more, &raw);
  const EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  if (rc != TSS2_RC_SUCCESS || !data) return std::nullopt;
  const auto& properties = data->data.tpmProperties;
  if (properties.count < 1 || properties.tpmProperty[0].property != property) return std::nullopt;
  return properties.tpmProperty[0].value;
}

// A transport that did not open: a device node that is missing or refused to this user stays so;
// anything else (a software TPM not listening yet, a device busy) may pass.
store::TpmPresence unopened_presence(std::string_view tcti) {
  // Only a "device" TCTI with a path after the colon is checked further; every other unopened
  // transport is kNotNow.
  const auto colon = tcti.find(':');
  if (tcti.substr(0, colon) != "device" || colon == std::string_view::npos) {
    return store::TpmPresence::kNotNow;
  }
  const std::string device(tcti.substr(colon + 1));
  // A node the user can read and write is there, so the failure had another cause that may pass.
  // Otherwise errno from access picks the class.
  if (::access(device.c_str(), R_OK | W_OK) == 0) return store::TpmPresence::kNotNow;
  return errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM ||
                 errno == ENODEV || errno == ENXIO
             ? store::TpmPresence::kAbsent
             : store::TpmPresence::kNotNow;
}

}  // namespace

store::TpmPresence probe_tpm(const std::string& tcti, bool lockout, LockoutFacts& facts) {
  using store::TpmPresence;
  // An unsupported TCTI counts as absent for good, not as something to look at again.
  if (!tcti_supported(tcti)) return TpmPresence::kAbsent;
  Connection tpm(tcti);
  if (tpm.status() != TSS2_RC_SUCCESS) return unopened_presence(tcti);
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  const TSS2_RC rc =
      Esys_GetCapability(tpm.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                         TPM2_CAP_TPM_PROPERTIES, TPM2_PT_FAMILY_INDICATOR, 1, &more, &raw);
  const EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  // data is null on failure, and this return comes before it is dereferenced.
  if (rc != TSS2_RC_SUCCESS) return probe_rc_presence(rc);
  const auto& family = data->data.tpmProperties;
  // An answer whose family is not the TPM 2.0 family gives kAbsent.
  if (family.count < 1 || family.tpmProperty[0].property != TPM2_PT_FAMILY_INDICATOR ||
      family.tpmProperty[0].value != TPM2_SPEC_FAMILY) {
    return TpmPresence::kAbsent;
  }
  // A property the TPM does not give stays empty and is encoded as not present.
  if (lockout) {
    facts.permanent = tpm_property(tpm, TPM2_PT_PERMANENT);
    facts.max_tries = tpm_property(tpm, TPM2_PT_MAX_AUTH_FAIL);
    facts.interval_secs = tpm_property(tpm, TPM2_PT_LOCKOUT_INTERVAL);
  }
  return TpmPresence::kUsable;
}

std::optional<store::NewKey> make_tpm_key(const std::string& tcti,
                                          std::span<const std::uint8_t> usage_auth) {
  Connection tpm(tcti);
  ESYS_TR storage = ESYS_TR_NONE;
  ESYS_TR session = ESYS_TR_NONE;
  // An authorization longer than the largest digest does not fit in userAuth, so it fails before
  // anything is copied. That check runs only after the session is up.
  if (tpm.status() != TSS2_RC_SUCCESS || storage_key(tpm, storage) != TSS2_RC_SUCCESS ||
      salted_session(tpm, storage, session) != TSS2_RC_SUCCESS ||
      usage_auth.size() > sizeof(TPMU_HA)) {
    return std::nullopt;
  }
  TPM2B_SENSITIVE_CREATE sensitive{};
  // The usage authorization becomes the new key's userAuth. The session's parameter encryption
  // keeps it hidden on the bus.
  sensitive.sensitive.userAuth.size = static_cast<std::uint16_t>(usage_auth.size());
  std::memcpy(sensitive.sensitive.userAuth.buffer, usage_auth.data(), usage_auth.size());
  TPM2B_PUBLIC in_public{};
  TPMT_PUBLIC& area = in_public.publicArea;
  area.type = TPM2_ALG_RSA;
  area.nameAlg = TPM2_ALG_SHA256;
  // Decryption only, bound to this TPM, and under dictionary-attack protection (no NODA).
  area.objectAttributes = TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                          TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH;
  // A NULL symmetric makes this a plain decryption key, not a storage parent. Its OAEP with
  // SHA-256 must match the scheme the decryption asks for.
  area.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
  area.parameters.rsaDetail.scheme.scheme = TPM2_ALG_OAEP;
  area.parameters.rsaDetail.scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
  area.parameters.rsaDetail.keyBits = kKeyBits;
  area.parameters.rsaDetail.exponent = 0;
  Creation creation;
  TPM2B_PRIVATE* out_private = nullptr;
  TPM2B_PUBLIC* out_public = nullptr;
  const TSS2_RC rc =
      Esys_Create(tpm.esys(), storage, session, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in_public,
                  &creation.outside, &creation.pcrs, &out_private, &out_public, &creation.data,
                  &creation.hash, &creation.ticket);
  // The stack copy of the authorization is wiped whether or not the create succeeded.
  secret::wipe(&sensitive, sizeof(sensitive));
  const EsysPtr<TPM2B_PRIVATE> priv(out_private);
  const EsysPtr<TPM2B_PUBLIC> pub(out_public);
  // Both EsysPtrs free their outputs on every path, including this early return.
  if (rc != TSS2_RC_SUCCESS || !priv || !pub) return std::nullopt;
  auto file = marshal_key(*priv, *pub);
  if (!file) return std::nullopt;
  return store::NewKey{public_blob_of(*pub), std::move(*file)};
}

quick_store::KeyPlaintexts decrypt_with_key_blob(const std::string& tcti,
                                                 std::span<const std::uint8_t> key_blob,
                                                 std::span<const std::uint8_t> usage_auth,
                                                 std::span<const quick_store::Bytes> ciphertexts,
                                                 const std::function<void()>& sent) {
  // Every ciphertext that reaches the loop fits the TPM2B_PUBLIC_KEY_RSA buffer, so the copy into
  // in.buffer stays in bounds.
  static_assert(kMaxCiphertextSize <= TPM2_MAX_RSA_KEY_BYTES);
  quick_store::KeyPlaintexts done;
  const std::size_t usable = ciphertexts_to_ask(ciphertexts);
  // Returns what has been gathered so far, with the failure set; every early return below uses it.
  const auto stop = [&](PinUnwrapError error) {
    done.failure = error;
    return std::move(done);
  };
  // No ciphertexts gives an empty result with no failure, and the TPM is never contacted.
  if (ciphertexts.empty()) return done;
  TPM2B_PRIVATE priv{};
  TPM2B_PUBLIC pub{};
  // An oversized first ciphertext, a key file that does not parse, or an oversized authorization
  // is kGone, decided before any connection opens.
  if (usable == 0 || !unmarshal_key(key_blob, priv, pub) || usage_auth.size() > sizeof(TPMU_HA)) {
    return stop(PinUnwrapError::kGone);
  }

  Connection tpm(tcti);
  // The transport did not open, so the TPM was never reached and no try counts: kFailed.
  if (tpm.status() != TSS2_RC_SUCCESS) return stop(PinUnwrapError::kFailed);
  ESYS_TR storage = ESYS_TR_NONE;
  ESYS_TR session = ESYS_TR_NONE;
  TSS2_RC rc = storage_key(tpm, storage);
  if (rc == TSS2_RC_SUCCESS) rc = salted_session(tpm, storage, session);
  if (rc != TSS2_RC_SUCCESS) return stop(classify_tpm_rc(rc, TpmStep::kPrepare));
  ESYS_TR key = ESYS_TR_NONE;
  rc = Esys_Load(tpm.esys(), storage, session, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &key);
  // Load failures are classed at the load step: a format-one code there gives kGone.
  if (rc != TSS2_RC_SUCCESS) return stop(classify_tpm_rc(rc, TpmStep::kLoad));
  tpm.hold(key);

  TPM2B_AUTH auth{};
  auth.size = static_cast<std::uint16_t>(usage_auth.size());
  std::memcpy(auth.buffer, usage_auth.data(), usage_auth.size());
  // A failure to set the auth is classed like a load failure, since nothing has been sent yet.
  rc = Esys_TR_SetAuth(tpm.esys(), key, &auth);
  secret::wipe(&auth, sizeof(auth));
  if (rc != TSS2_RC_SUCCESS) return stop(classify_tpm_rc(rc, TpmStep::kLoad));

  TPMT_RSA_DECRYPT scheme{};
  scheme.scheme = TPM2_ALG_OAEP;
  scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
  const TPM2B_DATA label{};
  (void)Esys_SetTimeout(tpm.esys(), TSS2_TCTI_TIMEOUT_BLOCK);
  for (const auto ciphertext : ciphertexts.first(usable)) {
    TPM2B_PUBLIC_KEY_RSA in{};
    in.size = static_cast<std::uint16_t>(ciphertext.size());
    std::memcpy(in.buffer, ciphertext.data(), ciphertext.size());
    TPM2B_PUBLIC_KEY_RSA* raw = nullptr;
    // Sent and finished apart: once the command is out, the TPM may have judged the PIN, so a
    // failure to hear its answer counts as a try.
    rc = Esys_RSA_Decrypt_Async(tpm.esys(), key, session, ESYS_TR_NONE, ESYS_TR_NONE, &in, &scheme,
                                &label);
    // A failed send never reached the PIN check; once the send succeeds, any failure counts as a
    // try.
    const TpmStep step = rc == TSS2_RC_SUCCESS ? TpmStep::kDecrypt : TpmStep::kSend;
    if (rc == TSS2_RC_SUCCESS) {
      // sent fires only for the first ciphertext, since a failure ends the loop before any later
      // one. The app counts a single try per request.
      if (sent && done.opened.empty()) sent();
      do {
        rc = Esys_RSA_Decrypt_Finish(tpm.esys(), &raw);
      } while ((rc & ~TSS2_RC_LAYER_MASK) == TSS2_BASE_RC_TRY_AGAIN);
    }
    const EsysPtr<TPM2B_PUBLIC_KEY_RSA> message(raw);
    // On failure, the loop stops and the plaintexts already opened stay in done. Later ciphertexts
    // are not tried.
    if (rc != TSS2_RC_SUCCESS || !message) {
      done.failure = classify_tpm_rc(rc, step);
      break;
    }
    done.opened.emplace_back(std::span<const std::uint8_t>(message->buffer, message->size));
    // The ESAPI buffer is wiped before the EsysPtr frees it.
    secret::wipe(message.get(), sizeof(*message));
  }
  // Three ciphertexts, the second 600 bytes: usable is 1. Once the first opens, the result holds
  // one plaintext and kGone.
  if (!done.failure && usable < ciphertexts.size()) done.failure = PinUnwrapError::kGone;
  // The library keeps its own copy of the authorization with the key's handle.
  const TPM2B_AUTH cleared{};
  (void)Esys_TR_SetAuth(tpm.esys(), key, &cleared);
  return done;
}

}  // namespace pelmoran::tpm
