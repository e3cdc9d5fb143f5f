// Stand-ins for the subsystems that are not built yet: each does nothing, so that the shell runs
// through every step with nothing on the other side.
#include <cstdlib>

#include "services/services.hpp"

namespace pelmoran::services {
namespace {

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

}  // namespace

ExtensionBridge& extension_bridge() {
  static BridgeStandIn instance;
  return instance;
}

}  // namespace pelmoran::services
