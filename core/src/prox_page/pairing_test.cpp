#include "prox_page/pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "codec/codec.hpp"
#include "crypto/sealed_payload.hpp"
#include "fakes/fake_flow_platform.hpp"
#include "fakes/fake_prox_core.hpp"
#include "fakes/fake_prox_hooks.hpp"
#include "fakes/fake_random.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "phone/simulated_phone.hpp"
#include "prox_page/awaited_takes.hpp"
#include "proximity/link.hpp"
#include "shell/close_flow.hpp"
#include "shell/lock_flow.hpp"
#include "shell/session_events.hpp"

namespace pelmoran::prox_page {
namespace {

using testing::FakeProxCore;
using testing::SimulatedPhone;

constexpr std::string_view kAccount = "0f8e3b2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b";

std::string written(const ProxAnswer& answer) {
  return std::string(write_answer_body(answer.body).view());
}

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(PcName, CleanedOfControlsAndOuterWhiteSpaceAndCutAt64Characters) {
  const std::string sixty_four = repeat("\xC3\xA9", 64);  // "é" 64 times: 128 bytes
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Desk PC", "Desk PC"},
      {"  Desk\tPC  ", "DeskPC"},
      {"\x01"
       "Desk\x7F PC\xC2\x85",
       "Desk PC"},  // U+0085 is a control character
      {"\xC2\xA0\xE3\x80\x80"
       "Desk\xE2\x80\xA8",
       "Desk"},  // no-break, ideographic, line separator
      {"\xE2\x80\x8B"
       "Desk",
       "\xE2\x80\x8B"
       "Desk"},  // zero-width space is no white space
      {"", "PC"},
      {"   ", "PC"},
      {"\t\n\r", "PC"},
      {"\xC2\xA0", "PC"},
      {repeat("x", 70), repeat("x", 64)},
      {sixty_four + "zz", sixty_four},
      {repeat("\xF0\x9F\x93\xB1", 65), repeat("\xF0\x9F\x93\xB1", 64)},  // one character each
      {repeat("x", 60) + "    yyyy", repeat("x", 60)},   // trimmed again after the cut
      {"   " + repeat("x", 64) + "y", repeat("x", 64)},  // the cut counts after the first trim
  };
  for (const auto& c : cases) EXPECT_EQ(clean_pc_name(c.in), c.out) << c.in;
}

class ProxPairing : public ::testing::Test {
 public:  // the failure cases below build payloads through the fixture
  ProxAnswer ask(ProxRequest request, std::string_view pc_name = "DESK-7") {
    return answer_prox_op(core_, shared_, std::move(request), 0, pc_name);
  }
  ProxAnswer start(std::optional<std::string> name = std::nullopt) {
    return ask(ProxPairStart{*codec::parse_uuid(kAccount), std::move(name)});
  }
  static std::vector<std::uint8_t> link_payload(const ProxAnswer& answer) {
    const auto& link = answer.body.at("qr").get_ref<const secret::SecretString&>();
    EXPECT_TRUE(link.view().starts_with(kPairingLinkPrefix));
    return *codec::base64url_decode(link.view().substr(kPairingLinkPrefix.size()));
  }
  // What the phone-nearby thread does with the phone's handoff and its sealed payload.
  void handoff(SimulatedPhone& phone, const ProxAnswer& started, bool send_payload = true) {
    auto frame = phone.scan_link(link_payload(started));
    ASSERT_TRUE(frame.has_value());
    auto reply = proximity::accept_phone_handoff(core_.attempt->attempt, *frame, core_.clock_ms);
    ASSERT_TRUE(reply.has_value());
    core_.attempt->code = reply->code;
    const auto phone_code = phone.accept_pc_handoff(proximity::build_pc_handoff_frame(*reply));
    ASSERT_TRUE(phone_code.has_value());
    ASSERT_EQ(*phone_code, reply->code);
    if (send_payload) core_.attempt->phone_payload = phone.sealed_payload();
  }
  // A payload that the phone might have sealed, with any plaintext.
  std::vector<std::uint8_t> seal_for_attempt(std::span<const std::uint8_t> plaintext) {
    const auto& h = *core_.attempt->attempt.handoff;
    return crypto::seal_v1(std::span<const std::uint8_t, 32>(h.pair_key.data(), 32),
                           crypto::as_bytes(h.transcript), plaintext, phone_random_);
  }
  void attach_ext() {
    ext_ = ext_unlock::ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_),
                                             std::nullopt, ext_random_);
    shared_.attach_ext(ext_);
  }

  FakeProxCore core_;
  ext_unlock::PhoneUnlockState shared_;
  SystemRandom phone_random_;
  testing::FakeRandom ext_random_;
  std::shared_ptr<testing::FakeDisk> disk_ = std::make_shared<testing::FakeDisk>();
  std::shared_ptr<ext_unlock::ExtUnlockState> ext_;
};

