// The prox ops against the real proximity core: the vault page pairs the simulated phone through
// the link, the code and the confirmation, while the phone's frames come in as the phone-nearby
// thread hands them over.
#include "prox_page/state_core.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec/codec.hpp"
#include "fakes/fake_prox_hooks.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "phone/simulated_phone.hpp"
#include "prox_page/answers.hpp"
#include "proximity/events.hpp"

namespace pelmoran::prox_page {
namespace {

using testing::ByteVec;
using testing::SimulatedPhone;

// The simulated phone's client id; to_phone keeps only indications sent to it.
constexpr proximity::ClientId kPhone = 0x1001;
// Serves both as the subscription's PDU and as the chunk size of the phone's writes, so both sides
// cut messages alike.
constexpr std::size_t kPdu = 185;

std::string text_of(const json::SecretJson& value) {
  return std::string(value.get_ref<const secret::SecretString&>().view());
}

// Each test starts with an unlocked session, an extension-unlock state that writes to an in-memory
// disk, and a fresh proximity state built on the fake hooks. Members are built in declaration
// order, so random_ and disk_ exist before phone_ and the constructor body use them.
class ProxOpsOnTheCore : public ::testing::Test {
 protected:
  ProxOpsOnTheCore() {
    ext_ = ext_unlock::ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_),
                                             std::nullopt, random_);
    shared_->attach_ext(ext_);
    shared_->session_locked = false;
    state_ =
        proximity::new_proximity_state(hooks_.take(), random_, std::nullopt, true, true, false);
  }

  // Builds a fresh StateProxCore for every request, passing the fake clock and the string DESK-7.
  ProxAnswer ask(ProxRequest request) {
    StateProxCore core(state_);
    return answer_prox_op(core, *shared_, std::move(request), hooks_.clock->monotonic, "DESK-7");
  }
  std::string written(ProxRequest request) {
    return std::string(write_answer_body(ask(std::move(request)).body).view());
  }

  // Drains everything the fake radio sent, skips other clients, and keeps only what the phone
  // reassembles into whole messages.
  std::vector<ByteVec> to_phone() {
    std::vector<ByteVec> messages;
    for (auto& [to, bytes] : hooks_.ble->take()) {
      if (to != kPhone) continue;
      if (auto m = phone_.receive_indication(bytes)) messages.push_back(std::move(*m));
    }
    return messages;
  }
  void from_phone(std::span<const std::uint8_t> payload) {
    for (const auto& write : SimulatedPhone::chunk(payload, kPdu)) {
      proximity::on_client_write(state_, kPhone, write);
    }
  }
  // Starts a pairing, strips the link prefix, base64url-decodes the rest and lets the phone scan
  // it. On any failure the expectations fail and an empty handoff is returned, so the test still
  // runs to its end.
  ByteVec start_and_scan() {
    const ProxAnswer started =
        ask(ProxPairStart{*codec::parse_uuid("8f14e45f-ceea-467f-a0e6-3f2c1d0b9a87"), "Desk"});
    const std::string link = text_of(started.body.at("qr"));
    EXPECT_TRUE(link.starts_with(kPairingLinkPrefix));
    const auto payload = codec::base64url_decode(link.substr(kPairingLinkPrefix.size()));
    EXPECT_TRUE(payload.has_value());
    auto handoff = phone_.scan_link(*payload);
    EXPECT_TRUE(handoff.has_value());
    return handoff.value_or(ByteVec{});
  }

  SystemRandom random_;
  testing::FakeProxHooks hooks_;
  std::shared_ptr<testing::FakeDisk> disk_ = std::make_shared<testing::FakeDisk>();
  std::shared_ptr<ext_unlock::ExtUnlockState> ext_;
  std::shared_ptr<ext_unlock::PhoneUnlockState> shared_ =
      std::make_shared<ext_unlock::PhoneUnlockState>();
  proximity::ProximityState state_;
  SimulatedPhone phone_{random_, "Ana's phone"};
};

