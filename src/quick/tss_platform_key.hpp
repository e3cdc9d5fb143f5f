#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quick/platform_key.hpp"
#include "quick/tpm_helper_protocol.hpp"

// The platform key on tpm2-tss ESAPI, as the TPM helper runs it: the app itself never maps the TPM
// libraries (see helper_platform_key.hpp). The key lives in a file: the TPM's wrapped private part
// and its public part, usable only on this TPM under this owner; deleting the file deletes the
// key.
namespace pelmoran::tpm {

// The TPM's own work, each on a connection of its own that closes before it returns; none of
// them touches a file. The helper runs them; tests and the benchmark also run them in-process.
//
// Whether a TPM 2.0 answers and, with `lockout`, its dictionary-attack settings, all on one
// connection: a second could race this answer on a TPM that allows one open at a time.
store::TpmPresence probe_tpm(const std::string& tcti, bool lockout, LockoutFacts& facts);
// Makes the key under the usage authorization; nothing when the TPM did not.
std::optional<store::NewKey> make_tpm_key(const std::string& tcti,
                                          std::span<const std::uint8_t> usage_auth);
// Opens RSA-OAEP ciphertexts in order with the key that `key_blob` (a key file's content) holds,
// the key loaded once, stopping at the first that does not open. `sent` runs once the first
// decryption has gone to the TPM, before its answer is awaited: from then on the TPM may have
// judged the PIN.
quick_store::KeyPlaintexts decrypt_with_key_blob(const std::string& tcti,
                                                 std::span<const std::uint8_t> key_blob,
                                                 std::span<const std::uint8_t> usage_auth,
                                                 std::span<const quick_store::Bytes> ciphertexts,
                                                 const std::function<void()>& sent = {});

// The platform key in the process that calls it, over the key file: for tests and the benchmark,
// which measure the helper against it.
class TssPlatformKey final : public store::PlatformKey {
 public:
  TssPlatformKey(std::string tcti, std::filesystem::path key_file);

  store::TpmPresence probe_tpm() override;
  std::optional<store::NewKey> create_tpm_key(std::span<const std::uint8_t> usage_auth) override;
  bool save_tpm_key(std::span<const std::uint8_t> key_blob) override;
  quick_store::KeyPlaintexts decrypt(std::span<const std::uint8_t> usage_auth,
                                     std::span<const quick_store::Bytes> ciphertexts) override;
  bool key_exists() override;
  void delete_tpm_key() override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::string tcti_;
  std::filesystem::path key_file_;
};

}  // namespace pelmoran::tpm
