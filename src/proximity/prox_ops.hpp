#pragma once

#include "prox_page/handler.hpp"
#include "prox_page/state_core.hpp"
#include "proximity/prox_thread.hpp"

// The vault page's prox ops over the state that the phone-nearby thread publishes.
namespace pelmoran::prox {

// The published service as the prox handler reaches it: one view of the proximity state for the
// life of the process, used only with the proximity lock held.
class PublishedProxOps final : public prox_page::ProxService {
 public:
  explicit PublishedProxOps(prox::ProxService& service) : service_(service), core_(service.state) {}

  bool stopped() const override { return service_.stopped.load(); }
  ext_unlock::PhoneUnlockState& shared() override { return *service_.link; }
  std::mutex& proximity_lock() override { return service_.mutex; }
  prox_page::ProxCore& core() override { return core_; }
  prox_page::SettingsWrites& settings_writes() override { return service_.settings_writes; }
  // The store is set before the service was published and never replaced: used without the lock.
  std::optional<proximity::SealedPairing> seal_pairing(
      const proximity::PcPairingRecord& record) override {
    return service_.state.hooks.pairing_store->seal(record);
  }
  void save_pairing(const proximity::DeferredPairingSave& save) override {
    (void)service_.state.hooks.pairing_store->save(save.record, save.version);
  }
  // Set before the service was published and never replaced: read without the lock.
  const proximity::Clock& clock() const { return *service_.state.hooks.clock; }

 private:
  prox::ProxService& service_;  // the base class name hides ours in here
  prox_page::StateProxCore core_;
};

// What the handler reaches for `service` (none: not published yet), with the platform's clock,
// PC name and settings file. `service` must outlive the result's use.
prox_page::ProxEndpoint prox_ops_endpoint_for(std::function<PublishedProxOps*()> service);

// The process's own: the service that the phone-nearby thread publishes, the process-wide link.
const prox_page::ProxEndpoint& prox_ops_endpoint();

// The PC's name: "COMPUTERNAME" when it is set (empty included), else the host name.
std::optional<std::string> computer_name();

}  // namespace pelmoran::prox
