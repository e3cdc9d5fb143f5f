// The extension bridge as the tray application uses it. The host role and the clean-up run call
// the host and the registration directly, so that they map none of what this needs.
#include <utility>

#include "ext_bridge/ext_server.hpp"
#include "ext_bridge/registration.hpp"
#include "ext_unlock/phone_unlock.hpp"
#include "linux/sealed_file.hpp"
#include "random/random.hpp"
#include "services/services.hpp"

namespace pelmoran::services {
namespace {

class Bridge final : public ExtensionBridge {
 public:
  void register_native_host(const std::filesystem::path& folder) override {
    ext_host::register_native_host(folder);
  }

  void unregister_native_host(const std::filesystem::path& folder) override {
    ext_host::unregister_native_host(folder);
  }

  std::shared_ptr<ext_unlock::ExtUnlockState> create_ext_state(
      const std::filesystem::path& folder) override {
    static SystemRandom random;
    return ext_unlock::ExtUnlockState::build_from_record(
        prox::sealed_file_for(folder / prox::kExtKeyFile, prox::user_protector()), random);
  }

  void run_ext_pipe_server(std::shared_ptr<ext_unlock::ExtUnlockState> state) override {
    ext_host::run_ext_pipe_server(std::move(state));
  }

  void release_ext_socket() override { ext_host::release_ext_socket(); }

  bool forget_ext_keypair() override {
    const auto* link = ext_unlock::prox_link();
    auto* state = link != nullptr ? link->shared->ext() : nullptr;
    if (state == nullptr) return false;
    state->forget_ext_keypair();
    return true;
  }
};

}  // namespace

ExtensionBridge& extension_bridge() {
  static Bridge instance;
  return instance;
}

}  // namespace pelmoran::services