TEST_F(ProxPairing, StartRefusesInOrderAndChangesNothing) {
  const struct {
    bool available;
    std::optional<PagePolicy> policy;
    bool radio;
    std::string_view body;
  } cases[] = {
      {false, PagePolicy{false, false, 0}, false, R"({"error":"no_peripheral_role"})"},
      {true, PagePolicy{false, false, 0}, false, R"({"error":"policy_off"})"},
      {true, PagePolicy{true, false, 0}, false, R"({"error":"bluetooth_off"})"},
      {true, std::nullopt, false, R"({"error":"bluetooth_off"})"},
  };
  core_.reason = "expired";
  for (const auto& c : cases) {
    core_.available = c.available;
    core_.page_policy = c.policy;
    core_.radio = c.radio;
    const ProxAnswer answer = start();
    EXPECT_EQ(written(answer), c.body);
    EXPECT_EQ(answer.settings_change, SettingsChange(KeepSettings{}));
  }
  EXPECT_FALSE(core_.attempt.has_value());
  EXPECT_EQ(core_.reason, std::optional<std::string>("expired"));
  EXPECT_EQ(core_.rng.drawn(), 0u);
  EXPECT_TRUE(core_.calls.empty());
}

TEST_F(ProxPairing, StartAnswersTheLinkOfAFreshAttempt) {
  core_.reason = "expired";
  core_.unlock_request = core_.unlock_wait = true;
  const ProxAnswer answer = start("  Büro\t-PC ");
  const auto& link = answer.body.at("qr").get_ref<const secret::SecretString&>();
  const std::string name = "Büro-PC";
  // 81 + n bytes of payload, the version byte 0x01 giving the first character "A".
  const std::size_t payload_size = 81 + name.size();
  EXPECT_EQ(link.size(), kPairingLinkPrefix.size() + (payload_size * 4 + 2) / 3);
  EXPECT_EQ(link[kPairingLinkPrefix.size()], 'A');

  // The generator's bytes count up: the handoff secret is drawn first (0 to 31), then the
  // nonce (32 to 47), then the link secret (48 to 79).
  const auto payload = link_payload(answer);
  ASSERT_EQ(payload.size(), payload_size);
  EXPECT_EQ(payload[0], 0x01);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(payload[1 + i], 48 + i);
  std::array<std::uint8_t, 32> handoff_secret{};
  proximity::Key32 pc_public{};
  std::array<std::uint8_t, 16> nonce{};
  for (std::uint8_t i = 0; i < 32; ++i) handoff_secret[i] = i;
  for (std::uint8_t i = 0; i < 16; ++i) nonce[i] = static_cast<std::uint8_t>(32 + i);
  pc_public = proximity::x25519_public(handoff_secret);
  const auto commitment = proximity::pairing_commitment(pc_public, nonce);
  EXPECT_TRUE(std::equal(commitment.begin(), commitment.end(), payload.begin() + 33));
  const auto account = codec::parse_uuid(kAccount)->bytes;
  EXPECT_TRUE(std::equal(account.begin(), account.end(), payload.begin() + 65));
  EXPECT_EQ(std::string(payload.begin() + 81, payload.end()), name);

  ASSERT_TRUE(core_.attempt.has_value());
  EXPECT_EQ(core_.attempt->attempt.pc_name, name);
  EXPECT_EQ(core_.attempt->attempt.started_ms, core_.clock_ms);
  EXPECT_EQ(core_.attempt->attempt.pc_public, pc_public);
  EXPECT_FALSE(core_.attempt->code || core_.attempt->phone_payload);
  EXPECT_EQ(core_.reason, std::nullopt);
  EXPECT_FALSE(core_.unlock_request || core_.unlock_wait);
  EXPECT_EQ(core_.calls,
            (std::vector<std::string>{"reset_session_for_pairing", "reevaluate_detector"}));
  EXPECT_EQ(answer.settings_change, SettingsChange(KeepSettings{}));
  EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"waiting"})");
}

TEST_F(ProxPairing, StartNamesThePcByTheCallerWhenThePageGivesNone) {
  const auto name_in = [](const ProxAnswer& answer) {
    const auto payload = link_payload(answer);
    return std::string(payload.begin() + 81, payload.end());
  };
  EXPECT_EQ(name_in(ask(ProxPairStart{{}, std::nullopt}, " WORKSTATION ")), "WORKSTATION");
  EXPECT_EQ(name_in(ask(ProxPairStart{{}, std::nullopt}, "")), "PC");
  EXPECT_EQ(name_in(ask(ProxPairStart{{}, ""}, "WORKSTATION")), "PC");
}

TEST_F(ProxPairing, ASecondStartReplacesTheFirstWithFreshSecrets) {
  SimulatedPhone phone(phone_random_, "Phone");
  const ProxAnswer first = start();
  handoff(phone, first);
  const ProxAnswer second = start();
  EXPECT_NE(link_payload(first), link_payload(second));
  EXPECT_FALSE(core_.attempt->code.has_value());
  EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"waiting"})");
}

