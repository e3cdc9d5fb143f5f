#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quick/platform_key.hpp"
#include "quick/tpm_helper_protocol.hpp"

// The platform key on tpm2-tss ESAPI, as the TPM helper runs it: the app itself never maps the TPM
// libraries (see helper_platform_key.hpp). The key lives in a file: the TPM's wrapped private part
// and its public part, usable only on this TPM under this owner; deleting the file deletes the
// key. Every operation opens its own connection and closes it before it returns.
namespace pelmoran::tpm {

// Whether a connection may open on `tcti`: only the TPM library's own device, swtpm and mssim
// transports, which reach a TPM outside the process through the library's own code. Others load
// libraries of any name (a module by path, libtpms running a TPM inside the helper, a resource
// manager over D-Bus through GLib).
bool tcti_supported(std::string_view tcti);

class TssPlatformKey final : public store::PlatformKey {
 public:
  TssPlatformKey(std::string tcti, std::filesystem::path key_file);

  store::TpmPresence probe_tpm() override;
  // Whether a TPM 2.0 answers and, with `lockout`, its dictionary-attack settings, all on one
  // connection: a second could race this answer on a TPM that allows one open at a time.
  store::TpmPresence probe(bool lockout, LockoutFacts& facts);
  std::optional<std::vector<std::uint8_t>> create_tpm_key(
      std::span<const std::uint8_t> usage_auth) override;
  std::expected<secret::SecretBytes, quick_store::PinUnwrapError> decrypt(
      std::span<const std::uint8_t> usage_auth, std::span<const std::uint8_t> ciphertext) override;
  bool key_exists() override;
  void delete_tpm_key() override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::optional<std::vector<std::uint8_t>> make_key_file(std::span<const std::uint8_t> usage_auth);

  std::string tcti_;
  std::filesystem::path key_file_;
};

}  // namespace pelmoran::tpm
