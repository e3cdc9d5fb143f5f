// Stand-ins for the subsystems that are not built yet: each does nothing, so that the shell runs
// through every step with nothing on the other side.
#include <cstdlib>

#include "lib/hello_provider.hpp"
#include "services/services.hpp"

namespace pelmoran::services {
namespace {

class QuickStandIn final : public QuickUnlock {
 public:
  void clear_kept_entry() override { quick::clear_kept_entry(kept_); }
  void init_backend(const std::filesystem::path&, bool) override { ready_ = true; }
  bool backend_ready() const override { return ready_; }
  void housekeep_tpm_key() override {}
  void forget_account() override {}
  void delete_tpm_key() override {}
  void hello_check_probe() override { store::hello_check_probe(); }
  quick::KeptEntrySlot& kept_entry_slot() override { return kept_; }
  // The stand-in has no backend: quick ops answer as they do without one.
  quick::QuickBackend* backend() override { return nullptr; }

 private:
  bool ready_ = false;
  quick::KeptEntrySlot kept_;
};

class BridgeStandIn final : public ExtensionBridge {
 public:
  [[noreturn]] void run_native_host() override { std::_Exit(0); }
  void register_native_host(const std::filesystem::path&) override {}
  void unregister_native_host(const std::filesystem::path&) override {}
  std::optional<std::array<std::uint8_t, 32>> ext_record_public_key(
      std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
  void create_ext_state(std::optional<std::array<std::uint8_t, 32>>) override {}
  void run_ext_pipe_server() override {}
  bool forget_ext_keypair() override { return false; }
};

class ProxStandIn final : public PhoneNearby {
 public:
  std::optional<secret::SecretBytes> load_sealed_file(const std::filesystem::path&) override {
    return std::nullopt;
  }
  void phone_nearby_entry(const std::filesystem::path&) override {}
  bool is_up() const override { return false; }
  void sign_out() override {}
};

}  // namespace

QuickUnlock& quick_unlock() {
  static QuickStandIn instance;
  return instance;
}

ExtensionBridge& extension_bridge() {
  static BridgeStandIn instance;
  return instance;
}

PhoneNearby& phone_nearby() {
  static ProxStandIn instance;
  return instance;
}

}  // namespace pelmoran::services
