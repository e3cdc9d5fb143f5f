#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ext_unlock/phone_unlock.hpp"
#include "json/json.hpp"
#include "prox_page/answers.hpp"
#include "prox_page/prox_core.hpp"
#include "prox_page/request.hpp"
#include "prox_page/settings_writes.hpp"
#include "quick/endpoint.hpp"
#include "settings/settings.hpp"

// The prox ops at the desktop endpoint: whether Phone nearby can answer at all, the answer under
// the proximity lock, and the settings file kept in step after that lock is released.
namespace pelmoran::prox_page {

// The record that the phone-nearby thread publishes once Phone nearby is up; it stays for the
// life of the process.
class ProxService {
 public:
  virtual ~ProxService() = default;
  // Set once when the phone-nearby loop ended through a failure that it caught; never cleared.
  // Read without a lock.
  virtual bool stopped() const = 0;
  virtual ext_unlock::PhoneUnlockState& shared() = 0;
  virtual std::mutex& proximity_lock() = 0;
  // Only with the proximity lock held.
  virtual ProxCore& core() = 0;
  // Shared with the phone-nearby thread's own write-backs.
  virtual SettingsWrites& settings_writes() = 0;
  // "phone-nearby.bin", with no lock held (sealing may wait for the user's key service): a record
  // sealed, and a save put off under the proximity lock, written unless a newer version was.
  virtual std::optional<proximity::SealedPairing> seal_pairing(
      const proximity::PcPairingRecord& record) = 0;
  virtual void save_pairing(const proximity::DeferredPairingSave& save) = 0;
};

// The settings file as the handler changes it: runs `change` as one read-modify-write under the
// settings lock, and writes nothing when the file exists but could not be read (the defaults
// that such a read gives must never replace the user's settings). A failed save is not reported.
using SettingsUpdate = std::function<void(const std::function<void(settings::Settings&)>& change)>;

// What the handler reaches, all owned elsewhere.
struct ProxEndpoint {
  // Null until the phone-nearby thread has published its service. Read without a lock.
  std::function<ProxService*()> service;
  // The shared state of the process-wide link; null until the setup step has set the link.
  std::function<ext_unlock::PhoneUnlockState*()> link_state;
  std::function<std::int64_t()> monotonic_ms;
  // The PC's name as the platform gives it, read on every call; none when it has none.
  std::function<std::optional<std::string>()> computer_name;
  SettingsUpdate update_settings;
};

struct ProxReply {
  std::uint16_t status = 200;
  json::SecretJson body;                                  // an object; wiped when released
  std::string_view if_locked = {};                        // as ProxAnswer's
  std::optional<proximity::PairingId> undo_untaken = {};  // as ProxAnswer's
};

// Every outcome is a reply: 503 {"error":"starting"} before Phone nearby is up (except an early
// "proxVaultState", recorded and answered {} once the link is set), 503 {"error":"stopped"}
// after it stopped, else the op's answer.
ProxReply handle_prox_request(const ProxEndpoint& endpoint, ProxRequest request);
// The pairing of a confirmation whose answer the page never took, undone as undo_untaken_pairing
// says, with the settings file kept in step. No page asks for this: the app's own bridge does,
// for an answer it withheld. Nothing happens before Phone nearby is up or after it stopped.
void undo_untaken_pairing(const ProxEndpoint& endpoint, const proximity::PairingId& pairing_id);

// The prox ops as the desktop endpoint's router reaches them: a body that is not exactly one prox
// request (whitespace alone may follow it) is refused by the router; any other is answered here.
class RoutedProxOps final : public quick::ProxEndpoint {
 public:
  explicit RoutedProxOps(const prox_page::ProxEndpoint& endpoint) : endpoint_(endpoint) {}
  std::optional<quick::EndpointReply> handle_prox_body(std::string_view body) override;
  // The pairing named by the hex id that a reply's `undo_untaken` carried; any other text, or a
  // pairing no longer in place, changes nothing.
  void undo_untaken_pairing(std::string_view pairing_id_hex);

 private:
  const prox_page::ProxEndpoint& endpoint_;  // the base's name shadows ours in here
};

// The name given to the ops: the platform's name when it is valid UTF-8 (an empty one too),
// else "PC".
std::string pc_name_of(const std::optional<std::string>& platform_name);

// `phone_nearby` replaced or removed as the change says; every other field as it was.
void apply_settings_change(settings::Settings& settings, const SettingsChange& change);

}  // namespace pelmoran::prox_page
