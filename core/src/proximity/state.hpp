#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proximity/channel.hpp"
#include "proximity/detector.hpp"
#include "proximity/handshake.hpp"
#include "proximity/hooks.hpp"
#include "proximity/link.hpp"
#include "proximity/pairing.hpp"
#include "proximity/pairing_record.hpp"
#include "random/random.hpp"
#include "settings/settings.hpp"

// The proximity core: the one state of Phone nearby, the actions it carries out through the
// hooks, and the phone link with its clients and session. Every operation here runs under the
// proximity lock, which its caller holds; none takes it.
namespace pelmoran::proximity {

inline constexpr std::size_t kMinPdu = 23;
inline constexpr std::size_t kMaxPdu = 517;
inline constexpr std::size_t kBaselineSamples = 12;
inline constexpr std::size_t kBaselineMinSamples = 6;
inline constexpr std::size_t kMaxVerifiedClients = 8;
inline constexpr std::size_t kMaxFailureLimiters = 32;
inline constexpr std::size_t kMaxBackoffs = 32;
inline constexpr std::size_t kMaxOtherWriters = 32;
inline constexpr std::int64_t kHintPeriodMs = 900'000;
inline constexpr std::int64_t kProbeIntervalMs = 5'000;
inline constexpr std::int64_t kSessionLifetimeMs = 3'600'000;
inline constexpr std::int64_t kHandshakeWaitWithOthersMs = 5'000;
inline constexpr std::int64_t kHandshakeGiveUpAfterMs = 11'999;
inline constexpr std::int64_t kBackoffBaseMs = 60'000;
inline constexpr std::int64_t kQuietBaseMs = 60'000;
// Devices coming in reach, and writes that are no whole message, end a quiet spell at most this
// often: they name nobody, so a stranger could otherwise bring back a hello every few seconds.
inline constexpr std::int64_t kWakeIntervalMs = 60'000;
// Hellos sent since the phone last proved itself: a burst of this many, then one per
// kHelloIntervalMs. It is the floor under everything else that sends one, whatever other devices
// do: at most kHelloBurst + 60 hellos in an hour while the phone is away.
inline constexpr std::int64_t kHelloBurst = 3;
// A further start-over for silence before a probe was answered: this long after the one before,
// doubling up to kSilenceRestartAgainMaxMs.
inline constexpr std::int64_t kSilenceRestartAgainMs = 15'000;
inline constexpr std::int64_t kSilenceRestartAgainMaxMs = 960'000;
inline constexpr std::int64_t kHelloIntervalMs = 60'000;
inline constexpr std::int64_t kPendingUnlockExpiryMs = 10'000;
inline constexpr std::int64_t kUnlockAnswerMaxAgeMs = 9'999;
inline constexpr std::int64_t kUnlockWishMaxAgeMs = 180'000;
inline constexpr std::int64_t kPairingExpiryMs = 120'001;
// A delivered probe still unanswered after this long was not read by a phone that holds the
// session: a later reply would be stale anyway.
inline constexpr std::int64_t kProbeAnswerWindowMs = kFreshReadingMaxAgeMs;
// A confirmed hello still unanswered after this long, with nothing of an answer arriving, was
// lost or is not being read: the phone is greeted again (as the hello budget allows) well before
// the shortest away time runs out.
inline constexpr std::int64_t kHelloAnswerWindowMs = 3'000;
// Part of a message from the session's device counts as an answer arriving while its latest
// chunk is at most this old: a slow link's answer is not cut short, a stalled one holds nothing.
inline constexpr std::int64_t kAnswerArrivingMs = kFreshReadingMaxAgeMs;
// A phone's hello answer (81 bytes) is at most five writes, each at most kAnswerArrivingMs after
// the one before: a partial message older than that holds the greeting no longer, whoever wrote it.
inline constexpr std::int64_t kHelloAnswerArrivingMaxMs = 5 * kAnswerArrivingMs;
// A reading arms the detector only with room to spare, so that the same link with its pace drawn
// ±20 % keeps every later reading fresh and in time: its reply began within 1,100 ms (so every
// later write takes at most about 1.65 s: fresh, and the re-key's close and hello, seven
// indications at most at the smallest PDU, reach the phone within the handshake's 12 s), and its
// round (the probe sent to the reply whole) took at most two thirds of the away time less two
// ticks. A link slower than that stays searching; it never flips between near and away.
inline constexpr std::int64_t kArmingReplyStartMaxMs = 1'100;
inline constexpr std::int64_t kArmingRoundSlackMs = 2'000;
// The longest the away rule waits for the PC's own re-key: a handshake's whole time, then the new
// session's first probe until the next one goes and the window of its answer; counted from the
// close, and again from the phone's answer to the re-key's hello. Only the phone's own hello
// answer, still arriving at the bound, stretches it, by at most a hello answer's time.
inline constexpr std::int64_t kRekeyGraceMaxMs =
    kHandshakeGiveUpAfterMs + kProbeIntervalMs + kProbeAnswerWindowMs;
inline constexpr std::string_view kVaultUnlockedByPhone = "vault_unlocked_by_phone";
inline constexpr std::string_view kExtensionUnlockedByPhone = "extension_unlocked_by_phone";

// What the vault page's "proxPolicies" fixed; the core reads nothing else of it.
struct ProxPolicies {
  std::uint32_t timeout_secs = 0;
  bool proximity = false;
  bool keep_awake = false;
};

struct DetectorConfig {
  std::int64_t away_timeout_ms = kAwayTimeoutDefaultMs;
  std::uint8_t margin_db = kMarginDefaultDb;
  std::optional<std::int8_t> baseline_dbm;
  friend bool operator==(const DetectorConfig&, const DetectorConfig&) = default;
};

struct PendingProbe {
  Id16 id{};
  std::uint32_t seq = 0;
  std::int64_t sent_ms = 0;
  // The probe's last indication as sent, and when a subscriber confirmed it.
  std::vector<std::uint8_t> last_chunk;
  std::optional<std::int64_t> delivered_ms;
};

struct PendingUnlock {
  Id16 id{};
  std::int64_t sent_ms = 0;
};

struct UnlockWish {
  std::int64_t at_ms = 0;
  bool allowed = false;
};

struct LinkClient {
  ClientId id = 0;
  std::size_t max_pdu = kMinPdu;
};

// The partial message of a device whose writes the session does not take, read only for whether
// it proves that device the phone.
struct OtherWriter {
  ClientId id = 0;
  Reassembler rx;
  std::int64_t last_write_ms = 0;
  std::int64_t began_ms = 0;  // when its partial message began
  std::int64_t longest_gap_ms = 0;
};

struct ClientFailures {
  ClientId id = 0;
  SessionFailureLimiter limiter;
};

struct ClientBackoff {
  ClientId id = 0;
  std::uint32_t count = 0;
  std::int64_t until_ms = 0;
};

// The session with the current client. Replacing the value releases the old one, and with it the
// handshake secrets or the session keys, which wipe themselves.
struct NoClient {};
struct Idle {};
struct Handshaking {
  HandshakeState handshake;
};
struct Established {
  std::int64_t at_ms = 0;
  SessionKeys keys;
};
using SessionState = std::variant<NoClient, Idle, Handshaking, Established>;

// The pairing as a change left it, saved once the proximity lock is released (sealing may wait
// for the user's key), unless a newer version is written first.
struct DeferredPairingSave {
  PcPairingRecord record;
  std::uint64_t version = 0;  // `pairing_version` as the change took it
};

struct SignalLevels {
  std::int8_t median = 0;
  int near_threshold = 0;
  int far_threshold = 0;
  friend bool operator==(const SignalLevels&, const SignalLevels&) = default;
};

struct ProxStatus {
  std::optional<std::string> phone_name;
  std::optional<std::string_view> reason;  // "no_peripheral_role", "policy_off", "pc_bluetooth_off"
  std::optional<SignalLevels> signal;
  bool session_established = false;
  bool keep_awake = false;
  bool blocked = false;
  DetectorMode mode = DetectorMode::kOff;
};

struct ProximityState {
  Detector detector;

