#include "proximity/ble_client_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "fakes/prox_core_fixture.hpp"
#include "phone/simulated_phone.hpp"
#include "proximity/ble_dispatch.hpp"
#include "proximity/events.hpp"
#include "proximity/pairing.hpp"

namespace pelmoran::ble {
namespace {

using proximity::BleEvent;
using proximity::ClientGone;
using proximity::ClientId;
using proximity::Received;
using testing::ByteVec;
using testing::SimulatedPhone;

// What a device does with our service. The phone follows the protocol alone: it subscribes, then
// writes its handoff (pairing) or answers each PC hello it reads (session). A stranger writes any
// bytes at any time and may subscribe; a bystander (a keyboard, a headset) only comes and goes.
enum class Role { phone, stranger, bystander };

enum class Act {
  connect,  // a new link; bluetoothd may handle its connection event later (the kernel's order)
  connect_event,  // bluetoothd handles the link's connection event: `Connected` true is pending
  leave,          // the link drops
  subscribe,      // client configuration on
  unsubscribe,    // client configuration off
  write,          // the phone's next message, or a stranger's bytes
  exchange_mtu,
  bond,         // an LE bond; a rotating device moves to its identity address
  bredr_bond,   // `Bonded` reads true, the LE link stays unbonded
  remove,       // the device object goes
  le_replace,   // a device held by a classic link: its LE link drops and a new one comes at once
  relay,        // a stranger writes a copy of the hello the phone is about to write, before it
  idle,         // bluetoothd's idle callback sends the pending property signals
  reregister,   // the service is registered anew (app restart, Phone nearby off and on)
  power_cycle,  // the adapter goes off and on: every link drops, the service is registered anew
  tick,         // 13 s pass on the phone-nearby thread's clock
};

const char* act_name(Act a) {
  static const char* names[] = {"connect",     "connect-event", "leave",      "subscribe",
                                "unsubscribe", "write",         "mtu",        "bond",
                                "bredr-bond",  "remove",        "le-replace", "relay",
                                "idle",        "reregister",    "power",      "tick"};
  return names[static_cast<int>(a)];
}

struct Step {
  Act act;
  int device = 0;
  // connect: bluetoothd handles the connection event at once; write (stranger): a well-formed
  // handoff; leave: the subscription's end reaches bluetoothd before the link's event.
  bool flag = false;
  std::uint16_t mtu = 23;  // exchange_mtu, le_replace: the link's MTU
};

struct ModelDevice {
  std::string path;
  Role role = Role::bystander;
  bool rotates = false;       // its private address changes when it bonds
  bool resubscribes = true;   // subscribes at every link, not only at its first
  bool present = true;        // in BlueZ's object list
  bool link = false;          // the kernel's link is up
  bool known = false;         // bluetoothd handled the link's connection event
  bool bonded = false;        // LE bond: its subscription outlives a lost link
  std::uint32_t address = 0;  // the link's address now
  std::uint16_t mtu = 23;
  bool ever_subscribed = false;
  // A BR/EDR link (tethering, audio) holds it connected: bluetoothd changes `Connected` only with
  // a device's first and last bearer (device_add_connection, device_remove_connection), so its LE
  // link can drop and come back without a signal.
  bool classic = false;
};

// bluetoothd 5.66 as its code reads (src/gatt-database.c, src/device.c, src/shared/gatt-server.c,
// gdbus/object.c), the ledger fed with what it tells, and the proximity core fed with the ledger's
// events, with a phone built to the protocol and other devices around it.
class World {
 public:
  enum class Mode { pairing, session };

  World(Mode mode, std::vector<ModelDevice> devices)
      : mode_(mode),
        devices_(std::move(devices)),
        core_(/*paired=*/false),
        phone_(random_, "Phone"),
        ledger_(kKeys, [this](BleEvent e) { posted_.push_back(std::move(e)); }) {
    core_.allow();
    for (std::size_t i = 0; i < devices_.size(); ++i) devices_[i].address = 100 + i;
    if (mode_ == Mode::pairing) {
      core_.s.pending_pairing = proximity::PendingPairing{
          proximity::new_pairing_attempt("PC", codec::Uuid{}, proximity::now_ms(core_.s), random_),
          std::nullopt, std::nullopt};
      auto handoff = phone_.scan_link(
          proximity::pairing_link_payload(core_.s.pending_pairing->attempt).span());
      handoff_ = handoff.value_or(ByteVec{});
    } else {
      proximity::PcPairingRecord r;
      r.pairing_id.fill(0x5a);
      r.s_pc = secret::SecretBytes(32);
      random_.fill(r.s_pc.span());
      r.v_pc = secret::SecretBytes(32);
      r.phone_pub = phone_.static_public();
      r.phone_name = "Phone";
      const auto pc_public =
          proximity::x25519_public(std::span<const std::uint8_t, 32>(r.s_pc.data(), 32));
      std::array<std::uint8_t, 32> share{};
      share.fill(0x42);
      phone_.adopt_pairing(r.pairing_id, pc_public, share);
      core_.s.pairing = std::move(r);
    }
    proximity::apply_detector_config(core_.s);
  }

