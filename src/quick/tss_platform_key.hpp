#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quick/platform_key.hpp"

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

// Whether a connection may open on `tcti`: only the TPM library's own device, swtpm and mssim
// transports, whose every free is wiped. Others load libraries of any name (a module by path,
// libtpms running the TPM in-process, a resource manager over D-Bus through GLib) whose buffers
// would keep the TPM's commands and responses unwiped.
bool tcti_supported(std::string_view tcti);

inline constexpr char kOpenLockoutText[] =
    "the TPM's lockout authorization is empty, so the PIN's guess limit holds only against other "
    "users; an administrator sets it with tpm2_changeauth -c lockout";

class TssPlatformKey final : public store::PlatformKey {
 public:
  // With `report_open_lockout`, the first tpm_usable also reads TPMA_PERMANENT's lockoutAuthSet
  // on its connection and reports kOpenLockoutText under "quick unlock" when it is clear: while
  // it is, any process that may open the TPM can clear the dictionary-attack lockout that limits
  // guesses at the PIN.
  TssPlatformKey(std::string tcti, std::filesystem::path key_file,
                 bool report_open_lockout = false);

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
  bool report_open_lockout_;
  std::once_flag usable_once_;
  bool usable_ = false;
};

}  // namespace pelmoran::tpm