TEST_F(ProxOpsOnTheCore, ThePagePairsThePhoneThroughLinkCodeAndConfirmation) {
  // Policies come first: a start is refused while proximity is off, as the last test shows.
  EXPECT_EQ(written(ProxPolicies{true, true, 60, std::nullopt}), "{}");
  EXPECT_EQ(written(ProxStatus{}),
            R"({"keepAwake":false,"linked":false,"note":null,"noteText":null,"pairedWith":null,)"
            R"("paused":false,"settings":null,"signal":null,"state":"off"})");

  const ByteVec handoff = start_and_scan();
  ASSERT_FALSE(hooks_.ble->starts.empty());
  // Starting a pairing begins advertising with an empty hint.
  EXPECT_EQ(hooks_.ble->starts.back(), proximity::AdvertisingHint{});
  EXPECT_EQ(written(ProxPairStep{}), R"({"step":"waiting"})");

  proximity::on_client_subscribed(state_, kPhone, kPdu);
  // The handoff is sent after the phone subscribes and draws exactly one reply, from which the
  // phone derives the code it shows.
  from_phone(handoff);
  auto reply = to_phone();
  ASSERT_EQ(reply.size(), 1u);
  const auto code = phone_.accept_pc_handoff(reply[0]);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(written(ProxPairStep{}),
            R"({"code":")" + *code + R"(","phoneAgreed":false,"step":"code"})");
  // Confirming before the phone agreed is refused, and the attempt stays at the code step.
  EXPECT_EQ(written(ProxPairConfirm{}), R"({"error":"not_ready"})");

  from_phone(phone_.sealed_payload());
  EXPECT_EQ(written(ProxPairStep{}),
            R"({"code":")" + *code + R"(","phoneAgreed":true,"step":"code"})");

  const ProxAnswer confirmed = ask(ProxPairConfirm{});
  auto answer = to_phone();
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_TRUE(phone_.accept_pc_payload(answer[0]).has_value());
  ASSERT_TRUE(state_.pairing.has_value());
  // The page's secret must equal the key the phone derives from the PC's share, so both ends hold
  // the same vault key.
  const auto vault_key =
      phone_.vault_key_for(std::span<const std::uint8_t, 32>(state_.pairing->v_pc.data(), 32));
  EXPECT_EQ(text_of(confirmed.body.at("secret")), codec::base64url_encode(vault_key.span()));
  const std::string id = codec::hex_encode(phone_.pairing_id());
  EXPECT_EQ(text_of(confirmed.body.at("pairingId")), id);
  EXPECT_EQ(confirmed.settings_change,
            SettingsChange(settings::PhoneNearby{id, std::nullopt, 25, std::nullopt, true, true}));
  // The pairing is saved through the store under the phone's name, announced once, and written by
  // the extension-unlock state to its disk.
  ASSERT_TRUE(hooks_.store->stored.has_value());
  EXPECT_EQ(hooks_.store->stored->phone_name, "Ana's phone");
  EXPECT_EQ(hooks_.events->pushed, std::vector<std::string>{"phone_paired"});
  EXPECT_TRUE(disk_->file.has_value());

  EXPECT_EQ(written(ProxStatus{}),
            R"({"keepAwake":false,"linked":false,"note":null,"noteText":null,)"
            R"("pairedWith":"Ana's phone","paused":false,"settings":{"baselineDbm":null,)"
            R"("farMarginDb":25,"personalTimeoutSecs":null,"unlockApp":true,)"
            R"("unlockExtension":true},"signal":null,"state":"searching"})");

  // Unpairing undoes each of those: the state's pairing, the stored pairing and the disk file go,
  // and a second event follows.
  EXPECT_EQ(written(ProxUnpair{}), "{}");
  EXPECT_FALSE(state_.pairing.has_value());
  EXPECT_FALSE(hooks_.store->stored.has_value());
  EXPECT_FALSE(disk_->file.has_value());
  EXPECT_EQ(hooks_.events->pushed, (std::vector<std::string>{"phone_paired", "phone_unpaired"}));
}

TEST_F(ProxOpsOnTheCore, ACodeTheUserRejectsIsCancelledWithoutAPairing) {
  // The two screens showed different codes: the phone never agrees, and the page cancels.
  ask(ProxPolicies{true, true, 60, std::nullopt});
  const ByteVec handoff = start_and_scan();
  proximity::on_client_subscribed(state_, kPhone, kPdu);
  from_phone(handoff);
  ASSERT_EQ(to_phone().size(), 1u);
  EXPECT_EQ(written(ProxPairConfirm{}), R"({"error":"not_ready"})");
  EXPECT_EQ(written(ProxPairCancel{}), "{}");
  EXPECT_EQ(written(ProxPairStep{}), R"({"step":"none"})");
  EXPECT_FALSE(state_.pairing.has_value());
  // No save ever reached the store.
  EXPECT_EQ(hooks_.store->saves, 0);
}

TEST_F(ProxOpsOnTheCore, PoliciesOffDuringPairingEndTheAttempt) {
  ask(ProxPolicies{true, true, 60, std::nullopt});
  start_and_scan();
  // Turning proximity off mid-attempt fails it with policy_off. The status note reports that
  // reason, and it also blocks a new start.
  EXPECT_EQ(written(ProxPolicies{false, true, 60, std::nullopt}), "{}");
  EXPECT_EQ(written(ProxPairStep{}), R"({"step":"failed","why":"policy_off"})");
  EXPECT_NE(written(ProxStatus{}).find(R"("note":"policy_off")"), std::string::npos);
  EXPECT_EQ(written(ProxPairStart{}), R"({"error":"policy_off"})");
}

}  // namespace
}  // namespace pelmoran::prox_page
