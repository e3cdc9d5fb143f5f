// Phone nearby as the desktop shell sees it.
#include "linux/sealed_file.hpp"
#include "proximity/prox_ops.hpp"
#include "proximity/prox_thread.hpp"
#include "services/services.hpp"

namespace pelmoran::services {
namespace {

// Adapts the prox module's free functions to PhoneNearby and keeps no state of its own.
class ProxService final : public PhoneNearby {
 public:
  // Empty when no sealed store exists for the file; otherwise the plaintext of a checked load.
  std::optional<secret::SecretBytes> load_sealed_file(const std::filesystem::path& file) override {
    const auto store = prox::sealed_file_for(file, prox::user_protector());
    if (!store) return std::nullopt;
    return store->load_checked().plaintext;
  }

  // Runs prox_thread_main on the caller's thread, regrouping the two page notifiers into prox's
  // own argument type.
  void phone_nearby_entry(const std::filesystem::path& local_data_folder,
                          thread::Receiver<ext_unlock::ProxMessage> inbox,
                          ProxPageNotifiers notifiers) override {
    prox::prox_thread_main(
        {local_data_folder,
         std::move(inbox),
         {std::move(notifiers.lock_vault_on_away), std::move(notifiers.notify_vault_page)}});
  }

  // Counts as up in every phase after kStarting.
  bool is_up() const override { return prox::prox_phase() != prox::ProxPhase::kStarting; }

  // Returns false when no service exists; otherwise the snapshot is taken under the service mutex
  // and needs both kNear and an established session.
  bool is_phone_near() override {
    prox::ProxService* service = prox::prox_service();
    if (service == nullptr) return false;
    std::lock_guard lock(service->mutex);
    const auto status = proximity::status_snapshot(service->state);
    return status.mode == proximity::DetectorMode::kNear && status.session_established;
  }

  // "proxSignedOut" when the vault address changes, as the page's op would be answered: after a
  // stop nothing is forgotten.
  void sign_out() override {
    (void)prox_page::handle_prox_request(prox::prox_ops_endpoint(), prox_page::ProxSignedOut{});
  }

  const prox_page::ProxEndpoint& prox_ops_endpoint() override { return prox::prox_ops_endpoint(); }
};

}  // namespace

// Function-local static: one shared instance, built on the first call.
PhoneNearby& phone_nearby() {
  static ProxService instance;
  return instance;
}

}  // namespace pelmoran::services
