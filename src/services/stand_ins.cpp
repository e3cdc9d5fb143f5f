// Stand-ins for the subsystems that are not built yet: each does nothing, so that the shell runs
// through every step with nothing on the other side.
#include "services/services.hpp"

namespace pelmoran::services {
namespace {

class QuickStandIn final : public QuickUnlock {
 public:
  void clear_kept_entry() override {}
  void init_backend(const std::filesystem::path&, bool) override { ready_ = true; }
  bool backend_ready() const override { return ready_; }
  void housekeep_tpm_key() override {}
  void forget_account() override {}
  void delete_tpm_key() override {}
  void hello_check_probe() override {}

 private:
  bool ready_ = false;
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

PhoneNearby& phone_nearby() {
  static ProxStandIn instance;
  return instance;
}

}  // namespace pelmoran::services
