#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include "fakes/prox_core_fixture.hpp"
#include "proximity/ble_dispatch.hpp"
#include "proximity/events.hpp"
#include "proximity/state.hpp"

namespace pelmoran::proximity {
namespace {

struct Link : testing::ProxCore {
  explicit Link(bool allowed = true) {
    if (allowed) allow();
  }
};

TEST(SendMessage, ChunksForTheCurrentClientsPdu) {
  struct Case {
    std::size_t pdu;
    std::size_t size;
    std::vector<std::size_t> indications;  // sizes, flag byte included
  };
  const std::vector<Case> cases = {
      {23, 66, {20, 20, 20, 12}},  // the session hello at the smallest PDU
      {4, 2, {2, 2, 2, 2}},        // one wire byte per indication
      {517, 4'096, {514, 514, 514, 514, 514, 514, 514, 508}},
      {23, 4'097, {}},  // too long: dropped
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    Link l(/*allowed=*/false);
    l.s.current_client = 9;
    l.s.max_pdu = k.pdu;
    send_message(l.s, std::vector<std::uint8_t>(k.size, 0xab));
    std::vector<std::size_t> sizes;
    for (const auto& [client, bytes] : l.f.ble->indications) {
      EXPECT_EQ(client, 9u);
      sizes.push_back(bytes.size());
    }
    EXPECT_EQ(sizes, k.indications);
    if (!sizes.empty()) {
      EXPECT_EQ(l.f.ble->indications.back().second[0], 1);
      EXPECT_EQ(l.f.ble->indications.front().second[0], sizes.size() == 1 ? 1 : 0);
    }
  }
  Link none(false);
  send_message(none.s, std::vector<std::uint8_t>(3, 0));
  EXPECT_TRUE(none.f.ble->indications.empty());
}

TEST(PickClient, PrefersAVerifiedClientThatCameLater) {
  Link l;
  l.s.verified_clients = {7};
  l.s.clients = {{5, 30}, {7, 40}};
  pick_client(l.s, now_ms(l.s));
  EXPECT_EQ(l.s.current_client, 7u);
  EXPECT_EQ(l.s.max_pdu, 40u);
  EXPECT_TRUE(is_handshaking(l.s));
  EXPECT_EQ(l.s.state_since_ms, now_ms(l.s));
}

TEST(PickClient, SkipsABlockedClientUntilTheBlockEnds) {
  Link l;
  l.block(5);
  on_client_subscribed(l.s, 5, 23);
  EXPECT_FALSE(l.s.current_client);
  l.f.clock->advance(59'999);
  on_tick(l.s, l.f.clock->idle);
  EXPECT_FALSE(l.s.current_client);
  l.f.clock->advance(1);
  on_tick(l.s, l.f.clock->idle);
  EXPECT_EQ(l.s.current_client, 5u);
}

TEST(PickClient, ABackedOffClientIsNotEligibleUntilItsTime) {
  Link l;
  l.s.backoffs.push_back(ClientBackoff{5, 1, now_ms(l.s) + 1});
  EXPECT_FALSE(is_eligible(l.s, 5, now_ms(l.s)));
  EXPECT_TRUE(is_eligible(l.s, 5, now_ms(l.s) + 1));
  EXPECT_TRUE(is_eligible(l.s, 6, now_ms(l.s)));
}

TEST(ClientLeft, AnotherClientOnlyLeavesTheList) {
  Link l;
  on_client_subscribed(l.s, 5, 23);
  on_client_subscribed(l.s, 6, 23);
  l.f.ble->take();
  const auto since = l.s.state_since_ms;
  l.f.clock->advance(100);
  on_client_gone(l.s, 6);
  EXPECT_EQ(l.s.current_client, 5u);
  EXPECT_TRUE(is_handshaking(l.s));
  EXPECT_EQ(l.s.state_since_ms, since);
  EXPECT_EQ(l.s.clients.size(), 1u);
  EXPECT_TRUE(l.f.ble->indications.empty());
}

TEST(ClientLeft, EndsAPairingOnlyAfterTheHandoff) {
  for (const bool handoff_done : {false, true}) {
    SCOPED_TRACE(handoff_done);
    Link l(false);
    l.s.pending_pairing = PendingPairing{new_pairing_attempt("PC", codec::Uuid{}, 0, l.random),
                                         std::nullopt, std::nullopt};
    on_client_subscribed(l.s, 5, 23);
    if (handoff_done) l.s.pending_pairing->code = "123 456";
    on_client_gone(l.s, 5);
    EXPECT_FALSE(l.s.current_client);
    EXPECT_EQ(l.s.pending_pairing.has_value(), !handoff_done);
    EXPECT_EQ(l.s.pairing_end_reason,
              handoff_done ? std::optional<std::string>("link") : std::nullopt);
  }
}

// One message of a device, written as chunks of at most 20 bytes.
void write_message(ProximityState& s, ClientId device, std::vector<std::uint8_t> payload,
                   std::uint64_t max_pdu) {
  const auto chunks = split_message(payload, kMinPdu);
  for (const auto& chunk : *chunks) on_client_write(s, device, chunk, max_pdu);
}

std::vector<std::uint8_t> frame(std::uint8_t type, std::size_t size) {
  std::vector<std::uint8_t> f(size, 0x5c);
  f[0] = type;
  return f;
}

TEST(OtherWriters, DuringAPairingOnlyAWellFormedHandoffMakesADeviceThePhone) {
  // 9 stands for every subscriber (it never writes); 21 and 22 are devices writing under their
  // own ids, as on a platform that names no subscriber.
  Link l(false);
  l.s.pending_pairing = PendingPairing{
      new_pairing_attempt("PC", codec::Uuid{}, now_ms(l.s), l.random), std::nullopt, std::nullopt};
  on_client_subscribed(l.s, 9, 23);
  ASSERT_EQ(l.s.session_writer, 9u);
  // Bytes that prove nothing neither end the attempt nor take it: a short frame, a hello, a
  // handoff one byte long, a half-written handoff of another device, broken chunks.
  write_message(l.s, 21, frame(kPhoneHandoffType, kHandoffFrameSize - 1), 185);
  write_message(l.s, 21, frame(kPhoneSessionHelloType, kPhoneSessionHelloSize), 185);
  write_message(l.s, 21, frame(kPhoneHandoffType, kHandoffFrameSize + 1), 185);
  on_client_write(l.s, 22, std::vector<std::uint8_t>{0x00, 0x00, 0x31, 0x20}, 185);
  on_client_write(l.s, 21, std::vector<std::uint8_t>{0x02, 0x00}, 185);
  ASSERT_TRUE(l.s.pending_pairing.has_value());
  EXPECT_FALSE(l.s.pending_pairing->code);
  EXPECT_EQ(l.s.session_writer, 9u);
  EXPECT_TRUE(l.f.ble->indications.empty());

  // A well-formed handoff takes the attempt: the answer goes to the current client, cut for the
  // writer's link.
  write_message(l.s, 21, frame(kPhoneHandoffType, kHandoffFrameSize), 185);
  ASSERT_TRUE(l.s.pending_pairing && l.s.pending_pairing->code);
  EXPECT_EQ(l.s.session_writer, 21u);
  EXPECT_EQ(l.s.current_client, 9u);
  EXPECT_EQ(l.s.max_pdu, 185u);
  ASSERT_EQ(l.f.ble->indications.size(), 1u);
  EXPECT_EQ(l.f.ble->indications[0].first, 9u);
  // Another device's message is not the phone's payload; the phone's is.
  write_message(l.s, 22, {0x01, 0x02}, 23);
  EXPECT_FALSE(l.s.pending_pairing->phone_payload);
  write_message(l.s, 21, {0x01, 0x03}, 185);
  EXPECT_EQ(l.s.pending_pairing->phone_payload, (std::vector<std::uint8_t>{0x01, 0x03}));
  // The phone's link ends: so does the attempt, and the current client speaks for all again.
  on_client_gone(l.s, 21);
  EXPECT_FALSE(l.s.pending_pairing);
  EXPECT_EQ(l.s.pairing_end_reason, "link");
  EXPECT_EQ(l.s.current_client, 9u);
  EXPECT_EQ(l.s.session_writer, 9u);
  EXPECT_EQ(l.s.max_pdu, 23u);
}

TEST(OtherWriters, DevicesThatEachWriteAChunkCannotPushOutThePhonesHalfWrittenHandoff) {
  // Between each two chunks of the phone's handoff, all but one as many other devices as there
  // are buffers start a message and go quiet: together far more than there are buffers.
  Link l(false);
  l.s.pending_pairing = PendingPairing{
      new_pairing_attempt("PC", codec::Uuid{}, now_ms(l.s), l.random), std::nullopt, std::nullopt};
  on_client_subscribed(l.s, 9, 23);
  const auto chunks = split_message(frame(kPhoneHandoffType, kHandoffFrameSize), kMinPdu);
  const auto unfinished = split_message(frame(kPhoneHandoffType, kHandoffFrameSize), kMinPdu);
  ASSERT_TRUE(chunks && chunks->size() > 1 && unfinished);
  ClientId stranger = 100;
  for (const auto& chunk : *chunks) {
    on_client_write(l.s, 21, chunk, 185);
    for (std::size_t i = 0; i + 1 < kMaxOtherWriters; ++i) {
      on_client_write(l.s, stranger++, unfinished->front(), 23);
    }
  }
  ASSERT_TRUE(l.s.pending_pairing && l.s.pending_pairing->code);
  EXPECT_EQ(l.s.session_writer, 21u);
  EXPECT_LE(l.s.other_writers.size(), kMaxOtherWriters);
}

TEST(OtherWriters, ADeviceListedAsAClientThatProvesItselfBecomesCurrent) {
  // Where every subscriber is a client of its own, the handoff's writer is served itself.
  Link l(false);
  l.s.pending_pairing = PendingPairing{
      new_pairing_attempt("PC", codec::Uuid{}, now_ms(l.s), l.random), std::nullopt, std::nullopt};
  on_client_subscribed(l.s, 5, 40);
  on_client_subscribed(l.s, 6, 60);
  ASSERT_EQ(l.s.current_client, 5u);
  write_message(l.s, 6, frame(kPhoneHandoffType, kHandoffFrameSize), 0);
  EXPECT_EQ(l.s.current_client, 6u);
  EXPECT_EQ(l.s.session_writer, 6u);
  EXPECT_EQ(l.s.max_pdu, 60u);
  ASSERT_FALSE(l.f.ble->indications.empty());
  EXPECT_EQ(l.f.ble->indications.back().first, 6u);
}

TEST(OtherWriters, AHelloThatDoesNotVerifyChangesNothingAndCountsAgainstNobody) {
  Link l;
  on_client_subscribed(l.s, 9, 23);
  ASSERT_TRUE(is_handshaking(l.s));
  const auto nonce = std::get<Handshaking>(l.s.session).handshake.hello_nonce;
  const auto since = l.s.state_since_ms;
  l.f.ble->take();
  for (const std::size_t size : {kPhoneSessionHelloSize, kPhoneSessionHelloSize - 1}) {
    write_message(l.s, 21, frame(kPhoneSessionHelloType, size), 185);
  }
  ASSERT_TRUE(is_handshaking(l.s));
  EXPECT_EQ(std::get<Handshaking>(l.s.session).handshake.hello_nonce, nonce);
  EXPECT_EQ(l.s.state_since_ms, since);
  EXPECT_EQ(l.s.session_writer, 9u);
  EXPECT_TRUE(l.s.failure_limiters.empty());
  EXPECT_TRUE(l.f.ble->indications.empty());
}

// 9 stands for every subscriber; 21 is a device that writes. An indication that reached nobody
// (or the phone's device leaving) holds the hellos back until something tells of a device that may
// be the phone, or until the quiet spell ends: 60 s, doubling to 960 s at most.
TEST(QuietSpells, NoHelloUntilADeviceMayBeThePhoneOrTheSpellEnds) {
  enum class Wake { in_reach, write, time };
  for (const auto wake : {Wake::in_reach, Wake::write, Wake::time}) {
    SCOPED_TRACE(static_cast<int>(wake));
    Link l;
    on_client_subscribed(l.s, 9, 23);
    ASSERT_TRUE(is_handshaking(l.s));
    for (const std::int64_t spell : {60'000, 120'000, 240'000, 480'000, 960'000, 960'000}) {
      l.f.ble->take();
      handle_ble_event(l.s, IndicationFailed{9});
      ASSERT_TRUE(std::holds_alternative<Idle>(l.s.session));
      ASSERT_EQ(l.s.quiet_until_ms, now_ms(l.s) + spell);
      const std::int64_t start = now_ms(l.s);
      while (now_ms(l.s) < start + spell - 1'000) {
        l.f.clock->advance(1'000);
        on_tick(l.s, l.f.clock->idle);
        ASSERT_TRUE(l.f.ble->indications.empty()) << now_ms(l.s) - start;
        // The keyboard's signals that are not a link coming up change nothing.
        handle_ble_event(l.s, DeviceInReach{10});
      }
      if (wake == Wake::in_reach) handle_ble_event(l.s, DeviceInReach{9});
      if (wake == Wake::write) on_client_write(l.s, 21, std::vector<std::uint8_t>{0x07});
      if (wake == Wake::time) {
        l.f.clock->advance(1'000);
        on_tick(l.s, l.f.clock->idle);
      }
      ASSERT_TRUE(is_handshaking(l.s));
      ASSERT_FALSE(l.f.ble->indications.empty());
      EXPECT_EQ(l.f.ble->indications.back().first, 9u);
    }
  }
}

TEST(QuietSpells, ThePhonesDeviceLeavingOrLosingAnIndicationWhileConnected) {
  // The proven phone's device leaves while the subscription it stood behind stays: the phone may
  // still be subscribed, so one hello goes at once, cut for 23-byte PDUs; the spell starts when
  // that one reaches nobody.
  Link l;
  on_client_subscribed(l.s, 9, 23);
  l.s.session_writer = 21;
  l.s.max_pdu = 185;
  l.f.ble->take();
  on_client_gone(l.s, 21);
  EXPECT_EQ(l.s.session_writer, 9u);
  EXPECT_TRUE(is_handshaking(l.s));
  EXPECT_FALSE(l.s.quiet_until_ms);
  EXPECT_EQ(l.f.ble->indications.size(), 4u);
  EXPECT_EQ(l.s.max_pdu, kMinPdu);
  l.f.ble->take();
  handle_ble_event(l.s, IndicationFailed{9});
  EXPECT_TRUE(std::holds_alternative<Idle>(l.s.session));
  EXPECT_EQ(l.s.quiet_until_ms, now_ms(l.s) + kQuietBaseMs);
  EXPECT_TRUE(l.f.ble->indications.empty());

  // While the proven phone's device reads as connected, a lost indication is followed by one
  // hello at once, cut for 23-byte PDUs; the spell starts when that one is lost too.
  Link c;
  on_client_subscribed(c.s, 9, 23);
  c.s.session_writer = 21;
  c.s.max_pdu = 185;
  c.f.ble->take();
  handle_ble_event(c.s, IndicationFailed{9});
  EXPECT_TRUE(is_handshaking(c.s));
  EXPECT_FALSE(c.s.quiet_until_ms);
  ASSERT_EQ(c.f.ble->indications.size(), 4u);
  EXPECT_EQ(c.s.max_pdu, kMinPdu);
  c.f.ble->take();
  handle_ble_event(c.s, IndicationFailed{9});
  EXPECT_TRUE(std::holds_alternative<Idle>(c.s.session));
  EXPECT_EQ(c.s.quiet_until_ms, now_ms(c.s) + kQuietBaseMs);
  EXPECT_TRUE(c.f.ble->indications.empty());
}

// The phone answered (it wrote), then its link ended with an indication still in flight: that
// indication's failure comes up to 5 s later (the hello queued behind it goes with it) and starts
// the spell; the hello's own failure after it is the same news and leaves the spell as it is.
TEST(QuietSpells, AFailureOfWhatLeftBeforeTheSpellLeavesTheSpellAsItIs) {
  Link l;
  on_client_subscribed(l.s, 9, 23);
  l.s.session_writer = 21;
  on_client_write(l.s, 21, std::vector<std::uint8_t>{0x07});
  l.f.ble->take();
  on_client_gone(l.s, 21);
  ASSERT_TRUE(is_handshaking(l.s));
  l.f.ble->take();
  l.f.clock->advance(5'000);
  handle_ble_event(l.s, IndicationFailed{9});
  const std::int64_t until = now_ms(l.s) + kQuietBaseMs;
  ASSERT_EQ(l.s.quiet_until_ms, until);
  l.f.clock->advance(5'000);
  handle_ble_event(l.s, IndicationFailed{9});
  EXPECT_TRUE(std::holds_alternative<Idle>(l.s.session));
  EXPECT_EQ(l.s.quiet_until_ms, until);
  while (now_ms(l.s) < until - 1'000) {
    l.f.clock->advance(1'000);
    on_tick(l.s, l.f.clock->idle);
    ASSERT_TRUE(l.f.ble->indications.empty()) << now_ms(l.s);
  }
  l.f.clock->advance(1'000);
  on_tick(l.s, l.f.clock->idle);
  EXPECT_TRUE(is_handshaking(l.s));
}

// Only what may be the phone ends a spell: a write that completes a message (which in a spell can
// answer nothing) never does; a device coming in reach, or part of a message, at most once a
// minute, so that nobody brings the hellos back at his own pace.
TEST(QuietSpells, WhatEndsASpellAndHowOften) {
  struct Case {
    const char* name;
    std::function<void(Link&)> act;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"a whole message that opens nowhere",
       [](Link& l) {
         on_client_write(l.s, 21, std::vector<std::uint8_t>{0x01, 0x00, 0x01, 0x11});
       },
       false},
      {"a last chunk alone",
       [](Link& l) { on_client_write(l.s, 21, std::vector<std::uint8_t>{0x01}); }, false},
      {"part of a message",
       [](Link& l) { on_client_write(l.s, 21, std::vector<std::uint8_t>{0x00}); }, true},
      {"the subscribers' device in reach", [](Link& l) { handle_ble_event(l.s, DeviceInReach{9}); },
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Link l;
    on_client_subscribed(l.s, 9, 23);
    l.f.ble->take();
    handle_ble_event(l.s, IndicationFailed{9});
    ASSERT_TRUE(l.s.quiet_until_ms);
    l.f.clock->advance(1'000);
    k.act(l);
    EXPECT_EQ(is_handshaking(l.s), k.wakes);
    if (!k.wakes) continue;
    // The new hello reaches nobody: a new spell, which the same sign ends only a minute after.
    l.f.ble->take();
    handle_ble_event(l.s, IndicationFailed{9});
    ASSERT_TRUE(std::holds_alternative<Idle>(l.s.session));
    const std::int64_t woke = now_ms(l.s);
    l.f.clock->advance(kWakeIntervalMs - 1'000);
    k.act(l);
    EXPECT_TRUE(std::holds_alternative<Idle>(l.s.session));
    // Not lost: the spell now ends when the minute is over.
    EXPECT_EQ(l.s.quiet_until_ms, woke + kWakeIntervalMs);
    l.f.clock->advance(1'000);
    on_tick(l.s, l.f.clock->idle);
    EXPECT_TRUE(is_handshaking(l.s));
  }
}

// Whatever calls for hellos, they go in a burst of three and then one a minute until the phone
// proves itself: the floor under hellos to nobody.
TEST(HelloBudget, ABurstThenOneAMinuteUntilThePhoneProvesItself) {
  Link l;
  on_client_subscribed(l.s, 9, 23);
  int hellos = 1;
  const auto sent = [&] {
    bool any = false;
    for (const auto& [client, bytes] : l.f.ble->take()) any = any || bytes.size() > 3;
    return any;
  };
  sent();
  // A client that comes and goes every second, each time with a hello due at once.
  for (int t = 1; t <= 600; ++t) {
    l.f.clock->advance(1'000);
    on_client_gone(l.s, 9);
    on_client_subscribed(l.s, 9, 23);
    on_tick(l.s, l.f.clock->idle);
    if (sent()) ++hellos;
  }
  EXPECT_EQ(hellos, kHelloBurst + 600'000 / kHelloIntervalMs);
  phone_proved(l.s);
  on_client_gone(l.s, 9);
  on_client_subscribed(l.s, 9, 23);
  EXPECT_TRUE(is_handshaking(l.s));
}

TEST(ClientLeft, TheNextClientTakesOver) {
  Link l;
  on_client_subscribed(l.s, 5, 23);
  on_client_subscribed(l.s, 6, 50);
  on_client_gone(l.s, 5);
  EXPECT_EQ(l.s.current_client, 6u);
  EXPECT_EQ(l.s.max_pdu, 50u);
  EXPECT_TRUE(is_handshaking(l.s));
}

TEST(ClientSubscribed, AgainMeansLeftThenAddedAtTheEndWithItsNewPdu) {
  Link l;
  on_client_subscribed(l.s, 5, 23);
  on_client_subscribed(l.s, 6, 23);
  on_client_subscribed(l.s, 5, 1'000);
  EXPECT_EQ(l.s.clients.back().id, 5u);
  EXPECT_EQ(l.s.clients.back().max_pdu, 517u);
  EXPECT_EQ(l.s.current_client, 6u);
}

TEST(ClientPduChanged, LaterMessagesAreCutForTheNewPduAndTheHandshakeGoesOn) {
  Link l;
  on_client_subscribed(l.s, 5, 23);
  on_client_subscribed(l.s, 6, 23);
  ASSERT_EQ(l.s.current_client, 5u);
  ASSERT_TRUE(is_handshaking(l.s));
  l.f.ble->take();
  on_client_pdu_changed(l.s, 6, 50);  // not the current client: only its entry changes
  EXPECT_EQ(l.s.max_pdu, 23u);
  EXPECT_EQ(l.s.clients.back().max_pdu, 50u);
  on_client_pdu_changed(l.s, 5, 1'000);
  EXPECT_EQ(l.s.max_pdu, 517u);
  EXPECT_EQ(l.s.clients.front().max_pdu, 517u);
  EXPECT_EQ(l.s.current_client, 5u);
  EXPECT_TRUE(is_handshaking(l.s));
  EXPECT_TRUE(l.f.ble->take().empty());  // nothing is sent again
  send_message(l.s, std::vector<std::uint8_t>(600, 0xab));
  ASSERT_EQ(l.f.ble->indications.size(), 2u);
  EXPECT_EQ(l.f.ble->indications.front().second.size(), 514u);
}

TEST(RestartSession, FromIdleSendsNoClose) {
  Link l(false);
  l.s.current_client = 5;
  set_session_state(l.s, Idle{}, now_ms(l.s));
  restart_session(l.s, now_ms(l.s));
  EXPECT_TRUE(l.f.ble->indications.empty());
  EXPECT_TRUE(std::holds_alternative<Idle>(l.s.session));
}

TEST(SendProbe, SequenceStartsAtOneAndWraps) {
  Link l(false);
  send_probe(l.s, 10);
  EXPECT_EQ(l.s.pending_probe->seq, 1u);
  EXPECT_EQ(l.s.last_probe_ms, 10);
  EXPECT_TRUE(l.f.ble->indications.empty());  // not established: nothing sent
  const auto first_id = l.s.pending_probe->id;
  EXPECT_EQ(first_id[6] >> 4, 4);  // a version-4 UUID
  l.s.probe_seq = std::numeric_limits<std::uint32_t>::max();
  send_probe(l.s, 20);
  EXPECT_EQ(l.s.pending_probe->seq, 0u);
  EXPECT_NE(l.s.pending_probe->id, first_id);
}

// A hello that somebody confirms and nobody answers: once, a new one goes at once; after that
// another phone with the app may be confirming every one for ever, so the client is held back like
// one that reached nobody, in spells that double.
TEST(Handshake, AnUnansweredHelloIsRetriedOnceThenHeldBackLikeASpell) {
  Link l;
  on_client_subscribed(l.s, 5, 100);
  ASSERT_TRUE(is_handshaking(l.s));
  l.f.ble->take();
  const auto twelve_seconds = [&] {
    for (int i = 0; i < 11; ++i) {
      l.f.clock->advance(1'000);
      on_tick(l.s, l.f.clock->idle);
    }
    EXPECT_TRUE(l.f.ble->indications.empty());
    l.f.clock->advance(1'000);  // 12,000 ms: above 11,999
    on_tick(l.s, l.f.clock->idle);
  };
  twelve_seconds();
  EXPECT_EQ(l.f.ble->take().size(), 1u);  // a fresh hello, no back-off without others
  EXPECT_EQ(l.s.state_since_ms, now_ms(l.s));
  EXPECT_TRUE(l.s.backoffs.empty());
  twelve_seconds();
  EXPECT_TRUE(l.f.ble->indications.empty());
  EXPECT_TRUE(std::holds_alternative<Idle>(l.s.session));
  EXPECT_EQ(l.s.quiet_until_ms, now_ms(l.s) + kQuietBaseMs);
  l.f.clock->advance(kQuietBaseMs);
  on_tick(l.s, l.f.clock->idle);
  EXPECT_TRUE(is_handshaking(l.s));
  l.f.ble->take();
  twelve_seconds();
  EXPECT_EQ(l.s.quiet_until_ms, now_ms(l.s) + 2 * kQuietBaseMs);
}

// A hello that a subscriber confirms and nobody answers: another goes some 4 s later, then at
// the hello budget's pace for as long as that lasts (it may be the phone's app, stalled), never
// held back for longer than a minute and never beyond the budget.
TEST(Handshake, AConfirmedHelloLeftUnansweredIsRetriedAtTheBudgetsPace) {
  Link l;
  on_client_subscribed(l.s, 5, 100);
  std::vector<std::int64_t> hellos;
  const auto confirm = [&] {
    const auto sent = l.f.ble->take();
    if (sent.empty()) return;
    hellos.push_back(now_ms(l.s));
    on_indication_confirmed(l.s, 5, sent.back().second);
  };
  confirm();
  for (int i = 0; i < 600; ++i) {
    l.f.clock->advance(1'000);
    on_tick(l.s, l.f.clock->idle);
    confirm();
  }
  ASSERT_GE(hellos.size(), 2u);
  EXPECT_EQ(hellos[1] - hellos[0], kHelloAnswerWindowMs + 1'000);
  for (std::size_t k = 1; k < hellos.size(); ++k) {
    EXPECT_LE(hellos[k] - hellos[k - 1], kHelloIntervalMs) << k;
  }
  EXPECT_LE(static_cast<std::int64_t>(hellos.size()), kHelloBurst + 600'000 / kHelloIntervalMs);
  EXPECT_FALSE(l.s.quiet_until_ms.has_value());
}

// Subscribed devices that confirm every hello and never answer, and then the phone on a new link
// (so not verified): each device that never proved itself is set aside once another client waits,
// so the phone is greeted within about two hello intervals however many devices came before it,
// and the hellos stay within the budget.
TEST(Handshake, DevicesThatConfirmHellosAndNeverAnswerAreSetAsideWhileAnotherWaits) {
  constexpr ClientId kThePhone = 99;
  constexpr int kMinutes = 20;
  for (const ClientId devices : {1u, 3u, 6u}) {
    SCOPED_TRACE(devices);
    Link l;
    int hellos = 0;
    std::optional<std::int64_t> phone_greeted;
    const auto confirm = [&] {
      for (const auto& [to, bytes] : l.f.ble->take()) {
        if (bytes[0] != kChunkLast) continue;
        ++hellos;
        if (to == kThePhone && !phone_greeted) phone_greeted = now_ms(l.s);
        on_indication_confirmed(l.s, to, bytes);
      }
    };
    for (ClientId d = 0; d < devices; ++d) on_client_subscribed(l.s, 10 + d, 100);
    confirm();
    std::int64_t subscribed = 0;
    for (int t = 1; t <= 2 * kMinutes * 60; ++t) {
      l.f.clock->advance(1'000);
      if (t == kMinutes * 60) {
        on_client_subscribed(l.s, kThePhone, 100);
        subscribed = now_ms(l.s);
      }
      on_tick(l.s, l.f.clock->idle);
      confirm();
    }
    ASSERT_TRUE(phone_greeted.has_value());
    std::printf(
        "[ figures ] %llu devices confirming hellos: the phone greeted %lld ms after it "
        "came, %d hellos in %d minutes\n",
        static_cast<unsigned long long>(devices),
        static_cast<long long>(*phone_greeted - subscribed), hellos, 2 * kMinutes);
    EXPECT_LE(*phone_greeted - subscribed, 2 * kHelloIntervalMs + kHandshakeWaitWithOthersMs);
    EXPECT_LE(hellos, kHelloBurst + 2 * kMinutes);
    for (ClientId d = 0; d < devices; ++d) {
      EXPECT_TRUE(std::ranges::any_of(l.s.backoffs, [d](const ClientBackoff& b) {
        return b.id == 10 + d;
      })) << d;
    }
  }
}

// Part of an answer arriving holds the retry of a confirmed hello, whoever writes it (the phone
// may not have proved itself on this link yet); a device that keeps writing parts holds it only
// up to the 12 s bound of any hello.
TEST(Handshake, AnArrivingAnswerHoldsTheRetryOnlyUpToTheBound) {
  Link l;
  on_client_subscribed(l.s, 5, 100);
  const auto sent = l.f.ble->take();
  ASSERT_FALSE(sent.empty());
  on_indication_confirmed(l.s, 5, sent.back().second);
  const std::int64_t hello_at = now_ms(l.s);
  const std::vector<std::uint8_t> part{0x00, 0x00, kPhoneSessionHelloSize, kPhoneSessionHelloType};
  std::optional<std::int64_t> next_hello;
  for (int i = 0; i < 15 && !next_hello; ++i) {
    l.f.clock->advance(1'000);
    on_client_write(l.s, 6, part);
    on_tick(l.s, l.f.clock->idle);
    if (!l.f.ble->take().empty()) next_hello = now_ms(l.s);
  }
  ASSERT_TRUE(next_hello.has_value());
  EXPECT_EQ(*next_hello - hello_at, kHandshakeGiveUpAfterMs + 1);
}

TEST(Handshake, WritesFromOtherClientsOrWithoutASessionAreDropped) {
  Link l;
  on_client_subscribed(l.s, 5, 100);
  on_client_subscribed(l.s, 6, 100);
  l.f.ble->take();
  std::vector<std::uint8_t> hello(2 + kPhoneSessionHelloSize, 0);
  hello[1] = kPhoneSessionHelloSize;
  hello[2] = kPhoneSessionHelloType;
  hello.insert(hello.begin(), 0x01);
  on_client_write(l.s, 6, hello);
  EXPECT_TRUE(l.s.failure_limiters.empty());
  on_client_write(l.s, 5, hello);
  EXPECT_EQ(l.s.failure_limiters.size(), 1u);  // the all-zero key is a rejection
}

TEST(FailureLimiters, AFullTableMakesRoomWithAnUnblockedEntry) {
  Link l;
  for (ClientId id = 100; id < 100 + kMaxFailureLimiters; ++id) {
    if (id != 101)
      l.block(id);
    else
      l.s.failure_limiters.push_back(ClientFailures{id, {}});
  }
  on_client_subscribed(l.s, 5, 100);
  std::vector<std::uint8_t> hello{0x01, 0x00, kPhoneSessionHelloSize, kPhoneSessionHelloType};
  hello.resize(3 + kPhoneSessionHelloSize, 0);
  on_client_write(l.s, 5, hello);
  ASSERT_EQ(l.s.failure_limiters.size(), kMaxFailureLimiters);
  EXPECT_EQ(l.s.failure_limiters.back().id, 5u);
  EXPECT_TRUE(std::ranges::none_of(l.s.failure_limiters,
                                   [](const ClientFailures& f) { return f.id == 101; }));
}

TEST(Backoffs, ARenewedEntryMovesToTheEndSoTheLongestUnrenewedGoesFirst) {
  Link l;
  const std::int64_t later = now_ms(l.s) + 1'000'000;
  // Client 7's earlier back-off has just run out; 31 others are still held back.
  l.s.backoffs.push_back(ClientBackoff{7, 1, now_ms(l.s)});
  for (ClientId id = 101; id < 101 + kMaxBackoffs - 1; ++id) {
    l.s.backoffs.push_back(ClientBackoff{id, 1, later});
  }
  on_client_subscribed(l.s, 7, 23);
  on_client_subscribed(l.s, 8, 23);
  ASSERT_EQ(l.s.current_client, 7u);
  l.f.clock->advance(5'000);
  on_tick(l.s, l.f.clock->idle);  // 7 held up its handshake while 8 waited
  ASSERT_EQ(l.s.backoffs.size(), kMaxBackoffs);
  EXPECT_EQ(l.s.backoffs.back().id, 7u);
  EXPECT_EQ(l.s.backoffs.back().count, 2u);
  EXPECT_EQ(l.s.backoffs.back().until_ms, now_ms(l.s) + 120'000);

  // A newcomer to a full table of running back-offs takes the place of the one renewed longest
  // ago, not of the one just renewed.
  ASSERT_EQ(l.s.current_client, 8u);
  on_client_subscribed(l.s, 9, 23);
  l.f.clock->advance(5'000);
  on_tick(l.s, l.f.clock->idle);
  ASSERT_EQ(l.s.backoffs.size(), kMaxBackoffs);
  const auto has = [&](ClientId id) {
    return std::ranges::any_of(l.s.backoffs, [id](const ClientBackoff& b) { return b.id == id; });
  };
  EXPECT_FALSE(has(101));
  EXPECT_TRUE(has(7));
  EXPECT_EQ(l.s.backoffs.back().id, 8u);
}

TEST(Tick, EndsAPairingWithoutAHandoffAfter120001Ms) {
  Link l(false);
  l.s.pending_pairing = PendingPairing{
      new_pairing_attempt("PC", codec::Uuid{}, now_ms(l.s), l.random), std::nullopt, std::nullopt};
  l.f.clock->advance(120'000);
  on_tick(l.s, l.f.clock->idle);
  EXPECT_TRUE(l.s.pending_pairing);
  l.f.clock->advance(1);
  on_tick(l.s, l.f.clock->idle);
  EXPECT_FALSE(l.s.pending_pairing);
  EXPECT_EQ(l.s.pairing_end_reason, "expired");
}

TEST(Tick, UnlockRequestsAndWishesLapseAtTheirTime) {
  // An unanswered request lapses at 10,000 ms, a wish that no near reading used after 180,000
  // ms; either takes the extension's chance with it.
  struct Case {
    const char* what;
    std::int64_t lasts_ms;
    void (*make)(ProximityState&);
    bool (*pending)(const ProximityState&);
  };
  const Case cases[] = {
      {"request", 9'999,
       [](ProximityState& s) {
         s.pending_unlock = PendingUnlock{{}, now_ms(s)};
       },
       [](const ProximityState& s) { return s.pending_unlock.has_value(); }},
      {"wish", 180'000,
       [](ProximityState& s) {
         s.unlock_wish = UnlockWish{now_ms(s), true};
       },
       [](const ProximityState& s) { return s.unlock_wish.has_value(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Link l(false);
    k.make(l.s);
    l.s.extension_unlock_wanted = true;
    l.f.clock->advance(k.lasts_ms);
    on_tick(l.s, l.f.clock->idle);
    EXPECT_TRUE(k.pending(l.s));
    EXPECT_TRUE(l.s.extension_unlock_wanted);
    l.f.clock->advance(1);
    on_tick(l.s, l.f.clock->idle);
    EXPECT_FALSE(k.pending(l.s));
    EXPECT_FALSE(l.s.extension_unlock_wanted);
  }
}

TEST(SessionUnlock, TheExtensionsChanceLastsOnlyAsAWish) {
  // The phone is not near yet, so the unlock can only wait for it, and only while the link may
  // run; otherwise the extension's chance from the away lock is withdrawn.
  for (const bool link_may_run : {true, false}) {
    SCOPED_TRACE(link_may_run);
    Link l(link_may_run);
    l.s.session_locked = true;
    l.s.extension_unlock_wanted = true;
    on_session_event(l.s, shell::SessionEventKind::kUnlock, std::nullopt);
    EXPECT_EQ(l.s.unlock_wish.has_value(), link_may_run);
    EXPECT_EQ(l.s.extension_unlock_wanted, link_may_run);
  }
}

TEST(BluetoothState, GoingDownEndsTheHandshakeAndStopsAdvertising) {
  Link l;
  on_client_subscribed(l.s, 5, 100);
  ASSERT_TRUE(l.s.advertising);
  on_bluetooth_state(l.s, false);
  EXPECT_TRUE(std::holds_alternative<Idle>(l.s.session));
  EXPECT_EQ(l.f.ble->stops, 1);
  EXPECT_EQ(l.s.detector.mode(), DetectorMode::kPaused);
  EXPECT_EQ(status_snapshot(l.s).reason, "pc_bluetooth_off");
  on_bluetooth_state(l.s, true);
  EXPECT_TRUE(l.s.advertising);
  EXPECT_EQ(l.s.detector.mode(), DetectorMode::kArming);
}

}  // namespace
}  // namespace pelmoran::proximity