  // The phone link.
  std::optional<ClientId> current_client;
  std::optional<std::int64_t> last_probe_ms;
  std::optional<PendingProbe> pending_probe;
  // The current hello's last indication as sent, and when a subscriber confirmed it; cleared with
  // every change of the session state.
  std::vector<std::uint8_t> hello_last_chunk;
  std::optional<std::int64_t> hello_delivered_ms;
  // The PC's own re-key is under way until this time: the phone was not silent, the PC closed the
  // session. The away rule waits until the new session's first probe was answered or its window
  // passed, the next probe went with the first still unconfirmed, the client went, or this time
  // passed; hellos sent again to the same client meanwhile (an answer lost) do not end it.
  std::optional<std::int64_t> rekey_grace_until_ms;
  std::optional<PendingUnlock> pending_unlock;
  std::vector<LinkClient> clients;
  Reassembler rx_buffer;
  // When the session's device last wrote a chunk that left part of a message in `rx_buffer`.
  std::optional<std::int64_t> rx_partial_ms;
  // When the message in `rx_buffer` began arriving (its first chunk), and the longest wait between
  // two of its chunks; kept for the message just completed while it is routed. A reply's first
  // chunk shows when the phone read its signal, once the whole message opens under the session's
  // keys: on a slow link the rest of it takes writes that prove nothing about the reading's age.
  std::optional<std::int64_t> rx_began_ms;
  std::int64_t rx_longest_gap_ms = 0;
  std::vector<ClientFailures> failure_limiters;
  std::vector<ClientBackoff> backoffs;
  std::vector<ClientId> verified_clients;
  // Whose writes the session takes; set exactly while `current_client` is. It is the current
  // client itself until another device proves itself the phone (its handoff while the pairing
  // waits for one, a session hello that verifies, a frame that opens under the session's keys):
  // where the platform names no subscriber, the current client stands for every subscriber and
  // each device writes under an id of its own.
  std::optional<ClientId> session_writer;
  // The other devices' partial messages, least recently written first, at most kMaxOtherWriters.
  std::vector<OtherWriter> other_writers;
  // No hello goes to the current client before this time, unless the platform tells of a device
  // that may be the phone: set when the session's device left or an indication to the client
  // reached nobody, so that a phone away costs no indications every few seconds.
  std::optional<std::int64_t> quiet_until_ms;
  // Quiet spells since the phone last proved itself; each one lasts twice the one before, from
  // kQuietBaseMs up to 16 times it.
  std::uint32_t quiet_spells = 0;
  // Since the phone last proved itself, an indication that reached nobody was followed by a hello
  // at once rather than a quiet spell (see on_indication_failed).
  bool greeted_after_failure = false;
  // A device that may be the phone came in reach since the latest hello was sent: it may have
  // missed it, so an indication that then reaches nobody is followed by a hello at once.
  bool in_reach_since_hello = false;
  // When a device coming in reach, and when a write, last ended a quiet spell or marked a device
  // in reach; each at most once a minute, so that strangers writing cannot hold back the phone's
  // own coming in reach.
  std::optional<std::int64_t> last_reach_wake_ms;
  std::optional<std::int64_t> last_write_wake_ms;
  // A wake that came within its minute is not lost: the quiet spell, this one or the next, ends
  // by this time at the latest. Cleared by the next hello.
  std::optional<std::int64_t> wake_due_ms;
  // Since the phone last proved itself, a hello that nobody confirmed and nobody answered for
  // 12 s was followed by one at once; the next such one starts a quiet spell.
  bool unanswered_hello_retried = false;
  // Sessions started over for an unanswered probe since a probe was last answered, and when the
  // latest was. The first two go at once; each further one waits kSilenceRestartAgainMs,
  // doubling, after the one before: a phone whose link was replaced twice before it answered a
  // probe is served again within seconds, while one that answers hellos and never a probe gets a
  // few hellos an hour.
  std::uint32_t silence_restarts = 0;
  std::int64_t silence_restart_ms = 0;
  // The hello budget as a theoretical time: a hello may go while now is at least this less
  // (kHelloBurst - 1) intervals; none means a full budget.
  std::optional<std::int64_t> hello_budget_ms;