TEST_F(ProxPairing, StepFollowsTheAttemptAndKeepsAFailureUntilTheNextStart) {
  EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"none"})");
  SimulatedPhone phone(phone_random_, "Phone");
  const ProxAnswer started = start();
  handoff(phone, started, /*send_payload=*/false);
  const std::string code = *core_.attempt->code;
  EXPECT_EQ(written(ask(ProxPairStep{})),
            R"({"code":")" + code + R"(","phoneAgreed":false,"step":"code"})");
  core_.attempt->phone_payload = phone.sealed_payload();
  EXPECT_EQ(written(ask(ProxPairStep{})),
            R"({"code":")" + code + R"(","phoneAgreed":true,"step":"code"})");

  // The thread ended the attempt: the reason holds, and a cancel finds nothing to cancel.
  core_.attempt.reset();
  core_.reason = "expired";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"failed","why":"expired"})");
    EXPECT_EQ(written(ask(ProxPairCancel{})), "{}");
  }
  start();
  EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"waiting"})");
}

TEST_F(ProxPairing, ConfirmStoresThePairingThatThePhoneAgreesOn) {
  attach_ext();
  SimulatedPhone phone(phone_random_, "Ana's phone");
  handoff(phone, start());
  core_.personal_timeout = 77;
  core_.unlock_app_on = false;
  core_.locked_by_away = core_.extension_armed = true;
  core_.trusted_clients = 3;
  core_.baseline_samples = {-60, -61};
  core_.calls.clear();

  const ProxAnswer answer = ask(ProxPairConfirm{});
  ASSERT_EQ(core_.sent.size(), 1u);
  ASSERT_TRUE(phone.accept_pc_payload(core_.sent[0]).has_value());

  ASSERT_TRUE(core_.pairing_record.has_value());
  const auto& record = *core_.pairing_record;
  EXPECT_EQ(record.pairing_id, phone.pairing_id());
  EXPECT_EQ(record.phone_name, "Ana's phone");
  EXPECT_EQ(record.phone_pub, phone.static_public());
  EXPECT_EQ(record.far_margin_db, 25);
  EXPECT_EQ(record.baseline_dbm, std::nullopt);
  ASSERT_TRUE(core_.saved.has_value());
  EXPECT_EQ(core_.saved->pairing_id, record.pairing_id);

  const auto vault_key =
      phone.vault_key_for(std::span<const std::uint8_t, 32>(record.v_pc.data(), 32));
  const std::string id = codec::hex_encode(record.pairing_id);
  EXPECT_EQ(written(answer), R"({"pairingId":")" + id + R"(","secret":")" +
                                 codec::base64url_encode(vault_key.span()) + "\"}");
  EXPECT_EQ(answer.settings_change,
            SettingsChange(settings::PhoneNearby{id, std::nullopt, 25, std::nullopt, true, true}));
  EXPECT_EQ(record.vault_check,
            proximity::vault_key_check(std::span<const std::uint8_t, 32>(vault_key.data(), 32)));

  EXPECT_FALSE(core_.attempt.has_value());
  EXPECT_EQ(core_.personal_timeout, std::nullopt);
  EXPECT_TRUE(core_.unlock_app_on && core_.unlock_extension_on);
  EXPECT_FALSE(core_.locked_by_away || core_.extension_armed);
  EXPECT_EQ(core_.trusted_clients, 0);
  EXPECT_TRUE(core_.baseline_samples.empty());
  EXPECT_EQ(core_.events, std::vector<std::string>{"phone_paired"});
  EXPECT_EQ(core_.calls,
            (std::vector<std::string>{"drop_session_to_connected", "apply_detector_config"}));
  EXPECT_TRUE(disk_->file.has_value());  // the extension's key pair, under the vault key
  EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"none"})");
}

TEST_F(ProxPairing, ConfirmTooEarlyLeavesTheAttempt) {
  EXPECT_EQ(written(ask(ProxPairConfirm{})), R"({"error":"not_ready"})");
  SimulatedPhone phone(phone_random_, "Phone");
  handoff(phone, start(), /*send_payload=*/false);
  EXPECT_EQ(written(ask(ProxPairConfirm{})), R"({"error":"not_ready"})");
  core_.attempt->phone_payload = phone.sealed_payload();
  core_.client = false;
  EXPECT_EQ(written(ask(ProxPairConfirm{})), R"({"error":"not_ready"})");
  ASSERT_TRUE(core_.attempt.has_value());
  EXPECT_TRUE(core_.attempt->phone_payload.has_value());
  EXPECT_EQ(core_.reason, std::nullopt);
  EXPECT_TRUE(core_.sent.empty());
}

