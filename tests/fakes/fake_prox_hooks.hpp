#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proximity/hooks.hpp"

// Fakes of the seven phone-nearby hooks. `FakeProxHooks` builds them, keeps a view of each and
// hands the owning set to the proximity state.
namespace pelmoran::testing {

using proximity::AdvertisingHint;
using proximity::ClientId;

class FakeBleLink final : public proximity::BleLink {
 public:
  bool is_available() const override { return available; }
  void start_advertising(AdvertisingHint hint) override { starts.push_back(hint); }
  void stop_advertising() override { ++stops; }
  void indicate(ClientId client, std::span<const std::uint8_t> data) override {
    indications.emplace_back(client, std::vector<std::uint8_t>(data.begin(), data.end()));
  }

  // Takes the indications sent so far.
  std::vector<std::pair<ClientId, std::vector<std::uint8_t>>> take() {
    return std::exchange(indications, {});
  }

  bool available = true;
  std::vector<AdvertisingHint> starts;
  int stops = 0;
  std::vector<std::pair<ClientId, std::vector<std::uint8_t>>> indications;
};

// Confirms each lock at once, or (with `confirms` false) never: a desktop that never locks.
class FakePcLock final : public proximity::PcLock {
 public:
  void lock_pc(std::function<void()> locked) override {
    ++locks;
    if (confirms) locked();
  }
  int locks = 0;
  bool confirms = true;
};

class FakeKeepAwake final : public proximity::KeepAwake {
 public:
  void set_keep_awake(bool on) override { calls.push_back(on); }
  std::vector<bool> calls;
};

class FakeProxClock final : public proximity::Clock {
 public:
  std::int64_t monotonic_ms() const override { return monotonic; }
  std::int64_t unix_ms() const override { return unix; }
  std::int64_t idle_ms() const override { return idle; }
  void advance(std::int64_t ms) {
    monotonic += ms;
    unix += ms;
  }
  std::int64_t monotonic = 1'000'000;
  std::int64_t unix = 1'700'000'000'000;
  std::int64_t idle = 0;
};

class FakePhoneUnlockReceiver final : public proximity::PhoneUnlockReceiver {
 public:
  void cancel_phone_unlock() override {
    ++cancels;
    cancelled = true;
  }
  Delivery deliver_phone_unlock(secret::SecretBytes vault_key, bool unlock_app,
                                bool unlock_extension) override {
    deliveries.push_back(
        {std::vector<std::uint8_t>(vault_key.data(), vault_key.data() + vault_key.size()),
         unlock_app, unlock_extension});
    return delivery;
  }
  bool phone_unlock_cancelled() const override { return cancelled; }
  std::optional<bool> finish_phone_unlock() override {
    ++finishes;
    if (on_finish) on_finish();
    return std::exchange(finish_result, std::nullopt);
  }

  struct Handed {
    std::vector<std::uint8_t> key;
    bool app = false;
    bool extension = false;
  };
  bool cancelled = true;
  int cancels = 0;
  std::vector<Handed> deliveries;
  int finishes = 0;
  std::function<void()> on_finish;
  Delivery delivery = Delivery::kDelivered;
  std::optional<bool> finish_result;  // what the next finish answers
};

class FakeEventSink final : public proximity::EventSink {
 public:
  void forward_prox_event(std::string_view kind) override { logged.emplace_back(kind); }
  void push_prox_event(std::string_view kind) override { pushed.emplace_back(kind); }
  std::vector<std::string> logged;
  std::vector<std::string> pushed;
};

// Keeps the record in memory; a "sealed" record is its index among those sealed. Follows the
// store's version rule.
class FakePairingStore final : public proximity::PairingStore {
 public:
  std::optional<proximity::PcPairingRecord> load() override {
    if (!stored) return std::nullopt;
    return stored->clone();
  }
  std::optional<proximity::SealedPairing> seal(const proximity::PcPairingRecord& record) override {
    if (refuse_saves) return std::nullopt;
    sealed.push_back(record.clone());
    return proximity::SealedPairing{static_cast<std::uint8_t>(sealed.size() - 1)};
  }
  bool write(const proximity::SealedPairing& blob, std::uint64_t version) override {
    ++saves;
    if (version <= written) return false;
    written = version;
    stored = sealed.at(blob.at(0)).clone();
    return true;
  }
  void clear(std::uint64_t version) override {
    ++clears;
    if (version <= written) return;
    written = version;
    stored.reset();
  }
  std::optional<proximity::PcPairingRecord> stored;
  std::vector<proximity::PcPairingRecord> sealed;
  bool refuse_saves = false;  // sealing fails
  int saves = 0;              // writes tried
  int clears = 0;
  std::uint64_t written = 0;
};

// A paired phone for tests that need one but no real phone behind it: pairing id 22x16, the PC's
// static secret 01 00.., and the phone's public key the PC's own.
inline proximity::PcPairingRecord sample_pairing_record() {
  proximity::PcPairingRecord r;
  r.pairing_id.fill(0x22);
  r.s_pc = secret::SecretBytes(32);
  r.s_pc[0] = 1;
  r.v_pc = secret::SecretBytes(32);
  r.phone_pub = proximity::x25519_public(std::span<const std::uint8_t, 32>(r.s_pc.data(), 32));
  r.phone_name = "Pixel";
  return r;
}

// One set of fakes; `receiver` may be replaced by a real one before `take`.
struct FakeProxHooks {
  FakeBleLink* ble = nullptr;
  FakePcLock* pc_lock = nullptr;
  FakeKeepAwake* keep_awake = nullptr;
  FakeProxClock* clock = nullptr;
  FakePhoneUnlockReceiver* receiver = nullptr;
  FakeEventSink* events = nullptr;
  FakePairingStore* store = nullptr;

  // Builds the set; a real receiver, when given, takes the fake's place (`receiver` stays null).
  proximity::ProxHooks take(std::unique_ptr<proximity::PhoneUnlockReceiver> real_receiver = {},
                            std::unique_ptr<FakeProxClock> own_clock = {}) {
    auto b = std::make_unique<FakeBleLink>();
    auto l = std::make_unique<FakePcLock>();
    auto k = std::make_unique<FakeKeepAwake>();
    auto c = own_clock ? std::move(own_clock) : std::make_unique<FakeProxClock>();
    auto e = std::make_unique<FakeEventSink>();
    auto s = std::make_unique<FakePairingStore>();
    ble = b.get();
    pc_lock = l.get();
    keep_awake = k.get();
    clock = c.get();
    events = e.get();
    store = s.get();
    std::unique_ptr<proximity::PhoneUnlockReceiver> r = std::move(real_receiver);
    if (!r) {
      auto fake = std::make_unique<FakePhoneUnlockReceiver>();
      receiver = fake.get();
      r = std::move(fake);
    }
    return proximity::ProxHooks(std::move(b), std::move(l), std::move(k), std::move(c),
                                std::move(r), std::move(e), std::move(s));
  }
};

}  // namespace pelmoran::testing
