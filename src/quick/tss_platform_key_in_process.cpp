// The platform key in the calling process, for tests and the benchmark: the helper's TPM work
// over the app's key file.
#include "quick/key_file.hpp"
#include "quick/tss_platform_key.hpp"

namespace pelmoran::tpm {

using quick_store::PinUnwrapError;

TssPlatformKey::TssPlatformKey(std::string tcti, std::filesystem::path key_file)
    : tcti_(std::move(tcti)), key_file_(std::move(key_file)) {}

store::TpmPresence TssPlatformKey::probe_tpm() {
  // Only whether a TPM answers is asked, without the dictionary-attack settings, so the facts
  // filled in here are never read.
  LockoutFacts ignored;
  return tpm::probe_tpm(tcti_, false, ignored);
}

std::optional<store::NewKey> TssPlatformKey::create_tpm_key(
    std::span<const std::uint8_t> usage_auth) {
  return make_tpm_key(tcti_, usage_auth);
}

bool TssPlatformKey::save_tpm_key(std::span<const std::uint8_t> key_blob) {
  return save_key_file(key_file_, key_blob);
}

quick_store::KeyPlaintexts TssPlatformKey::decrypt(
    std::span<const std::uint8_t> usage_auth, std::span<const quick_store::Bytes> ciphertexts) {
  const auto file = read_key_file(key_file_);
  // A key file that cannot be read ends the call before any TPM connection: nothing is opened, and
  // the read's own error becomes the failure.
  if (!file) return {{}, file.error()};
  const std::span<const std::uint8_t> blob(reinterpret_cast<const std::uint8_t*>(file->data()),
                                           file->size());
  // No `sent` callback is passed, so nothing here learns when the PIN reached the TPM.
  return decrypt_with_key_blob(tcti_, blob, usage_auth, ciphertexts);
}

bool TssPlatformKey::key_exists() { return key_file_exists(key_file_); }

void TssPlatformKey::delete_tpm_key() { delete_key_file(key_file_); }

}  // namespace pelmoran::tpm