TEST_F(ProxPairing, ConfirmFailuresEndTheAttemptWithTheirReason) {
  const auto plaintext = [](std::string_view name, std::uint8_t type = 0x30) {
    std::vector<std::uint8_t> p{type};
    proximity::Key32 pub = proximity::x25519_public(std::array<std::uint8_t, 32>{9});
    p.insert(p.end(), pub.begin(), pub.end());
    p.insert(p.end(), name.begin(), name.end());
    return p;
  };
  const std::vector<std::uint8_t> zero_key_plaintext = [] {
    std::vector<std::uint8_t> p(33, 0);
    p[0] = 0x30;
    p.push_back('P');
    return p;
  }();
  const struct {
    std::string_view label;
    std::function<std::vector<std::uint8_t>(ProxPairing&)> payload;
    std::string_view reason;
  } cases[] = {
      {"wrong key",
       [](ProxPairing& t) {
         auto sealed = t.seal_for_attempt(std::vector<std::uint8_t>(40, 1));
         sealed.back() ^= 1;
         return sealed;
       },
       "decrypt"},
      {"short", [](ProxPairing&) { return std::vector<std::uint8_t>(24, 1); }, "decrypt"},
      {"bad version",
       [](ProxPairing& t) {
         auto sealed = t.seal_for_attempt(std::vector<std::uint8_t>(40, 1));
         sealed[0] = 2;
         return sealed;
       },
       "decrypt"},
      {"65 characters",
       [&](ProxPairing& t) { return t.seal_for_attempt(plaintext(repeat("n", 65))); }, "keys"},
      {"line break", [&](ProxPairing& t) { return t.seal_for_attempt(plaintext("Ana\nPhone")); },
       "keys"},
      {"C1 control", [&](ProxPairing& t) { return t.seal_for_attempt(plaintext("Ana\xC2\x9B")); },
       "keys"},
      {"no name", [&](ProxPairing& t) { return t.seal_for_attempt(plaintext("")); }, "keys"},
      {"not UTF-8", [&](ProxPairing& t) { return t.seal_for_attempt(plaintext("Ana\xC3")); },
       "keys"},
      {"wrong type", [&](ProxPairing& t) { return t.seal_for_attempt(plaintext("Ana", 0x31)); },
       "keys"},
      {"zero key", [&](ProxPairing& t) { return t.seal_for_attempt(zero_key_plaintext); },
       "decrypt"},
  };
  for (const auto& c : cases) {
    SimulatedPhone phone(phone_random_, "Phone");
    handoff(phone, start(), /*send_payload=*/false);
    core_.attempt->phone_payload = c.payload(*this);
    core_.calls.clear();
    const ProxAnswer answer = ask(ProxPairConfirm{});
    EXPECT_EQ(written(answer), R"({"error":"pairing: )" + std::string(c.reason) + "\"}") << c.label;
    EXPECT_EQ(answer.settings_change, SettingsChange(KeepSettings{}));
    EXPECT_FALSE(core_.attempt.has_value());
    EXPECT_FALSE(core_.pairing_record.has_value());
    EXPECT_TRUE(core_.sent.empty());
    EXPECT_EQ(core_.calls, std::vector<std::string>{"reevaluate_detector"});
    EXPECT_EQ(written(ask(ProxPairStep{})),
              R"({"step":"failed","why":")" + std::string(c.reason) + "\"}");
  }

  // The phone-nearby thread has not accepted a handoff yet, but a payload is there.
  start();
  core_.attempt->phone_payload = std::vector<std::uint8_t>(60, 0);
  EXPECT_EQ(written(ask(ProxPairConfirm{})), R"({"error":"pairing: step"})");
  EXPECT_EQ(core_.reason, std::optional<std::string>("step"));
}

TEST_F(ProxPairing, AFailedSaveLeavesThePcUnpairedAndTellsThePhoneNothing) {
  SimulatedPhone phone(phone_random_, "Phone");
  handoff(phone, start());
  core_.save_succeeds = false;
  const ProxAnswer answer = ask(ProxPairConfirm{});
  EXPECT_EQ(written(answer), R"({"error":"not_saved"})");
  EXPECT_EQ(answer.settings_change, SettingsChange(KeepSettings{}));
  EXPECT_FALSE(core_.pairing_record.has_value());
  EXPECT_FALSE(core_.attempt.has_value());
  EXPECT_TRUE(core_.sent.empty());
  EXPECT_TRUE(core_.events.empty());
  EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"failed","why":"not_saved"})");
}

