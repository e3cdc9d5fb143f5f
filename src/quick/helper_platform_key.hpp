#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "linux/fd.hpp"
#include "quick/platform_key.hpp"
#include "quick/tpm_helper_protocol.hpp"

// The platform key as the app reaches it: every TPM operation is a process of its own, the TPM
// helper, that alone maps the TPM libraries, holds their buffers and the key's authorization in
// the clear, and ends when the operation ends; whatever they leave behind dies with it. The helper
// is the program that was there when the app started (held open since), runs with an environment
// of its own, dies with the app and writes no file: the key file is the app's to read, write and
// delete.
namespace pelmoran::tpm {

// The key file in the local data folder, named after the key.
inline constexpr char kKeyFileName[] = "Pelmoran-QuickUnlock.key";
inline constexpr char kTctiVariable[] = "PELMORAN_TPM_TCTI";
inline constexpr char kDefaultTcti[] = "device:/dev/tpmrm0";
// Beside the program, as its modules are.
inline constexpr char kHelperName[] = "pelmoran-tpm-helper";

// The TCTI that the variable names, else the kernel's resource manager; never the library's own
// search, which would take whatever answers first.
std::string tcti_from_environment();

// The lines that say why the TPM's dictionary-attack lockout sets the PIN no guess limit.
inline constexpr char kOpenLockoutText[] =
    "the TPM's lockout authorization is empty, so the PIN's guess limit holds only against other "
    "users; an administrator sets it with tpm2_changeauth -c lockout";
inline constexpr char kNoIntervalText[] =
    "the TPM's lockout interval is 0, so it counts no wrong PIN and the PIN's guess limit holds "
    "only against whoever cannot write your files; an administrator sets one with "
    "tpm2_dictionarylockout -s -t SECONDS";
inline constexpr char kManyTriesText[] =
    "the TPM allows more wrong PINs before its lockout than a four-digit PIN has values, so the "
    "PIN's guess limit holds only against whoever cannot write your files; an administrator "
    "lowers it with tpm2_dictionarylockout -s -n TRIES";
// A limit past which the TPM lets every four-digit PIN be tried before it locks.
inline constexpr std::uint32_t kManyTries = 10'000;

// The lines that the settings call for, in that order; none for a TPM that limits guesses.
std::vector<std::string_view> lockout_lines(const LockoutFacts& facts);

struct HelperTimeouts {
  // A key generation: a slow TPM takes seconds for an RSA-2048 key (a software TPM a fraction of
  // one), so this is far past any that answers at all.
  std::chrono::milliseconds create{std::chrono::seconds(120)};
  // Everything else: an ECC storage key, a session, a load and a decryption.
  std::chrono::milliseconds other{std::chrono::seconds(60)};
};

class HelperPlatformKey final : public store::PlatformKey {
 public:
  // With `reporting`, a helper that cannot start is said in one line under "quick unlock" (once
  // per process), and probes read the TPM's dictionary-attack settings until one finds the TPM
  // usable, which says which of them leave the PIN no guess limit (lockout_lines).
  // Opens `helper` at once: every operation runs that file, whatever later takes its name.
  HelperPlatformKey(std::filesystem::path helper, std::string tcti, std::filesystem::path key_file,
                    bool reporting = false, HelperTimeouts timeouts = {});

  store::TpmPresence probe_tpm() override;
  std::optional<store::NewKey> create_tpm_key(std::span<const std::uint8_t> usage_auth) override;
  bool save_tpm_key(std::span<const std::uint8_t> key_blob) override;
  quick_store::KeyPlaintexts decrypt(std::span<const std::uint8_t> usage_auth,
                                     std::span<const quick_store::Bytes> ciphertexts) override;
  bool key_exists() override;
  void delete_tpm_key() override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  struct Exchange {
    // Nothing when the helper could not start, ended other than with 0, outlasted its time or
    // answered garbage.
    std::optional<HelperReply> reply;
    // The helper said that the decryption went to the TPM: from then on the TPM may have judged
    // the PIN, whatever became of its answer.
    bool sent = false;
  };
  Exchange ask(HelperRequest request, std::chrono::milliseconds timeout);

  std::filesystem::path helper_;
  io::Fd program_;
  int open_error_ = 0;
  std::string tcti_;
  std::filesystem::path key_file_;
  bool reporting_;
  HelperTimeouts timeouts_;
  std::once_flag lockout_once_;
  std::once_flag start_failure_once_;
};

}  // namespace pelmoran::tpm
