/*
 * A test double for the proximity core: the prox ops read and write its public fields as if they
 * were the core's own state, and each detector or session operation they call is appended by name
 * to `calls`. Pairing persistence is simulated in memory. Sealing keeps a clone of the record,
 * writing copies a sealed clone into `saved`, and clearing empties it. Deferred saves are parked
 * in `later` until taken. Every write, clear and deferral bumps `version`, so a test can tell
 * which persistence step came last.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_random.hpp"
#include "prox_page/prox_core.hpp"

namespace pelmoran::testing {

// The proximity core as the prox ops see it: plain members that a test sets and reads, and a
// log of the core operations called, in order.
class FakeProxCore final : public prox_page::ProxCore {
 public:
  bool is_available() const override { return available; }
  std::int64_t monotonic_ms() const override { return clock_ms; }
  void push_prox_event(std::string_view kind) override { events.emplace_back(kind); }
  std::optional<proximity::SealedPairing> seal_pairing(
      const proximity::PcPairingRecord& record) override {
    // With save_succeeds false nothing is recorded; otherwise the sealed value's single byte is
    // the clone's index, so the first seal gives {0} and the second {1}.
    if (!save_succeeds) return std::nullopt;
    sealed_records.push_back(record.clone());
    return proximity::SealedPairing{static_cast<std::uint8_t>(sealed_records.size() - 1)};
  }
  // Reads the index back from the sealed value's first byte and copies that clone into `saved`; an
  // index never sealed makes sealed_records.at throw. Always reports success.
  bool write_pairing(const proximity::SealedPairing& sealed) override {
    ++saves;
    ++version;
    saved = sealed_records.at(sealed.at(0)).clone();
    return true;
  }
  // Counts a save even with no pairing; with one, it parks a clone stamped with the next version,
  // so after a write at version 1 the parked save carries 2. A second call before a take replaces
  // the first.
  void save_pairing_later() override {
    ++saves;
    if (pairing_record) later = proximity::DeferredPairingSave{pairing_record->clone(), ++version};
  }
  // The parked save is handed over once; a second take gets nothing until save_pairing_later runs
  // again.
  std::optional<proximity::DeferredPairingSave> take_pairing_save() override {
    return std::exchange(later, std::nullopt);
  }
  void clear_pairing_file() override {
    ++file_clears;
    ++version;
    saved.reset();
  }
  // Ids start at 1 and rise by one per call.
  std::uint64_t new_attempt_id() override { return ++attempts; }
  Random& random() override { return rng; }

  // These return references to the members below, so whatever the code under test assigns lands
  // directly in the test's fields.
  std::optional<proximity::PcPairingRecord>& pairing() override { return pairing_record; }
  std::optional<proximity::PendingPairing>& pairing_attempt() override { return attempt; }
  std::optional<std::string>& pairing_reason() override { return reason; }
  std::optional<std::uint32_t>& personal_timeout_secs() override { return personal_timeout; }
  bool& unlock_app() override { return unlock_app_on; }
  bool& unlock_extension() override { return unlock_extension_on; }
  bool& vault_locked_by_away() override { return locked_by_away; }
  bool& extension_unlock_armed() override { return extension_armed; }
  bool& vault_reported_locked() override { return reported_locked; }
  std::optional<prox_page::PagePolicy> policy() const override { return page_policy; }
  void set_policy(const prox_page::PagePolicy& p) override { page_policy = p; }
  bool radio_on() const override { return radio; }
  bool has_client() const override { return client; }
  void clear_unlock_request() override { unlock_request = false; }
  void clear_unlock_wait() override { unlock_wait = false; }
  void clear_trusted_clients() override { trusted_clients = 0; }
  void clear_baseline_samples() override { baseline_samples.clear(); }

  // When a pairing exists, its phone name replaces whatever name the test put in `snapshot`.
  prox_page::StatusSnapshot status_snapshot() const override {
    prox_page::StatusSnapshot s = snapshot;
    if (pairing_record) s.phone_name = pairing_record->phone_name;
    return s;
  }
  void apply_detector_config() override { calls.emplace_back("apply_detector_config"); }
  void reevaluate_detector() override { calls.emplace_back("reevaluate_detector"); }
  std::optional<settings::PhoneNearby> take_baseline() override {
    calls.emplace_back("take_baseline");
    return baseline_result;
  }
  void rearm_phone_unlock() override { calls.emplace_back("rearm_phone_unlock"); }
  void reset_session_for_pairing() override { calls.emplace_back("reset_session_for_pairing"); }
  void drop_session_to_connected() override { calls.emplace_back("drop_session_to_connected"); }
  void send_message(std::span<const std::uint8_t> message) override {
    sent.emplace_back(message.begin(), message.end());
  }

  // True if the exact name appears anywhere in the call log.
  bool called(std::string_view name) const {
    for (const auto& c : calls) {
      if (c == name) return true;
    }
    return false;
  }

  FakeRandom rng;
  bool available = true;
  bool radio = true;
  bool client = true;
  std::int64_t clock_ms = 1'000;
  bool save_succeeds = true;
  int saves = 0;
  int file_clears = 0;
  std::optional<proximity::PcPairingRecord> saved;
  std::vector<proximity::PcPairingRecord> sealed_records;  // a "sealed" record is its index here
  std::uint64_t version = 0;
  std::uint64_t attempts = 0;
  std::optional<proximity::DeferredPairingSave> later;  // a save put off, not yet taken
  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::string> calls;

  std::optional<proximity::PcPairingRecord> pairing_record;
  std::optional<proximity::PendingPairing> attempt;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> personal_timeout;
  bool unlock_app_on = true;
  bool unlock_extension_on = true;
  bool locked_by_away = false;
  bool extension_armed = false;
  bool reported_locked = false;
  std::optional<prox_page::PagePolicy> page_policy;
  bool unlock_request = false;
  bool unlock_wait = false;
  int trusted_clients = 0;
  std::vector<std::int8_t> baseline_samples;
  prox_page::StatusSnapshot snapshot;
  std::optional<settings::PhoneNearby> baseline_result;
};

}  // namespace pelmoran::testing