// The confirmation seals with no lock held, its attempt kept in place and marked: a second
// confirmation meanwhile is not ready, and whatever ends the attempt meanwhile (a cancel, an
// unpair, the phone leaving, a new attempt that reaches its own confirmation) ends the pairing
// too: nothing is written, put in place or sent, and a later attempt is left to finish itself.
TEST_F(ProxPairing, AnAttemptEndedWhileItsPairingIsSealedKeepsNoPairing) {
  struct Case {
    const char* name;
    bool old_pairing;
    std::function<void()> meanwhile;
    const char* answer;
  };
  SimulatedPhone later_phone(phone_random_, "Later");
  std::optional<PairConfirmation> later;
  const Case cases[] = {
      {"cancelled", false, [&] { ask(ProxPairCancel{}); }, R"({"error":"not_saved"})"},
      {"unpaired", true, [&] { ask(ProxUnpair{}); }, R"({"error":"not_saved"})"},
      {"phone gone, paired before", true,
       [&] {
         core_.attempt.reset();
         core_.reason = "link";
       },
       R"({"error":"pairing: link"})"},
      {"cancelled, and a new attempt confirming", true,
       [&] {
         ask(ProxPairCancel{});
         handoff(later_phone, start());
         auto begun = begin_pair_confirm(core_, shared_);
         ASSERT_TRUE(std::holds_alternative<PairConfirmation>(begun));
         later = std::move(std::get<PairConfirmation>(begun));
       },
       R"({"error":"not_saved"})"},
      // The page locked since it asked: it is answered as a confirm after the lock is, with no
      // key, and the PC stays as it was, whoever ends the attempt first.
      {"vault locked", true, [&] { ext_unlock::note_vault_lock(shared_); },
       R"({"error":"not_ready"})"},
      {"vault locked, the phone-nearby thread ended it", false,
       [&] {
         ext_unlock::note_vault_lock(shared_);
         EXPECT_TRUE(end_attempt_ended_by_lock(core_, shared_));
       },
       R"({"error":"not_ready"})"},
      {"vault locked, and a new attempt confirming", true,
       [&] {
         ext_unlock::note_vault_lock(shared_);
         handoff(later_phone, start());
         auto begun = begin_pair_confirm(core_, shared_);
         ASSERT_TRUE(std::holds_alternative<PairConfirmation>(begun));
         later = std::move(std::get<PairConfirmation>(begun));
       },
       R"({"error":"not_ready"})"},
  };
  attach_ext();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_ = FakeProxCore{};
    later.reset();
    if (c.old_pairing) core_.pairing_record = testing::sample_pairing_record();
    SimulatedPhone phone(phone_random_, "Phone");
    handoff(phone, start());
    auto begun = begin_pair_confirm(core_, shared_);
    ASSERT_TRUE(std::holds_alternative<PairConfirmation>(begun));
    auto& confirmation = std::get<PairConfirmation>(begun);
    EXPECT_EQ(written(ask(ProxPairConfirm{})), R"({"error":"not_ready"})");
    const auto sealed = core_.seal_pairing(confirmation.record);
    c.meanwhile();
    const auto reason = core_.reason;
    const ProxAnswer answer = finish_pair_confirm(core_, shared_, confirmation, sealed);
    EXPECT_EQ(written(answer), c.answer);
    EXPECT_TRUE(core_.sent.empty());
    EXPECT_FALSE(confirmation.enrollment);
    EXPECT_FALSE(core_.saved);
    EXPECT_EQ(core_.reason, reason);
    // The pairing in place before stays, unless the unpair took it.
    if (core_.pairing_record) {
      EXPECT_EQ(core_.pairing_record->phone_name, "Pixel");
    } else {
      EXPECT_TRUE(!c.old_pairing || std::string_view(c.name) == "unpaired");
    }
    if (!later) {
      EXPECT_FALSE(core_.attempt);
      EXPECT_EQ(written(ask(ProxPairStep{})),
                core_.reason ? R"({"step":"failed","why":")" + *core_.reason + R"("})"
                             : std::string(R"({"step":"none"})"));
    }
    if (later) {
      // The later attempt is untouched, and its own finish pairs its phone.
      ASSERT_TRUE(core_.attempt && core_.attempt->confirming);
      const auto later_sealed = core_.seal_pairing(later->record);
      const ProxAnswer paired = finish_pair_confirm(core_, shared_, *later, later_sealed);
      ASSERT_EQ(paired.body.count("pairingId"), 1u);
      ASSERT_EQ(core_.sent.size(), 1u);
      EXPECT_TRUE(later_phone.accept_pc_payload(core_.sent[0]));
      EXPECT_EQ(core_.pairing_record->phone_name, "Later");
    }
  }
}

