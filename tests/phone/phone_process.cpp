// The simulated phone as a process of its own, for end-to-end tests that drive the product binary:
// it speaks to the PC only through BlueZ's stand-in (tests/ble/bluez_gatt.py) on the system bus of
// DBUS_SYSTEM_BUS_ADDRESS, as the central that the stand-in plays. One command a line on stdin,
// one answer a line on stdout:
//   pair LINK      scans the pairing link, hands off, answers "code NNNNNN" once the PC's handoff
//                  came, then writes its sealed pairing payload
//   pairbad LINK   the same, with a payload that does not open (a phone that paired elsewhere)
//   pairbeside LINK  as pair, with a tablet beside it that writes a byte between the phone's
//                  subscription and its handoff
//   tablet write, tablet subscribe
//                  a tablet in reach writes a message of its own, or subscribes: "ok"
//   leave          bonds, moving to its identity address as the kernel does, and goes out of
//                  reach: "ok"
//   back           comes back into reach and subscribes anew; it answers the PC's next hello: "ok"
//   finish         takes the PC's sealed answer and the session handshake: "session"
//   near, away     from now on answers probes and unlock requests, or only reads them: "ok"
//   grants         how many unlock requests it has answered: "grants N"
//   relink MTU [stranger]
//                  its LE link is replaced under a classic one that keeps it connected, and the new
//                  link's MTU is MTU; it waits for the PC's hello on the new link, ignoring the old
//                  session's frames. With "stranger", the tablet writes a copy of the phone's answer
//                  to that hello before the phone does: "ok"
//   link           since the last relink: "hellos H probes P ignored I broken B maxchunk C
//                  hello_ms T probe_ms U", where broken counts messages that arrived cut after the
//                  new hello, T the time to the hello and U from the hello to the first probe answered
// A failure answers "error WHAT". Every wait is bounded.
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "codec/codec.hpp"
#include "phone/simulated_phone.hpp"
#include "random/random.hpp"

namespace {

using namespace std::chrono_literals;
using pelmoran::testing::ByteVec;
using pelmoran::testing::SimulatedPhone;

constexpr std::uint16_t kMtu = 185;
constexpr std::uint8_t kProbe = 0x01;
constexpr std::uint8_t kUnlockRequest = 0x03;
constexpr std::uint8_t kPcHello = 0x10;
constexpr std::size_t kPcHelloSize = 66;
constexpr std::uint8_t kPcConfirmation = 0x12;
constexpr std::size_t kPcConfirmationSize = 33;
constexpr auto kWait = 30s;

template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

class Central {
 public:
  bool connect() {
    conn_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    return conn_ != nullptr;
  }