  std::vector<std::int8_t> baseline_samples;
  std::optional<PcPairingRecord> pairing;
  std::optional<settings::PhoneNearby> pending_settings;
  std::optional<DeferredPairingSave> deferred_pairing_save;
  // A grant whose extension slot is still being opened, with no lock held; `true` when it also
  // unlocked the vault. Settled by settle_extension_grant.
  std::optional<bool> extension_grant_with_app;
  std::optional<PendingPairing> pending_pairing;
  std::uint64_t pairing_attempts = 0;  // the id of the newest attempt
  // Taken by every change of the pairing that the file must follow; see PairingStore.
  std::uint64_t pairing_version = 0;
  std::optional<std::uint32_t> personal_timeout_secs;
  DetectorConfig detector_config;
  std::optional<UnlockWish> unlock_wish;
  std::optional<ProxPolicies> policies;
  SessionState session;
  ProxHooks hooks;
  std::size_t max_pdu = kMinPdu;
  std::int64_t state_since_ms = 0;
  std::optional<std::string> pairing_end_reason;
  std::uint32_t probe_seq = 0;
  bool unlock_app = false;
  bool unlock_extension = false;
  bool bluetooth_on = true;
  bool advertising = false;
  std::uint64_t advertised_hint = 0;
  bool locked_by_away = false;
  bool extension_unlock_wanted = false;
  bool locked_by_idle = false;
  bool session_locked = false;
  bool keep_awake_requested = false;
  bool keep_awake_applied = false;