// Every road by which the app locks the vault page goes through the lock flow, and each ends a
// pairing attempt in progress, wherever it stood: the page then finds none (a confirm is not
// ready, a step says none), the attempt's secrets are gone, the detector is re-evaluated, and
// nothing is paired, written or sent. A lock never waits for the proximity lock: whoever takes it
// next (the phone-nearby thread before any step, or any prox op) ends the attempt. An attempt
// begun after the lock pairs as ever.
TEST_F(ProxPairing, EveryRoadOfALockEndsThePairingAttemptInProgress) {
  using namespace std::chrono_literals;
  struct Desktop {
    testing::FakeFlowPlatform fake;
    shell::LockFlow lock_flow{fake};
    shell::CloseFlow close_flow{fake, lock_flow};
  };
  // The session watch's sink posts to the main thread, where the lock flow lives.
  struct Sink final : shell::SessionWatchSink {
    explicit Sink(shell::LockFlow& to) : flow(to) {}
    void lock_vault(std::chrono::nanoseconds delay, std::function<void()> decided) override {
      flow.lock_vault(delay, std::move(decided));
    }
    shell::LockFlow& flow;
  };
  const auto session = [](shell::SessionEventKind kind) {
    return [kind](Desktop& d) {
      Sink sink(d.lock_flow);
      shell::handle_session_event({kind}, nullptr, &sink, 0ns);
    };
  };
  const struct {
    const char* road;
    std::function<void(Desktop&)> lock;
  } roads[] = {
      {"Lock now", [](Desktop& d) { d.lock_flow.lock_vault(shell::LockFlow::kLockNowDelay); }},
      {"window closed to the tray",
       [](Desktop& d) {
         d.close_flow.on_vault_close_requested();
         d.fake.answer(d.fake.scripts.size() - 1, R"("stay")");
       }},
      {"session lock", session(shell::SessionEventKind::kLock)},
      {"logoff", session(shell::SessionEventKind::kLogoff)},
      {"remote disconnect", session(shell::SessionEventKind::kRemoteDisconnect)},
      {"console disconnect", session(shell::SessionEventKind::kConsoleDisconnect)},
      {"suspend", session(shell::SessionEventKind::kSuspend)},
      {"phone away", [](Desktop& d) { d.lock_flow.lock_vault(shell::kSessionLockDelay); }},
      {"web process ended", [](Desktop& d) { d.lock_flow.lock_vault(0ns); }},
  };
  enum class Stage { kWaiting, kCode, kAgreed };
  enum class First { kPhoneNearbyThread, kStep, kConfirm };
  for (const auto& road : roads) {
    for (const Stage stage : {Stage::kWaiting, Stage::kCode, Stage::kAgreed}) {
      for (const First first : {First::kPhoneNearbyThread, First::kStep, First::kConfirm}) {
        SCOPED_TRACE(::testing::Message() << road.road << ", stage " << static_cast<int>(stage)
                                          << ", first " << static_cast<int>(first));
        core_ = FakeProxCore{};
        core_.pairing_record = testing::sample_pairing_record();
        SimulatedPhone phone(phone_random_, "Phone");
        const ProxAnswer started = start();
        if (stage != Stage::kWaiting) handoff(phone, started, stage == Stage::kAgreed);
        Desktop desktop;
        desktop.fake.address = *url::parse("https://vault.example/");
        desktop.fake.window_visible = true;
        desktop.fake.on_lock_noted = [&] { ext_unlock::note_vault_lock(shared_); };
        const int noted = desktop.fake.locks_noted;
        road.lock(desktop);
        ASSERT_GT(desktop.fake.locks_noted, noted) << "the road went through the lock flow";
        core_.calls.clear();

        switch (first) {
          case First::kPhoneNearbyThread:
            EXPECT_TRUE(end_attempt_ended_by_lock(core_, shared_));
            EXPECT_FALSE(end_attempt_ended_by_lock(core_, shared_)) << "ended once";
            break;
          case First::kStep:
            EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"none"})");
            break;
          case First::kConfirm:
            EXPECT_EQ(written(ask(ProxPairConfirm{})), R"({"error":"not_ready"})");
            break;
        }
        EXPECT_FALSE(core_.attempt);
        EXPECT_EQ(core_.calls, std::vector<std::string>{"reevaluate_detector"});
        EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"none"})");
        EXPECT_EQ(written(ask(ProxPairConfirm{})), R"({"error":"not_ready"})");
        EXPECT_FALSE(core_.saved);
        EXPECT_TRUE(core_.sent.empty());
        EXPECT_EQ(core_.pairing_record->phone_name, "Pixel");
        EXPECT_FALSE(core_.reason);
      }
    }
    // The next attempt, begun after the lock, pairs.
    SimulatedPhone phone(phone_random_, "After");
    handoff(phone, start());
    EXPECT_EQ(ask(ProxPairConfirm{}).body.count("secret"), 1u);
    EXPECT_EQ(core_.pairing_record->phone_name, "After");
  }
}