  // Runs one step; false (with the reason in `fault`) when a promise broke.
  bool run(const Step& s, std::mt19937& rng) {
    log_ << act_name(s.act) << ' ' << s.device << (s.flag ? "+" : "") << ' ' << s.mtu << "; ";
    ModelDevice& d = devices_[static_cast<std::size_t>(s.device)];
    switch (s.act) {
      case Act::connect:
        if (d.link || !d.present) return true;
        d.link = true;
        d.mtu = 23;
        if (s.flag) connection_event(d);
        if (d.role == Role::phone) {
          phone_.receive_indication({});  // a new link: nothing of the old one's messages
          phone_hello_.reset();
          phone_reply_.reset();
          phone_session_ = false;
        }
        break;
      case Act::connect_event:
        if (!d.link || d.known) return true;
        connection_event(d);
        break;
      case Act::leave:
        if (!d.link) return true;
        drop_link(d, s.flag);
        break;
      case Act::subscribe:
        if (!d.link || d.role == Role::bystander || !registered_) return true;
        if (d.role == Role::phone && d.ever_subscribed && !d.resubscribes) return true;
        subscribe(d);
        break;
      case Act::unsubscribe:
        if (!d.link || !ccc_.contains(key(d))) return true;
        end_subscription(key(d));
        break;
      case Act::write:
        if (!d.link || d.role == Role::bystander || !registered_) return true;
        if (d.role == Role::phone) {
          if (!phone_write()) return false;
        } else {
          for (const auto& bytes : stranger_writes(s.flag, rng)) write(d, bytes);
        }
        break;
      case Act::exchange_mtu:
        // ATT exchanges the MTU at most once on a link.
        if (d.link && d.mtu == 23) d.mtu = s.mtu;
        break;
      case Act::bond:
        if (!d.link || d.bonded) return true;
        d.bonded = true;
        // The kernel moves the link to the identity address once the keys are exchanged; the
        // subscription stays under the address it was made with (get_ccc_state, get_dst_info).
        if (d.rotates) d.address += 1000;
        break;
      case Act::bredr_bond:
        // `Bonded` reads true for either bearer (dev_property_get_bonded); the LE subscription
        // still ends with the link (att_disconnected asks device_is_bonded for the LE bearer).
        break;
      case Act::remove:
        if (!d.present) return true;
        if (d.link) drop_link(d, s.flag);
        flush();
        d.present = false;
        ledger_.device_removed(d.path);
        deliver();
        // A kept subscription of a removed device goes at the next value change
        // (send_notification_to_device).
        break;
      case Act::le_replace:
        if (!d.link || !d.classic) return true;
        // att_disconnected: an LE bond keeps the subscription, otherwise it goes (the last one with
        // a `StopNotify`). The new link's MTU is exchanged at once.
        if (!d.bonded && ccc_.contains(key(d))) end_subscription(key(d));
        d.mtu = s.mtu;
        if (d.role == Role::phone) {
          // On its new link the phone knows no session and waits for a hello.
          static_cast<void>(phone_.receive_indication({}));
          phone_hello_.reset();
          phone_reply_.reset();
          phone_session_ = false;
          mtu_stale_ = true;
        }
        break;
      case Act::relay:
        // A relay between phone and PC, or a device that read the phone's write off the air.
        if (!d.link || d.role != Role::stranger || !registered_ || !phone_hello_) return true;
        for (const auto& chunk : SimulatedPhone::chunk(phone_hello_->first, 23)) write(d, chunk);
        relayed_ = true;
        break;
      case Act::idle:
        flush();
        break;
      case Act::reregister:
        reregister();
        break;
      case Act::power_cycle:
        for (auto& m : devices_) {
          if (m.link) drop_link(m, false);
        }
        flush();
        reregister();
        break;
      case Act::tick: {
        if (mode_ == Mode::pairing) return true;
        // The phone answers a probe within milliseconds; bluetoothd's idle callbacks ran long
        // before 13 s went by.
        if (phone_reply_ && phone().link && !phone_write()) return false;
        flush();
        const bool owed = unanswerable_probe_ && reachable(phone());
        core_.f.clock->advance(13'000);
        proximity::on_tick(core_.s, core_.f.clock->idle);
        note_proof();
        deliver();
        // A probe that reached the phone while it held no session (a new link nobody reported)
        // is answered by a new hello at the next tick.
        if (owed && reachable(phone()) && proximity::is_established(core_.s) && !phone_session_) {
          return fail("the PC kept a session whose probe reached the phone, which held none");
        }
        break;
      }
    }
    if (!fault.empty()) return false;
    return check();
  }

  bool phone_paired() const { return !phone_.code().empty(); }
  bool phone_in_session() const { return phone_session_; }
  bool pairing_taken_by_other() const { return pairing_taken_; }
  std::string fault;
  std::string log() const { return log_.str(); }

 private:
  using Key = std::pair<std::string, std::uint32_t>;
  static constexpr proximity::ClientIdKeys kKeys{0x1234, 0x5678};

  ClientId id_of(const ModelDevice& d) const { return proximity::hash_device_id(kKeys, d.path); }
  static Key key(const ModelDevice& d) { return {d.path, d.address}; }
  ModelDevice& phone() {
    return *std::ranges::find_if(devices_,
                                 [](const ModelDevice& m) { return m.role == Role::phone; });
  }
  // The phone reads what the PC indicates: its subscription, under the address of its link now,
  // is on and its link is up.
  bool reachable(const ModelDevice& d) const { return d.link && ccc_.contains(key(d)); }

  void connection_event(ModelDevice& d) {
    d.known = true;
    pending_signals_[d.path] = true;
  }

  // device_remove_connection's signal, and att_disconnected: a device that is not LE-bonded loses
  // its subscription (clear_ccc_state), the last one with a `StopNotify`.
  void drop_link(ModelDevice& d, bool stop_first) {
    if (d.role == Role::phone && core_.s.session_writer == id_of(d)) {
      quiet_since_ = proximity::now_ms(core_.s);
      // One hello may go at once: the subscription the phone stood behind may still hold it.
      lost_in_quiet_ = 0;
    }
    d.link = false;
    d.known = false;
    if (!stop_first) pending_signals_[d.path] = false;
    if (!d.bonded && ccc_.contains(key(d))) end_subscription(key(d));
    if (stop_first) pending_signals_[d.path] = false;
    if (d.role == Role::phone) {
      phone_hello_.reset();
      phone_reply_.reset();
      phone_session_ = false;
      unanswerable_probe_ = false;
    }
  }

  // gatt_ccc_write_cb calls ccc_write_cb only when the value changes, and that calls
  // `StartNotify` for every device that turns indications on.
  void subscribe(ModelDevice& d) {
    d.ever_subscribed = true;
    if (ccc_.contains(key(d))) return;
    ccc_.insert(key(d));
    flush();
    quiet_since_.reset();
    ledger_.notify_started();
    deliver();
  }

  // ccc_write_cb: `StopNotify` only when the count falls to zero.
  void end_subscription(const Key& k) {
    if (ccc_.erase(k) == 0) return;
    if (!ccc_.empty()) return;
    flush();
    ledger_.notify_stopped();
    deliver();
  }

  void reregister() {
    // The old registration's subscriptions are forgotten without a call.
    ccc_.clear();
    flush();
    ledger_.reset();
    deliver();
    for (auto& m : devices_) m.ever_subscribed = m.ever_subscribed && !m.resubscribes;
  }

  // process_changes: each device's pending `Connected` is sent once, with its value now; a link
  // that dropped and came back shows as one `Connected` true.
  void flush() {
    auto pending = std::exchange(pending_signals_, {});
    for (const auto& [path, connected] : pending) {
      const auto it =
          std::ranges::find_if(devices_, [&](const ModelDevice& m) { return m.path == path; });
      if (!it->present) continue;
      if (it->link && it->known) quiet_since_.reset();
      ledger_.link_changed(path, it->link && it->known);
      deliver();
    }
  }

  // WriteValue, after the pending signals (g_dbus_send_message_with_reply flushes them).
  void write(ModelDevice& d, const ByteVec& bytes) {
    flush();
    quiet_since_.reset();
    writer_ = &d;
    ledger_.write(d.path, d.mtu, bytes);
    deliver();
    writer_ = nullptr;
  }

  // A stranger's writes: raw bytes, a chunk of any message, or a whole well-formed handoff (or
  // hello) that proves nothing but its form.
  std::vector<ByteVec> stranger_writes(bool handoff, std::mt19937& rng) {
    ByteVec payload;
    if (handoff && mode_ == Mode::pairing) {
      payload.assign(proximity::kHandoffFrameSize, 0x33);
      payload[0] = proximity::kPhoneHandoffType;
    } else if (handoff) {
      payload.assign(proximity::kPhoneSessionHelloSize, 0x44);
      payload[0] = proximity::kPhoneSessionHelloType;
    } else {
      payload.resize(std::uniform_int_distribution<std::size_t>(0, 40)(rng));
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
      if (rng() % 2 == 0) return {payload};
      auto chunks = SimulatedPhone::chunk(payload, 23);
      chunks.resize(1 + rng() % chunks.size());
      return chunks;
    }
    return SimulatedPhone::chunk(payload, 23);
  }

  // The phone writes the message it has to write, if any, cut for its link.
  bool phone_write() {
    ModelDevice& p = phone();
    ByteVec message;
    bool reply = false;
    std::optional<std::array<std::uint8_t, 16>> answered;
    if (mode_ == Mode::pairing) {
      if (handoff_written_ || !p.ever_subscribed) return true;
      handoff_written_ = true;
      message = handoff_;
    } else if (phone_hello_) {
      message = std::move(phone_hello_->first);
      answered = phone_hello_->second;
      phone_hello_.reset();
    } else if (phone_reply_) {
      message = std::move(*phone_reply_);
      phone_reply_.reset();
      reply = true;
      // The phone's frame opens under the session's keys: whoever handed in its hello before
      // it, the session is the phone's again.
      relayed_ = false;
    } else {
      return true;
    }
    flush();
    const bool could_read = reachable(p);
    const bool attempt_open = core_.s.pending_pairing && !core_.s.pending_pairing->code;
    const bool code_before = core_.s.pending_pairing && core_.s.pending_pairing->code;
    const bool answers_latest =
        answered && proximity::is_handshaking(core_.s) &&
        std::get<proximity::Handshaking>(core_.s.session).handshake.hello_nonce == *answered;
    const bool established_before = proximity::is_established(core_.s);
    for (const auto& chunk : SimulatedPhone::chunk(message, std::max<std::size_t>(p.mtu, 23))) {
      write(p, chunk);
      if (!fault.empty()) return false;
    }
    if (reply && established_before) proved(true);
    if (mode_ == Mode::pairing) {
      if (code_before) {
        pairing_taken_ = true;
      } else if (attempt_open && could_read &&
                 (!phone_paired() || !core_.s.pending_pairing ||
                  core_.s.pending_pairing->code != phone_.code())) {
        return fail("the phone's first handoff did not pair it");
      }
    } else if (answers_latest && could_read && !phone_session_) {
      return fail("the phone answered the PC's hello and has no session");
    }
    return true;
  }

  // The core's indications go out as BlueZ sends a value: to every subscribed device in reach,
  // cut to 512 bytes and then to that device's MTU less 3.
  void deliver() {
    for (;;) {
      drain_posted();
      auto sent = core_.f.ble->take();
      if (sent.empty() || !fault.empty()) return;
      // The worker's pump: a chunk that nobody confirmed fails (after its 5 s) with the rest of
      // its message, and the failure is told once nothing more of its client is queued.
      std::set<ClientId> failed;  // in the middle of a failed message
      for (std::size_t i = 0; i < sent.size(); ++i) {
        auto& [client, chunk] = sent[i];
        if (first_chunk_ && chunk.size() > 3 && chunk[3] == proximity::kPcSessionHelloType) {
          count_hello();
        }
        first_chunk_ = chunk[0] == proximity::kChunkLast;
        if (chunk.size() > 512) {
          fail("a chunk above 512 bytes");
          return;
        }
        // The worker sends only to a listed client while BlueZ notifies.
        if (!ledger_.listed(client) || !ledger_.notifying()) continue;
        if (failed.contains(client)) {
          if (chunk[0] == proximity::kChunkLast) failed.erase(client);
          continue;
        }
        // Any device's confirmation completes the indication (BlueZ names none).
        if (!send_value(chunk)) {
          if (chunk[0] != proximity::kChunkLast) failed.insert(client);
          std::size_t rest = i + 1;
          bool later = false;
          for (bool in_message = chunk[0] != proximity::kChunkLast; rest < sent.size(); ++rest) {
            if (sent[rest].first != client) continue;
            if (!in_message) {
              later = true;
              break;
            }
            in_message = sent[rest].second[0] != proximity::kChunkLast;
          }
          if (!later) {
            lost_to_nobody();
            posted_.push_back(proximity::IndicationFailed{client});
          }
        } else if (chunk[0] == proximity::kChunkLast) {
          posted_.push_back(proximity::IndicationConfirmed{client, chunk});
        }
      }
    }
  }

  // Hellos since the phone last proved itself stay within their budget, whatever the others do:
  // a burst, then one a minute.
  void count_hello() {
    const std::int64_t now = proximity::now_ms(core_.s);
    if (!proved_at_) proved_at_ = now;
    ++hellos_;
    if (hellos_ > proximity::kHelloBurst + (now - *proved_at_) / proximity::kHelloIntervalMs) {
      fail("more hellos since the phone last proved itself than the budget allows");
    }
  }

  // Whether some device received it.
  bool send_value(const ByteVec& chunk) {
    // The PC's chunks are cut for the phone's new link from its new hello on.
    if (proximity::is_handshaking(core_.s)) mtu_stale_ = false;
    bool reached = false;
    // send_notification_to_device: a subscription whose device is gone, or no longer uses the
    // address it was made under, is dropped once its link is down; a bonded device away keeps
    // its own.
    std::vector<Key> stale;
    for (const auto& k : ccc_) {
      auto& m =
          *std::ranges::find_if(devices_, [&](const ModelDevice& x) { return x.path == k.first; });
      if (m.present && m.address == k.second) {
        if (!m.link && !m.bonded) stale.push_back(k);
        if (m.link) {
          receive(m, chunk);
          reached = true;
        }
      } else if (!m.link || !m.present) {
        stale.push_back(k);
      }
    }
    for (const auto& k : stale) end_subscription(k);
    return reached;
  }

  // What the PC queued last reached nobody. Nothing more does within a minute of the phone's
  // leaving or of that, unless BlueZ told of a device in reach since; one hello may follow at once
  // (the phone's device still reads as connected, or a device came in reach after it was sent).
  void lost_to_nobody() {
    const std::int64_t now = proximity::now_ms(core_.s);
    if (quiet_since_ && now - *quiet_since_ < proximity::kQuietBaseMs) {
      if (++lost_in_quiet_ > 1) {
        fail("an indication reached nobody within a minute of the phone leaving or the last one");
      }
      return;
    }
    quiet_since_ = now;
    lost_in_quiet_ = 0;
  }

  void receive(ModelDevice& d, const ByteVec& chunk) {
    const std::size_t fits = std::min<std::size_t>(d.mtu - 3, 512);
    ByteVec cut(chunk.begin(),
                chunk.begin() + static_cast<std::ptrdiff_t>(std::min(fits, chunk.size())));
    if (d.role != Role::phone) return;
    const auto writer = core_.s.session_writer;
    if (cut.size() < chunk.size() && !mtu_stale_ &&
        (!writer || *writer == ledger_.subscribers_client() || *writer == id_of(d))) {
      fail("a chunk longer than the served phone's MTU less 3");
      return;
    }
    if (!phone_session_ && proximity::is_established(core_.s)) unanswerable_probe_ = true;
    auto message = phone_.receive_indication(cut);
    if (!message || message->empty()) return;
    switch ((*message)[0]) {
      case proximity::kPcHandoffType:
        static_cast<void>(phone_.accept_pc_handoff(*message));
        break;
      case proximity::kPcSessionHelloType:
        unanswerable_probe_ = false;
        relayed_ = false;
        phone_reply_.reset();
        if (auto hello = phone_.answer_session_hello(*message)) {
          std::array<std::uint8_t, 16> nonce{};
          std::copy(message->end() - 16, message->end(), nonce.begin());
          phone_hello_.emplace(std::move(*hello), nonce);
          phone_session_ = false;
        }
        break;
      case proximity::kPcConfirmationType:
        phone_session_ = phone_.accept_pc_confirmation(*message).has_value();
        if (phone_session_) unanswerable_probe_ = false;
        break;
      default:
        // A session frame: the phone answers each probe of its session.
        if (!phone_session_) break;
        if (auto probe = phone_.open_probe(*message)) {
          phone_reply_ = phone_.probe_reply(*probe, -50, 0);
        }
        break;
    }
  }

  // The phone-nearby thread takes the worker's events in order.
  void drain_posted() {
    while (!posted_.empty()) {
      BleEvent e = std::move(posted_.front());
      posted_.pop_front();
      if (const auto* r = std::get_if<Received>(&e)) {
        // No device's message reaches another's client.
        if (writer_ == nullptr || r->client != id_of(*writer_)) {
          fail("a write arrived under another device's id");
          return;
        }
      }
      proximity::handle_ble_event(core_.s, std::move(e));
      note_proof();
    }
  }

  // The phone proved itself when a session came up: only its hello, or a copy of it, verifies.
  void note_proof() {
    if (proximity::is_established(core_.s) && !was_established_) proved(false);
    was_established_ = proximity::is_established(core_.s);
  }
  // `reply`: the phone's answer to a probe of a session that stands.
  void proved(bool reply) {
    if (reply && !proximity::is_established(core_.s)) return;
    proved_at_ = proximity::now_ms(core_.s);
    hellos_ = 0;
  }

  bool check() {
    note_proof();
    const bool in_reach =
        std::ranges::any_of(devices_, [](const ModelDevice& m) { return m.link; });
    const ClientId all = ledger_.subscribers_client();
    // No client stands for subscribers with nobody in reach who could hold a subscription.
    if (ledger_.listed(all) && !in_reach && pending_signals_.empty()) {
      return fail("the subscribers' client is listed with nobody in reach");
    }
    // The phone in reach and subscribed is served: the core has a client for it.
    const ModelDevice& p = phone();
    if (reachable(p) && p.known && pending_signals_.empty() && registered_ &&
        !ledger_.listed(all)) {
      return fail("the phone is subscribed in reach and nobody stands for it");
    }
    // A stranger never displaces the phone: once the phone proved itself, the session's writer
    // is the phone until the phone's link ends; one that handed in the phone's own hello first
    // holds the session only until the phone's next frame.
    if (phone_session_ && reachable(p) && core_.s.session_writer != id_of(p) &&
        proximity::is_established(core_.s) && !relayed_) {
      return fail("another device took the phone's session");
    }
    return true;
  }

  bool fail(std::string why) {
    if (fault.empty()) fault = std::move(why);
    return false;
  }

  Mode mode_;
  std::vector<ModelDevice> devices_;
  testing::FakeRandom random_;
  testing::ProxCore core_;
  SimulatedPhone phone_;
  ClientLedger ledger_;
  std::deque<BleEvent> posted_;
  std::set<Key> ccc_;  // subscriptions on, per device address
  std::map<std::string, bool> pending_signals_;
  bool registered_ = true;
  ModelDevice* writer_ = nullptr;
  ByteVec handoff_;
  bool handoff_written_ = false;
  bool pairing_taken_ = false;
  // The hello the phone is to write, with the nonce of the PC hello it answers.
  std::optional<std::pair<ByteVec, std::array<std::uint8_t, 16>>> phone_hello_;
  bool phone_session_ = false;
  // The phone's answer to the PC's latest probe, to be written.
  std::optional<ByteVec> phone_reply_;
  // Some indication reached the phone while the PC held an established session and the phone
  // none: the PC owes it a hello.
  bool unanswerable_probe_ = false;
  // The phone's LE link was replaced without a signal and the PC has not greeted it since: its
  // chunks may still be cut for the old link.
  bool mtu_stale_ = false;
  // A stranger handed in the phone's hello before the phone, and the phone wrote no frame since.
  bool relayed_ = false;
  // Since when nothing may reach nobody, and how many did since then.
  std::optional<std::int64_t> quiet_since_;
  int lost_in_quiet_ = 0;
  bool first_chunk_ = true;
  bool was_established_ = false;
  std::optional<std::int64_t> proved_at_;
  std::int64_t hellos_ = 0;
  std::ostringstream log_;
};

ModelDevice device(int n, Role role, bool rotates = false, bool resubscribes = true,
                   bool classic = false) {
  ModelDevice d;
  d.path = "/org/bluez/hci0/dev_" + std::to_string(n);
  d.role = role;
  d.rotates = rotates;
  d.resubscribes = resubscribes;
  d.classic = classic;
  return d;
}

TEST(ClientLedgerModel, RandomSequencesKeepEveryPromise) {
  constexpr int kSequences = 1500;
  constexpr int kSteps = 60;
  const std::uint16_t mtus[] = {23, 64, 185, 247, 517};
  for (const auto mode : {World::Mode::pairing, World::Mode::session}) {
    for (int seq = 0; seq < kSequences; ++seq) {
      const auto seed = static_cast<std::uint32_t>(0x5eed0000 + seq) +
                        (mode == World::Mode::session ? 0x100000u : 0u);
      std::mt19937 rng(seed);
      const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
      std::vector<ModelDevice> devices;
      const int count = 2 + pick(3);
      for (int i = 0; i < count; ++i) {
        const Role role = i == 0 ? Role::phone : static_cast<Role>(1 + pick(2));
        devices.push_back(device(i, role, pick(2) == 0, pick(3) != 0, pick(2) == 0));
      }
      World world(mode, devices);
      for (int step = 0; step < kSteps; ++step) {
        Act act = static_cast<Act>(pick(13));
        int who = pick(count);
        if (pick(40) == 0) act = pick(2) == 0 ? Act::reregister : Act::power_cycle;
        if (pick(8) == 0) act = Act::tick;
        // Half the steps are the phone going through the protocol: in reach, subscribed, writing.
        if (pick(2) == 0) {
          const Act ahead[] = {Act::connect, Act::subscribe, Act::write, Act::write};
          act = ahead[pick(4)];
          who = 0;
        }
        const Step s{act, who, act == Act::write ? pick(6) == 0 : pick(2) == 0, mtus[pick(5)]};
        ASSERT_TRUE(world.run(s, rng))
            << "seed " << seed << ", step " << step << ": " << world.fault << "\n"
            << world.log();
      }
    }
  }
}

// Reported orders of events, each a row: the devices, the steps, and whether the phone ends
// paired or in a session.
struct Row {
  const char* name;
  World::Mode mode;
  std::vector<ModelDevice> devices;
  std::vector<Step> steps;
  bool phone_done = true;
};

TEST(ClientLedgerModel, ReportedOrdersOfEvents) {
  constexpr int kPhone = 0, kTablet = 1;
  const auto two = [](bool rotates = false, bool resubscribes = true, bool classic = false) {
    return std::vector<ModelDevice>{device(0, Role::phone, rotates, resubscribes, classic),
                                    device(1, Role::stranger)};
  };
  using enum Act;
  // A phone with a classic link beside its LE one, in a session at MTU 185; bonded or not.
  const auto classic_session = [](bool bonded) {
    std::vector<Step> steps{{connect, kPhone, true}, {exchange_mtu, kPhone, false, 185},
                            {subscribe, kPhone},     {write, kPhone},
                            {write, kPhone},         {connect, kTablet, true},
                            {subscribe, kTablet}};
    if (bonded) steps.push_back({bond, kPhone});
    return steps;
  };
  const auto then = [](std::vector<Step> steps, std::initializer_list<Step> more) {
    steps.insert(steps.end(), more);
    return steps;
  };
  const Row rows[] = {
      {"a tablet that wrote before stays connected without subscribing; the phone pairs",
       World::Mode::pairing,
       two(),
       {{connect, kTablet, true},
        {connect, kPhone, true},
        {write, kTablet},
        {subscribe, kPhone},
        {write, kPhone}}},
      {"a tablet writes one byte after the phone subscribed; the phone pairs",
       World::Mode::pairing,
       two(),
       {{connect, kTablet, true},
        {connect, kPhone, true},
        {exchange_mtu, kPhone, false, 185},
        {subscribe, kPhone},
        {write, kTablet},
        {write, kPhone}}},
      {"a tablet subscribes too; the phone pairs",
       World::Mode::pairing,
       two(),
       {{connect, kTablet, true},
        {connect, kPhone, true},
        {subscribe, kTablet},
        {subscribe, kPhone},
        {write, kTablet},
        {write, kPhone}}},
      {"the phone's subscription and handoff come before its link's connection event",
       World::Mode::pairing,
       two(),
       {{connect, kTablet, true},
        {connect, kPhone},
        {subscribe, kPhone},
        {write, kPhone},
        {connect_event, kPhone},
        {idle, kPhone}}},
      {"a bonded phone back after its address changed with the bond subscribes anew, and leaves "
       "again",
       World::Mode::session,
       two(/*rotates=*/true),
       {{connect, kTablet, true},
        {connect, kPhone, true},
        {subscribe, kPhone},
        {write, kPhone},
        {bond, kPhone},
        {leave, kPhone},
        {idle, kPhone},
        {connect, kPhone, true},
        {subscribe, kPhone},
        {write, kPhone},
        {leave, kTablet},
        {idle, kTablet},
        {leave, kPhone},
        {idle, kPhone},
        {connect, kPhone, true},
        {idle, kPhone},
        {subscribe, kPhone},
        {write, kPhone}}},
      {"a bonded phone back after its address changed that does not subscribe anew is not served",
       World::Mode::session,
       two(/*rotates=*/true, /*resubscribes=*/false),
       {{connect, kTablet, true},
        {connect, kPhone, true},
        {subscribe, kPhone},
        {write, kPhone},
        {bond, kPhone},
        {leave, kPhone},
        {idle, kPhone},
        {connect, kPhone, true},
        {subscribe, kPhone},
        {tick, kPhone},
        {write, kPhone}},
       false},
      {"a device turns indications off while another subscription stays, and on again",
       World::Mode::session,
       two(),
       {{connect, kTablet, true},
        {connect, kPhone, true},
        {subscribe, kTablet},
        {subscribe, kPhone},
        {unsubscribe, kPhone},
        {subscribe, kPhone},
        {tick, kPhone},
        {write, kPhone}}},
      {"the phone's link event comes after its subscription, and it leaves before it writes",
       World::Mode::session,
       two(),
       {{connect, kTablet, true},
        {subscribe, kTablet},
        {bond, kTablet},
        {leave, kTablet},
        {idle, kTablet},
        {connect, kPhone},
        {subscribe, kPhone},
        {connect_event, kPhone},
        {idle, kPhone},
        {leave, kPhone},
        {idle, kPhone},
        {connect, kPhone, true},
        {subscribe, kPhone},
        {write, kPhone}}},
      {"Bonded reads true for a BR/EDR bond; the LE subscription ends with the link",
       World::Mode::session,
       two(),
       {{connect, kPhone, true},
        {subscribe, kPhone},
        {write, kPhone},
        {bredr_bond, kPhone},
        {leave, kPhone},
        {idle, kPhone},
        {connect, kPhone, true},
        {subscribe, kPhone},
        {write, kPhone}}},
      {"a bonded phone held by a classic link: its LE link is replaced at the same MTU; the next "
       "probe reaches it unanswered and the tick after greets it again",
       World::Mode::session, two(false, true, /*classic=*/true),
       then(classic_session(true),
            {{le_replace, kPhone, false, 185}, {tick, kPhone}, {tick, kPhone}, {write, kPhone}})},
      {"the same at a smaller MTU on the new link", World::Mode::session,
       two(false, true, /*classic=*/true),
       then(classic_session(true),
            {{le_replace, kPhone, false, 23}, {tick, kPhone}, {tick, kPhone}, {write, kPhone}})},
      {"a phone held by a classic link, not bonded, loses its subscription with its LE link and "
       "subscribes anew while the tablet's stays",
       World::Mode::session, two(false, true, /*classic=*/true),
       then(classic_session(false), {{le_replace, kPhone, false, 64},
                                     {tick, kPhone},
                                     {subscribe, kPhone},
                                     {tick, kPhone},
                                     {write, kPhone}})},
      {"a tablet hands in the phone's hello before the phone; the phone's answer to the first "
       "probe takes the session back",
       World::Mode::session,
       two(),
       {{connect, kTablet, true},
        {connect, kPhone, true},
        {subscribe, kPhone},
        {relay, kTablet},
        {write, kPhone},
        {write, kPhone},
        {tick, kPhone},
        {write, kPhone}}},
      {"the phone's link drops and comes back within one idle callback, at a smaller MTU",
       World::Mode::session,
       two(),
       {{connect, kTablet, true},
        {subscribe, kTablet},
        {connect, kPhone, true},
        {exchange_mtu, kPhone, false, 247},
        {subscribe, kPhone},
        {tick, kPhone},
        {write, kPhone},
        {leave, kPhone},
        {connect, kPhone, true},
        {subscribe, kPhone},
        {tick, kPhone},
        {write, kPhone}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World world(row.mode, row.devices);
    std::mt19937 rng(1);
    bool kept = true;
    for (std::size_t i = 0; kept && i < row.steps.size(); ++i) {
      kept = world.run(row.steps[i], rng);
      EXPECT_TRUE(kept) << "step " << i << ": " << world.fault;
    }
    if (!kept) continue;
    const bool done =
        row.mode == World::Mode::pairing ? world.phone_paired() : world.phone_in_session();
    EXPECT_EQ(done, row.phone_done) << world.log();
  }
}

}  // namespace
}  // namespace pelmoran::ble