  // Keys, nonces and ids; must outlive the state.
  Random* random = nullptr;
};

// A state with the start values, the given hooks and generator, and the pairing that the store
// holds.
ProximityState new_proximity_state(ProxHooks hooks, Random& random,
                                   std::optional<std::uint32_t> personal_timeout_secs,
                                   bool unlock_app, bool unlock_extension, bool session_locked);

std::int64_t now_ms(const ProximityState& s);
bool is_established(const ProximityState& s);
bool is_handshaking(const ProximityState& s);
// Replaces the session state and stamps `state_since_ms`: the one place where it changes.
void set_session_state(ProximityState& s, SessionState next, std::int64_t now);

// ---- Proximity core: state, hooks and actions.
void run_actions(ProximityState& s, DetectorActions actions);
void update_advertising(ProximityState& s);
void apply_detector_config(ProximityState& s);
// Its last two steps: the detector switched on or off to match, then advertising.
void refresh_detector_enabled(ProximityState& s);
// The pairing's save goes to `deferred_pairing_save`, for the caller to make once it has released
// the proximity lock.
std::optional<settings::PhoneNearby> take_baseline(ProximityState& s);
// The pairing in place, to be written under a new version once the proximity lock is released;
// replaces a save put off before.
void defer_pairing_save(ProximityState& s);
// "phone-nearby.bin" deleted now, under a new version.
void clear_pairing_file(ProximityState& s);
ProxStatus status_snapshot(const ProximityState& s);
void drop_unlock_intent(ProximityState& s);
std::string pairing_id_hex(const PairingId& id);
void drop_pending_pairing(std::optional<PendingPairing>& pending);
// The away timeout that the policies and the user's own timeout give.
std::int64_t detector_away_timeout_ms(const std::optional<ProxPolicies>& policies,
                                      std::optional<std::uint32_t> personal_timeout_secs);
// The hint for a Unix time, as the 8 MAC bytes and as the number they spell little-endian.
AdvertisingHint advertising_hint(const PairingId& pairing_id, std::int64_t unix_ms);
std::uint64_t hint_value(const AdvertisingHint& hint);

// ---- Phone link: clients, session upkeep, probes and transport.
bool link_allowed(const ProximityState& s);
bool is_eligible(const ProximityState& s, ClientId client, std::int64_t now);
// The message's last indication as handed to the link; empty when nothing was sent.
std::vector<std::uint8_t> send_message(ProximityState& s, Bytes message);
void send_probe(ProximityState& s, std::int64_t now);
void start_session_handshake(ProximityState& s, std::int64_t now);
void reset_session(ProximityState& s, std::int64_t now);
void restart_session(ProximityState& s, std::int64_t now);
// The probe reached a subscriber (it was confirmed) and its window passed without an answer.
bool probe_unanswered(const ProximityState& s, std::int64_t now);
// The pending probe may still be answered in time: it is on its way to the phone (at most two
// intervals), or it arrived and its answer's window has not passed. The next probe waits for it;
// one sent over it would make its answer match nothing.
bool probe_awaited(const ProximityState& s, std::int64_t now);
// Whether an unanswered probe may start the session over now (see `silence_restarts`).
bool silence_restart_due(const ProximityState& s, std::int64_t now);
// Part of a message from the session's device is in `rx_buffer`, its latest chunk recent: an
// answer on its way, which no start-over may cut short. While the session waits for the phone's
// hello, any device's recent partial message counts: the phone may not have proved itself on
// this link yet.
bool answer_arriving(const ProximityState& s, std::int64_t now);
// The same, for the session's device's own buffer alone.
bool own_answer_arriving(const ProximityState& s, std::int64_t now);
// A hello that reached a subscriber (it was confirmed) went unanswered for its window.
bool hello_unanswered(const ProximityState& s, std::int64_t now);
// A confirmed hello past its window and the longest a hello answer takes after it: whatever any
// device is still writing, it is judged as unanswered.
bool hello_answer_overdue(const ProximityState& s, std::int64_t now);
// The PC's re-key: a close in the old session and a new hello, the away rule waiting for the new
// session's first probe, at most kRekeyGraceMaxMs (see `rekey_grace_until_ms`).
void rekey_session(ProximityState& s, std::int64_t now);
// A session whose phone fell silent starts over with a hello at once, cut for the size the
// current client was listed with: the phone may be on a new link that nobody reported (its LE
// link replaced under a classic one keeps the device connected), where it waits for a hello and
// its MTU may be smaller. Nothing is closed: the phone lost the session already, or answers anew.
void restart_silent_session(ProximityState& s, std::int64_t now);
void pick_client(ProximityState& s, std::int64_t now);
std::optional<ClientId> next_eligible_client(const ProximityState& s, std::int64_t now);
void forget_current_client(ProximityState& s);
// The client, or the device whose writes the session took, left.
void client_left(ProximityState& s, ClientId client);
void prefer_verified_client(ProximityState& s, std::int64_t now);
// Moves the current client's entry to the end of `clients`.
void rotate_current_client(ProximityState& s);
// The session goes back to `Idle` and no hello is sent for the next quiet spell.
void hold_greetings(ProximityState& s, std::int64_t now);
bool greetings_held(const ProximityState& s, std::int64_t now);
// A device that may be the phone is in reach: the quiet spell ends, and an idle session starts its
// handshake at once.
enum class WakeBy : std::uint8_t { reach, write };
void wake_greetings(ProximityState& s, std::int64_t now, WakeBy by);
// The phone proved itself (its hello verified, or it answered a probe): the quiet spells and the
// hello budget start afresh. Only an answered probe also allows another start-over for silence.
void phone_proved(ProximityState& s);

}  // namespace pelmoran::proximity