// The page can lock after the app answered a confirmation and before the page takes the answer:
// the answer names what the page gets then, and the pairing for the app to undo.
TEST_F(ProxPairing, AnUntakenConfirmationIsUndoneOnlyWhileItsPairingIsInPlace) {
  attach_ext();
  const auto pair = [&](std::string_view name) {
    SimulatedPhone phone(phone_random_, std::string(name));
    handoff(phone, start());
    ProxAnswer answer = ask(ProxPairConfirm{});
    EXPECT_TRUE(core_.pairing_record.has_value()) << name;
    return answer;
  };
  const ProxAnswer first = pair("First");
  const proximity::PairingId first_id = core_.pairing_record->pairing_id;
  EXPECT_EQ(first.if_locked, kNotReadyBody);
  EXPECT_EQ(first.undo_untaken, std::optional(first_id));
  const ProxAnswer refused = ask(ProxPairConfirm{});  // no attempt: nothing to withhold or undo
  EXPECT_EQ(written(refused), kNotReadyBody);
  EXPECT_TRUE(refused.if_locked.empty() && !refused.undo_untaken);

  // Another id leaves the pairing, its file, the extension's key pair and the settings alone.
  proximity::PairingId other = first_id;
  other[0] ^= 1;
  const int clears = core_.file_clears;
  EXPECT_FALSE(undo_untaken_pairing(core_, shared_, other).has_value());
  EXPECT_EQ(core_.pairing_record->pairing_id, first_id);
  EXPECT_EQ(core_.file_clears, clears);
  EXPECT_TRUE(disk_->file.has_value());

  // A later pairing is not the untaken one's to undo.
  const ProxAnswer second = pair("Second");
  const proximity::PairingId second_id = core_.pairing_record->pairing_id;
  ASSERT_NE(second_id, first_id);
  EXPECT_FALSE(undo_untaken_pairing(core_, shared_, first_id).has_value());
  EXPECT_EQ(core_.pairing_record->pairing_id, second_id);
  EXPECT_EQ(core_.file_clears, clears);
  EXPECT_TRUE(disk_->file.has_value());

  // Its own id undoes it as an unpair does, but leaves an attempt begun since then.
  start();
  shared_.held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 0};
  core_.events.clear();
  const auto undone = undo_untaken_pairing(core_, shared_, second_id);
  ASSERT_TRUE(undone.has_value());
  EXPECT_EQ(written(*undone), "{}");
  EXPECT_EQ(undone->settings_change, SettingsChange(ClearSettings{}));
  EXPECT_FALSE(core_.pairing_record.has_value());
  EXPECT_EQ(core_.file_clears, clears + 1);
  EXPECT_FALSE(disk_->file.has_value());  // the extension's key pair under the untaken key
  EXPECT_FALSE(shared_.held_key.held.has_value());
  EXPECT_EQ(core_.events, std::vector<std::string>{"phone_unpaired"});
  EXPECT_TRUE(core_.attempt.has_value());
  EXPECT_FALSE(undo_untaken_pairing(core_, shared_, second_id).has_value());
  EXPECT_EQ(core_.file_clears, clears + 1);
}

// A confirmation's answer that left and then reached no page's fetch (the page reloaded first, or
// no word from the bridge within the bound) leaves the PC unpaired, and a later pairing whose
// answer the page took stays, whatever comes late for the older one.
TEST_F(ProxPairing, AConfirmationWhoseAnswerThePageNeverTookIsUndone) {
  attach_ext();
  AwaitedTakes takes([&](const std::string& hex) {
    const auto bytes = codec::hex_decode(hex);
    ASSERT_TRUE(bytes && bytes->size() == proximity::PairingId{}.size());
    proximity::PairingId id{};
    std::ranges::copy(*bytes, id.begin());
    (void)undo_untaken_pairing(core_, shared_, id);
  });
  const auto confirm = [&](std::string_view name) {
    SimulatedPhone phone(phone_random_, std::string(name));
    handoff(phone, start());
    const ProxAnswer answer = ask(ProxPairConfirm{});
    EXPECT_TRUE(answer.undo_untaken.has_value()) << name;
    const std::string id = answer.undo_untaken ? codec::hex_encode(*answer.undo_untaken) : "";
    return std::pair{id, takes.await(id)};
  };

  // The page reloads after the answer left, before its fetch took it.
  const auto [reloaded, reloaded_wait] = confirm("Reloaded");
  ASSERT_TRUE(core_.pairing_record.has_value());
  takes.page_gone();
  EXPECT_FALSE(core_.pairing_record.has_value());
  EXPECT_FALSE(disk_->file.has_value());
  EXPECT_FALSE(takes.taken(reloaded));  // the old page's word, had it come, keeps nothing

  // No word within the bound.
  const auto [silent, silent_wait] = confirm("Silent");
  takes.expire(silent_wait);
  EXPECT_FALSE(core_.pairing_record.has_value());

  // A later pairing the page took stays, through the older waits' bounds and the page's end.
  const auto [kept, kept_wait] = confirm("Kept");
  EXPECT_TRUE(takes.taken(kept));
  takes.expire(reloaded_wait);
  takes.expire(kept_wait);
  takes.page_gone();
  ASSERT_TRUE(core_.pairing_record.has_value());
  EXPECT_EQ(core_.pairing_record->phone_name, "Kept");
  EXPECT_TRUE(disk_->file.has_value());
}