  GVariant* call(const char* method, GVariant* args) {
    std::lock_guard lock(mutex_);
    return g_dbus_connection_call_sync(conn_, "org.bluez", "/org/bluez/hci0",
                                       "org.pelmoran.MockBluez", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, nullptr);
  }
  bool ok(const char* method, GVariant* args) {
    GVariant* reply = call(method, args);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  bool add_device() { return add(device_, "AA:BB:CC:DD:EE:01"); }
  bool write(std::span<const std::uint8_t> data) { return write_as(device_, data, mtu_); }
  // The new link comes up under the classic one and exchanges its MTU, as a phone does first.
  bool replace_le_link(std::uint16_t mtu) {
    mtu_ = mtu;
    return ok("ReplaceLeLink", g_variant_new("(o)", device_.c_str())) &&
           ok("SetMtu", g_variant_new("(oq)", device_.c_str(), mtu));
  }
  // The tablet hands the PC a copy of the phone's message, written at its own MTU.
  bool tablet_write_message(std::span<const std::uint8_t> payload) {
    for (const auto& chunk : SimulatedPhone::chunk(payload, kMtu)) {
      if (!write_as(tablet_, chunk, kMtu)) return false;
    }
    return !tablet_.empty();
  }
  // Another device in reach that writes to the service around the phone.
  bool tablet_write(std::span<const std::uint8_t> data) {
    return eventually([&] { return advertising(); }, kWait) &&
           (!tablet_.empty() || add(tablet_, "AA:BB:CC:DD:EE:07")) && write_as(tablet_, data, kMtu);
  }
  // Bonds (its link moves to its identity address) and leaves; back, it subscribes anew.
  bool leave() {
    return ok("BondAtAddress", g_variant_new("(os)", device_.c_str(), "AA:BB:CC:DD:EE:F1")) &&
           ok("SetConnected", g_variant_new("(ob)", device_.c_str(), FALSE));
  }
  bool back() {
    return ok("SetConnected", g_variant_new("(ob)", device_.c_str(), TRUE)) &&
           ok("CentralNotify", g_variant_new("(ob)", device_.c_str(), TRUE));
  }
  bool tablet_subscribe() {
    return eventually([&] { return advertising(); }, kWait) &&
           (!tablet_.empty() || add(tablet_, "AA:BB:CC:DD:EE:07")) &&
           ok("CentralNotify", g_variant_new("(ob)", tablet_.c_str(), TRUE));
  }
  bool write_message(std::span<const std::uint8_t> payload) {
    for (const auto& chunk : SimulatedPhone::chunk(payload, mtu_)) {
      if (!write(chunk)) return false;
    }
    return true;
  }
  // It finds the PC advertising and subscribes to indications; nothing more.
  bool subscribe() {
    return eventually([&] { return advertising(); }, kWait) &&
           ok("CentralNotify", g_variant_new("(ob)", device_.c_str(), TRUE));
  }
  bool advertising() {
    GVariant* reply = call("State", nullptr);
    if (reply == nullptr) return false;
    gboolean application = FALSE, advertisement = FALSE;
    GVariant* state = g_variant_get_child_value(reply, 0);
    g_variant_lookup(state, "application", "b", &application);
    g_variant_lookup(state, "advertisement", "b", &advertisement);
    g_variant_unref(state);
    g_variant_unref(reply);
    return application && advertisement;
  }

  void forget_messages() { messages_.clear(); }
  // Counts from here on the largest indication and the messages whose last chunk came cut.
  void restart_counts() {
    max_chunk = 0;
    broken = 0;
  }
  std::atomic<std::size_t> max_chunk = 0;
  std::atomic<std::size_t> broken = 0;

  // The next whole message the PC indicated, put together by `phone`.
  std::optional<ByteVec> next(SimulatedPhone& phone, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (GVariant* reply = call("TakeIndications", g_variant_new("(o)", device_.c_str()))) {
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
          GVariant* item = g_variant_get_child_value(list, i);
          gsize n = 0;
          const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(item, &n, 1));
          if (n > max_chunk) max_chunk = n;
          if (auto m = phone.receive_indication(std::span(p, n))) {
            messages_.push_back(*m);
          } else if (n > 0 && p[0] == 1) {
            ++broken;
          }
          g_variant_unref(item);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
      }
      if (!messages_.empty()) {
        ByteVec m = std::move(messages_.front());
        messages_.pop_front();
        return m;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  bool add(std::string& path, const char* address) {
    GVariant* reply = call("AddDevice", g_variant_new("(s)", address));
    if (reply == nullptr) return false;
    const gchar* added = nullptr;
    g_variant_get(reply, "(&o)", &added);
    path = added;
    g_variant_unref(reply);
    return true;
  }
  bool write_as(const std::string& path, std::span<const std::uint8_t> data, std::uint16_t mtu) {
    return ok("CentralWrite", g_variant_new("(oq@ay)", path.c_str(), mtu,
                                            g_variant_new_fixed_array(
                                                G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1)));
  }

  std::mutex mutex_;
  GDBusConnection* conn_ = nullptr;
  std::string device_;
  std::string tablet_;
  std::deque<ByteVec> messages_;
  std::atomic<std::uint16_t> mtu_ = kMtu;
};

// What the session thread saw since the last relink, for the "link" command.
struct LinkCounts {
  int hellos = 0, probes = 0, ignored = 0;
  std::size_t broken = 0, max_chunk = 0;
  long long hello_ms = -1, probe_ms = -1;
};

void answer(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main() {
  pelmoran::SystemRandom random;
  Central central;
  if (!central.connect()) {
    answer("error no system bus");
    return 1;
  }
  std::optional<SimulatedPhone> phone;
  bool device_added = false;
  std::atomic<bool> near = false, stop = false;
  std::atomic<int> grants = 0;
  std::thread session;
  // A relink is asked of the session thread, the one that touches the phone; it answers in
  // relink_done, and keeps `counts` under counts_mutex.
  std::mutex counts_mutex;
  LinkCounts counts;
  std::optional<std::pair<std::uint16_t, bool>> relink_asked;
  std::optional<bool> relink_done;

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "pair" || command == "pairbad" || command == "pairbeside") {
      if (session.joinable()) {
        answer("error session running");
        continue;
      }
      // The PC registers its service anew for each attempt: the phone subscribes each time.
      if (!device_added) device_added = central.add_device();
      if (!device_added || !central.subscribe()) {
        answer("error subscribe");
        continue;
      }
      central.forget_messages();
      constexpr std::string_view kPrefix = "pelmoran-pair:";
      std::optional<ByteVec> payload;
      if (argument.starts_with(kPrefix)) {
        if (auto bytes = pelmoran::codec::base64url_decode<ByteVec>(
                std::string_view(argument).substr(kPrefix.size()))) {
          payload = std::move(*bytes);
        }
      }
      if (!payload) {
        answer("error link");
        continue;
      }
      if (command == "pairbeside" && !central.tablet_write(std::vector<std::uint8_t>{0x01})) {
        answer("error tablet");
        continue;
      }
      phone.emplace(random, "Pixel of Ada");
      auto handoff = phone->scan_link(*payload);
      if (!handoff || !central.write_message(*handoff)) {
        answer("error handoff");
        continue;
      }
      auto pc_handoff = central.next(*phone, kWait);
      std::optional<std::string> code;
      if (pc_handoff) {
        if (auto c = phone->accept_pc_handoff(*pc_handoff)) code = *c;
      }
      if (!code) {
        answer("error pc handoff");
        continue;
      }
      ByteVec sealed = phone->sealed_payload();
      if (command == "pairbad") sealed.back() ^= 0x01;
      if (!central.write_message(sealed)) {
        answer("error payload");
        continue;
      }
      answer("code " + *code);
    } else if (command == "finish") {
      auto sealed = phone ? central.next(*phone, kWait) : std::nullopt;
      if (!sealed || !phone->accept_pc_payload(*sealed)) {
        answer("error pc payload");
        continue;
      }
      auto hello = central.next(*phone, kWait);
      std::optional<ByteVec> reply;
      if (hello) {
        if (auto r = phone->answer_session_hello(*hello)) reply = std::move(*r);
      }
      if (!reply || !central.write_message(*reply)) {
        answer("error hello");
        continue;
      }
      auto confirmation = central.next(*phone, kWait);
      if (!confirmation || !phone->accept_pc_confirmation(*confirmation)) {
        answer("error confirmation");
        continue;
      }
      near = true;
      // From here on only this thread touches the phone: its frames carry counters.
      session = std::thread([&] {
        bool awaiting_hello = false, stranger = false, hello_seen = false;
        auto relinked_at = std::chrono::steady_clock::now(), hello_at = relinked_at;
        const auto since = [](auto from) {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - from)
              .count();
        };
        while (!stop) {
          std::optional<std::pair<std::uint16_t, bool>> asked;
          {
            std::lock_guard held(counts_mutex);
            asked = std::exchange(relink_asked, std::nullopt);
          }
          if (asked) {
            // What the old link delivered is read first; a new link starts with nothing half read.
            while (auto m = central.next(*phone, 0ms)) (void)phone->open_raw(*m);
            const bool replaced = central.replace_le_link(asked->first);
            static_cast<void>(phone->receive_indication({}));
            central.restart_counts();
            awaiting_hello = true;
            hello_seen = false;
            stranger = asked->second;
            relinked_at = std::chrono::steady_clock::now();
            std::lock_guard held(counts_mutex);
            counts = {};
            relink_done = replaced;
          }
          auto m = central.next(*phone, 100ms);
          {
            std::lock_guard held(counts_mutex);
            if (hello_seen) {
              counts.broken = central.broken;
              counts.max_chunk = central.max_chunk;
            }
          }
          if (!m) continue;
          // A new link's session: the PC's hello, then its confirmation.
          if (m->size() == kPcHelloSize && (*m)[0] == kPcHello) {
            if (auto own = phone->answer_session_hello(*m)) {
              if (awaiting_hello) {
                if (stranger) central.tablet_write_message(*own);
                // From the hello on, every chunk the PC sends must fit the new link.
                central.restart_counts();
                awaiting_hello = false;
                hello_seen = true;
                hello_at = std::chrono::steady_clock::now();
                std::lock_guard held(counts_mutex);
                counts.hello_ms = since(relinked_at);
              }
              central.write_message(*own);
              std::lock_guard held(counts_mutex);
              ++counts.hellos;
            }
            continue;
          }
          if (awaiting_hello) {
            // The old session's frames: the phone waits for a hello on the new link.
            std::lock_guard held(counts_mutex);
            ++counts.ignored;
            continue;
          }
          if (m->size() == kPcConfirmationSize && (*m)[0] == kPcConfirmation) {
            (void)phone->accept_pc_confirmation(*m);
            continue;
          }
          const auto kind = phone->peek_kind(*m);
          if (kind && *kind == kProbe) {
            auto probe = phone->open_probe(*m);
            if (probe && near && central.write_message(phone->probe_reply(*probe, -50, 0))) {
              std::lock_guard held(counts_mutex);
              if (hello_seen && counts.probes++ == 0) counts.probe_ms = since(hello_at);
            }
          } else if (kind && *kind == kUnlockRequest && near) {
            if (auto grant = phone->grant_unlock(*m); grant && central.write_message(*grant)) {
              ++grants;
            }
          } else {
            (void)phone->open_raw(*m);
          }
        }
      });
      answer("session");
    } else if (command == "near" || command == "away") {
      near = command == "near";
      answer("ok");
    } else if (command == "leave" || command == "back") {
      answer((command == "leave" ? central.leave() : central.back()) ? "ok" : "error " + command);
    } else if (command == "tablet") {
      const bool done = argument == "subscribe"
                            ? central.tablet_subscribe()
                            : central.tablet_write(std::vector<std::uint8_t>{0x01, 0x00, 0x00});
      answer(done ? "ok" : "error tablet");
    } else if (command == "relink") {
      const bool with_stranger = argument.ends_with(" stranger");
      const int mtu = std::atoi(argument.c_str());
      if (!session.joinable() || mtu < 23 || mtu > 517) {
        answer("error relink");
        continue;
      }
      {
        std::lock_guard held(counts_mutex);
        relink_done.reset();
        relink_asked = std::pair{static_cast<std::uint16_t>(mtu), with_stranger};
      }
      std::optional<bool> done;
      eventually(
          [&] {
            std::lock_guard held(counts_mutex);
            done = relink_done;
            return done.has_value();
          },
          kWait);
      answer(done.value_or(false) ? "ok" : "error relink");
    } else if (command == "link") {
      std::lock_guard held(counts_mutex);
      answer("hellos " + std::to_string(counts.hellos) + " probes " +
             std::to_string(counts.probes) + " ignored " + std::to_string(counts.ignored) +
             " broken " + std::to_string(counts.broken) + " maxchunk " +
             std::to_string(counts.max_chunk) + " hello_ms " + std::to_string(counts.hello_ms) +
             " probe_ms " + std::to_string(counts.probe_ms));
    } else if (command == "grants") {
      answer("grants " + std::to_string(grants.load()));
    } else {
      answer("error unknown command");
    }
  }
  stop = true;
  if (session.joinable()) session.join();
  return 0;
}
