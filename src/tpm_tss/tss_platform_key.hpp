#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "lib/platform_key.hpp"

// The platform key on tpm2-tss ESAPI. The key lives in a file: the TPM's wrapped private part and
// its public part, usable only on this TPM under this owner; deleting the file deletes the key.
// Every operation opens its own connection and closes it before it returns.
namespace pelmoran::tpm {

inline constexpr char kKeyName[] = "Pelmoran-QuickUnlock";
// The key file in the local data folder, named after the key.
inline constexpr char kKeyFileName[] = "Pelmoran-QuickUnlock.key";
inline constexpr char kTctiVariable[] = "PELMORAN_TPM_TCTI";
inline constexpr char kDefaultTcti[] = "device:/dev/tpmrm0";

// The TCTI that the variable names, else the kernel's resource manager; never the library's own
// search, which would take whatever answers first.
std::string tcti_from_environment();

// Whether the TPM's lockout authorization is set (TPMA_PERMANENT's lockoutAuthSet); nothing when
// the TPM does not answer. While it is empty, any process that may open the TPM can clear the
// dictionary-attack lockout that limits guesses at the PIN.
std::optional<bool> lockout_auth_set(const std::string& tcti);

inline constexpr char kOpenLockoutText[] =
    "the TPM's lockout authorization is empty, so the PIN's guess limit holds only against other "
    "users; an administrator sets it with tpm2_changeauth -c lockout";

// Reports kOpenLockoutText under "quick unlock" when the TPM answers that its lockout
// authorization is empty; nothing otherwise.
void report_open_lockout(const std::string& tcti);

class TssPlatformKey final : public store::PlatformKey {
 public:
  TssPlatformKey(std::string tcti, std::filesystem::path key_file);

  bool tpm_usable() override;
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
  std::once_flag usable_once_;
  bool usable_ = false;
};

}  // namespace pelmoran::tpm