// A lock that comes after the pairing was put in place, while the extension's key pair is sealed
// with no lock held (a keyring that answers slowly), overtakes the answer before it leaves: on a
// road that reloads the page or ends its web process no bridge is left to name the pairing back,
// so the app undoes it itself and answers as to a confirm after a lock. A lock before the attempt
// began changes nothing; a later pairing works.
TEST_F(ProxPairing, AConfirmOvertakenByALockWhileItsKeyPairIsSealedIsUndone) {
  attach_ext();
  struct Case {
    const char* name;
    bool lock_before_start;
    bool lock_while_sealing;
  };
  const Case cases[] = {
      {"a lock while the key pair is sealed", false, true},
      {"a lock before the attempt began", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_ = FakeProxCore{};
    if (c.lock_before_start) ext_unlock::note_vault_lock(shared_);
    SimulatedPhone phone(phone_random_, "Phone");
    handoff(phone, start());
    auto begun = begin_pair_confirm(core_, shared_);
    ASSERT_TRUE(std::holds_alternative<PairConfirmation>(begun));
    auto& confirmation = std::get<PairConfirmation>(begun);
    const auto sealed = core_.seal_pairing(confirmation.record);
    const ProxAnswer answer = finish_pair_confirm(core_, shared_, confirmation, sealed);
    ASSERT_EQ(answer.body.count("pairingId"), 1u);
    ASSERT_TRUE(core_.pairing_record.has_value());
    if (c.lock_while_sealing) ext_unlock::note_vault_lock(shared_);
    finish_ext_enrollment(shared_, confirmation);
    const auto overtaken = undo_if_lock_overtook(core_, shared_, confirmation, answer);
    if (!c.lock_while_sealing) {
      EXPECT_FALSE(overtaken.has_value());
      EXPECT_TRUE(core_.pairing_record.has_value());
      EXPECT_TRUE(disk_->file.has_value());
      continue;
    }
    ASSERT_TRUE(overtaken.has_value());
    EXPECT_EQ(written(*overtaken), kNotReadyBody);
    EXPECT_TRUE(overtaken->if_locked.empty() && !overtaken->undo_untaken);
    EXPECT_EQ(overtaken->settings_change, SettingsChange(ClearSettings{}));
    EXPECT_FALSE(core_.pairing_record.has_value());
    EXPECT_FALSE(disk_->file.has_value());  // the key pair sealed for the untaken key
    // A later pairing, begun after the lock, stays.
    SimulatedPhone later(phone_random_, "Later");
    handoff(later, start());
    const ProxAnswer paired = ask(ProxPairConfirm{});
    ASSERT_EQ(paired.body.count("pairingId"), 1u);
    EXPECT_EQ(core_.pairing_record->phone_name, "Later");
    EXPECT_TRUE(disk_->file.has_value());
  }
}

TEST_F(ProxPairing, CancelDropsAnAttemptAndClearsItsReason) {
  start();
  core_.calls.clear();
  EXPECT_EQ(written(ask(ProxPairCancel{})), "{}");
  EXPECT_FALSE(core_.attempt.has_value());
  EXPECT_EQ(core_.calls, std::vector<std::string>{"reevaluate_detector"});
  EXPECT_EQ(written(ask(ProxPairStep{})), R"({"step":"none"})");
}

TEST_F(ProxPairing, UnpairAndSignedOutForgetEverythingOfThePairing) {
  for (const ProxRequest& request : {ProxRequest(ProxUnpair{}), ProxRequest(ProxSignedOut{})}) {
    attach_ext();
    const std::array<std::uint8_t, 32> vault_key{3};
    ext_->enroll_ext_keypair(vault_key);
    SimulatedPhone phone(phone_random_, "Phone");
    handoff(phone, start());
    ask(ProxPairConfirm{});
    ASSERT_TRUE(core_.pairing_record.has_value());
    start();  // an attempt under way too
    shared_.held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 0};
    core_.reported_locked = core_.locked_by_away = core_.unlock_request = core_.unlock_wait = true;
    core_.personal_timeout = 50;
    core_.events.clear();
    const int clears = core_.file_clears;

    const ProxAnswer answer = ask(request);
    EXPECT_EQ(written(answer), "{}");
    EXPECT_EQ(answer.settings_change, SettingsChange(ClearSettings{}));
    EXPECT_FALSE(core_.pairing_record || core_.attempt || core_.saved);
    EXPECT_EQ(core_.file_clears, clears + 1);
    EXPECT_EQ(core_.events, std::vector<std::string>{"phone_unpaired"});
    EXPECT_FALSE(core_.reported_locked || core_.locked_by_away || core_.unlock_request ||
                 core_.unlock_wait);
    EXPECT_EQ(core_.personal_timeout, std::nullopt);
    EXPECT_FALSE(shared_.held_key.held.has_value());
    EXPECT_FALSE(disk_->file.has_value());
    EXPECT_TRUE(core_.called("apply_detector_config"));
  }

  // Unpaired: still clears the file, records nothing.
  core_.events.clear();
  const int clears = core_.file_clears;
  const ProxAnswer answer = ask(ProxUnpair{});
  EXPECT_EQ(written(answer), "{}");
  EXPECT_EQ(answer.settings_change, SettingsChange(ClearSettings{}));
  EXPECT_EQ(core_.file_clears, clears + 1);
  EXPECT_TRUE(core_.events.empty());
}

}  // namespace
}  // namespace pelmoran::prox_page
