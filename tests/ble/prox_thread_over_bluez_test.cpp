// The phone-nearby thread as the app starts it, with its Bluetooth LE worker, against BlueZ's and
// logind's stand-ins on one private system bus, and the session watch beside it. The simulated
// phone speaks only through BlueZ; the test plays the vault page's ops under the proximity lock
// and otherwise lets the thread run on its own clock. Its own process, since the link is set once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "codec/codec.hpp"
#include "ext_unlock/phone_unlock.hpp"
#include "phone/pairing_confirm.hpp"
#include "phone/simulated_phone.hpp"
#include "proximity/events.hpp"
#include "proximity/prox_thread.hpp"
#include "proximity/state.hpp"
#include "random/random.hpp"
#include "shell/session_watch_logind.hpp"
#include "support/bluez_bus.hpp"
#include "support/temp_folder.hpp"
#include "thread/thread.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace pelmoran::prox {
namespace {

using namespace std::chrono_literals;

// The threads started here are detached and outlive the test, as in the app; the app ends with
// _exit, never through exit(), whose static destructors would destroy what they still use (the
// link to Phone nearby, OpenSSL's tables). So does this process, once the results are out, after
// the leak check that exit() would have run.
class EndLikeTheApp : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::fflush(nullptr);
    ::_exit(unit.Passed() ? 0 : 1);
  }
};
[[maybe_unused]] const bool ends_like_the_app = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndLikeTheApp);
  return true;
}();
using testing::ByteVec;
using testing::PhoneProbe;
using testing::SimulatedPhone;

constexpr std::uint16_t kMtu = 185;
constexpr std::uint8_t kProbeKind = 0x01;

template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

// The context switches of this process's thread named `name` so far: each one a wakeup.
std::uint64_t wakeups_of(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    std::uint64_t total = 0;
    for (std::string line; std::getline(status, line);) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) total += std::stoull(line.substr(std::strlen(key)));
      }
    }
    return total;
  }
  return 0;
}

// How many of this process's threads carry `name`.
std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name ? 1 : 0;
  }
  return n;
}

// The vault page's lock on the main thread, which the session watch asks for.
class CountingSink final : public shell::SessionWatchSink {
 public:
  void lock_vault(std::chrono::nanoseconds, std::function<void()> decided) override {
    ++locks;
    if (decided) decided();
  }
  std::atomic<int> locks = 0;
};

// The phone on the far side of BlueZ: what the PC indicated, put back into messages, and its own
// messages written chunk by chunk.
class PhoneOverBus {
 public:
  PhoneOverBus(testing::BluezBus& bus, std::string device)
      : bus_(bus), device_(std::move(device)) {}

  std::optional<ByteVec> next(std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (auto& chunk : bus_.take_indications(device_)) {
        if (auto m = phone.receive_indication(chunk)) messages_.push_back(std::move(*m));
      }
      if (!messages_.empty()) {
        ByteVec m = std::move(messages_.front());
        messages_.pop_front();
        return m;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // It subscribes to indications, and writes nothing the protocol does not ask for: the PC learns
  // its MTU from its first message.
  bool subscribe() { return bus_.central_notify(device_, true); }

  bool write(std::span<const std::uint8_t> payload) {
    for (const auto& chunk : SimulatedPhone::chunk(payload, kMtu)) {
      if (!bus_.central_write(device_, kMtu, chunk)) return false;
    }
    return true;
  }

  // Answers every probe with `rssi`, and every hello as the protocol has it, until `done`; the
  // first message that is neither stops it too and is returned.
  template <class Done>
  std::optional<ByteVec> answer_probes(std::int8_t rssi, Done done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto m = next(100ms);
      if (!m) continue;
      if (!m->empty() && (*m)[0] == proximity::kPcSessionHelloType) {
        auto answer = phone.answer_session_hello(*m);
        EXPECT_TRUE(answer.has_value());
        if (answer) {
          EXPECT_TRUE(write(*answer));
        }
        continue;
      }
      if (!m->empty() && (*m)[0] == proximity::kPcConfirmationType) {
        EXPECT_TRUE(phone.accept_pc_confirmation(*m).has_value());
        continue;
      }
      if (phone.peek_kind(*m) != kProbeKind) return m;
      auto probe = phone.open_probe(*m);
      EXPECT_TRUE(probe.has_value());
      if (probe) {
        EXPECT_TRUE(write(phone.probe_reply(*probe, rssi, 0)));
      }
    }
    return std::nullopt;
  }

  SystemRandom random;
  SimulatedPhone phone{random, "Pixel of Ada"};

 private:
  testing::BluezBus& bus_;
  std::string device_;
  std::deque<ByteVec> messages_;
};

TEST(ProxThreadOverBluez, PairsHoldsASessionLocksThePcWhenThePhoneGoesAwayAndUnlocksOnItsGrant) {
  testing::TempFolder folder;
  // No Secret Service: the pairing stays in memory.
  testing::use_session_without_keyring(folder.path());
  testing::BluezBus bus(folder.path());
  ASSERT_TRUE(bus.start());
  // A keyboard, connected before the phone and never subscribed, comes first in BlueZ's list.
  ASSERT_TRUE(bus.start_bluez(PELMORAN_BLUEZ_TEMPLATE, R"({"connected": ["11:22:33:44:55:66"]})"));
  const std::string phone_path = bus.add_device("AA:BB:CC:DD:EE:01");
  PhoneOverBus phone(bus, phone_path);
  const auto data = folder / "data";
  std::filesystem::create_directories(data);

  // In the setup step's order: the session watch, the link, then Phone nearby's thread.
  static CountingSink sink;
  ASSERT_TRUE(session::start_lock_watch(sink));
  auto [events, inbox] = thread::channel<ext_unlock::ProxMessage>();
  auto shared = std::make_shared<ext_unlock::PhoneUnlockState>();
  shared->vault_locked = false;  // the vault page said so
  ASSERT_TRUE(ext_unlock::set_prox_link({std::move(events), shared}));
  static std::atomic<int> vault_locks = 0, page_notes = 0;
  auto started = thread::start({thread::kProx}, [data, rx = std::move(inbox)]() mutable {
    prox_thread_main({data, std::move(rx), {[] { ++vault_locks; }, [] { ++page_notes; }}});
  });
  ASSERT_TRUE(started);
  started->detach();
  ASSERT_TRUE(eventually([] { return prox_phase() == ProxPhase::kRunning; }, 15s));
  ProxService* service = prox_service();
  ASSERT_NE(service, nullptr);
  const auto locked = [service](auto step) {
    std::lock_guard lock(service->mutex);
    return step(service->state);
  };
  using proximity::ProximityState;
  // The worker found the adapter and its peripheral role before the state was published.
  EXPECT_TRUE(locked([](ProximityState& s) { return s.hooks.ble_link->is_available(); }));
  EXPECT_FALSE(locked([](ProximityState& s) { return s.session_locked; }));

  // The page's policies and its pairing start.
  SystemRandom random;
  const ByteVec link = locked([&](ProximityState& s) {
    s.policies = proximity::ProxPolicies{10, true, true};
    s.pending_pairing = proximity::PendingPairing{
        proximity::new_pairing_attempt("Desk PC",
                                       *codec::parse_uuid("8f14e45f-ceea-467f-a0e6-3f2c1d0b9a87"),
                                       proximity::now_ms(s), random),
        std::nullopt, std::nullopt};
    proximity::apply_detector_config(s);
    const auto payload = proximity::pairing_link_payload(s.pending_pairing->attempt);
    return ByteVec(payload.data(), payload.data() + payload.size());
  });
  ASSERT_TRUE(eventually([&] { return bus.state().flag("advertisement"); }, 5s));

  // The phone subscribes and pairs; the page's confirm takes the pairing.
  ASSERT_TRUE(phone.subscribe());
  ASSERT_TRUE(eventually(
      [&] { return locked([](ProximityState& s) { return s.current_client.has_value(); }); }, 5s));
  auto handoff = phone.phone.scan_link(link);
  ASSERT_TRUE(handoff.has_value());
  ASSERT_TRUE(phone.write(*handoff));
  // Its first message told the phone's MTU.
  EXPECT_TRUE(
      eventually([&] { return locked([](ProximityState& s) { return s.max_pdu == kMtu; }); }, 5s));
  auto pc_handoff = phone.next();
  ASSERT_TRUE(pc_handoff.has_value());
  auto code = phone.phone.accept_pc_handoff(*pc_handoff);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, locked([](ProximityState& s) {
    return s.pending_pairing ? s.pending_pairing->code.value_or("") : "";
  }));
  ASSERT_TRUE(phone.write(phone.phone.sealed_payload()));
  ASSERT_TRUE(eventually(
      [&] {
        return locked([](ProximityState& s) {
          return s.pending_pairing && s.pending_pairing->phone_payload.has_value();
        });
      },
      5s));
  secret::SecretBytes vault_key;
  ASSERT_TRUE(locked([&](ProximityState& s) {
    auto pending = std::move(*s.pending_pairing);
    s.pending_pairing.reset();
    auto confirmed = testing::confirm_pending_pairing(pending, random);
    proximity::drop_pairing_attempt(pending.attempt);
    if (!confirmed) return false;
    vault_key = std::move(confirmed->vault_key);
    proximity::send_message(s, confirmed->answer);
    s.pairing = std::move(confirmed->record);
    proximity::set_session_state(s, proximity::Idle{}, proximity::now_ms(s));
    proximity::apply_detector_config(s);
    return true;
  }));
  auto answer = phone.next();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(phone.phone.accept_pc_payload(*answer).has_value());

  // A tick starts the session; the phone answers the hello and then the probes until it is near.
  auto hello = phone.next();
  ASSERT_TRUE(hello.has_value());
  auto hello_answer = phone.phone.answer_session_hello(*hello);
  ASSERT_TRUE(hello_answer.has_value());
  ASSERT_TRUE(phone.write(*hello_answer));
  auto confirmation = phone.next();
  ASSERT_TRUE(confirmation.has_value());
  ASSERT_TRUE(phone.phone.accept_pc_confirmation(*confirmation).has_value());
  const auto mode = [&] { return locked([](ProximityState& s) { return s.detector.mode(); }); };
  EXPECT_FALSE(phone.answer_probes(
      -50, [&] { return mode() == proximity::DetectorMode::kNear; }, 20s));
  ASSERT_EQ(mode(), proximity::DetectorMode::kNear);

  // The phone falls silent: after the 10 s away time-out the PC asks logind to lock the session,
  // logind tells the session watch, and the watch tells Phone nearby.
  int hellos = 0;
  ASSERT_TRUE(eventually(
      [&] {
        // Silent, yet the probes reach the phone, which reads them; after the first one it left
        // unanswered, the PC greets it again.
        while (auto m = phone.next(0ms)) {
          EXPECT_TRUE(((*m)[0] == proximity::kPcSessionHelloType && ++hellos > 0) ||
                      phone.phone.open_probe(*m).has_value());
        }
        return bus.calls_of(testing::kSession, "Lock") > 0;
      },
      30s));
  EXPECT_EQ(bus.calls_of(testing::kSession, "Lock"), 1u);
  EXPECT_GE(hellos, 1);
  EXPECT_EQ(mode(), proximity::DetectorMode::kAway);
  EXPECT_EQ(vault_locks.load(), 1);
  EXPECT_TRUE(shared->vault_locked);
  // Recorded once logind has answered the lock, on the lock's own thread.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(shared->recent_events_mutex);
        return !shared->recent_events.empty() &&
               shared->recent_events.back().kind == "pc_locked_phone_away";
      },
      5s));
  EXPECT_TRUE(
      eventually([&] { return locked([](ProximityState& s) { return s.session_locked; }); }, 5s));
  EXPECT_TRUE(shared->session_locked);
  EXPECT_GE(sink.locks.load(), 1);

  // The user unlocks the session while the phone is still away; once it is near again the PC asks
  // it, and its grant delivers the vault key for the page.
  ASSERT_TRUE(bus.call(testing::kSession, "org.freedesktop.login1.Session", "Unlock", nullptr));
  ASSERT_TRUE(
      eventually([&] { return !locked([](ProximityState& s) { return s.session_locked; }); }, 5s));
  auto request = phone.answer_probes(
      -50, [] { return false; }, 40s);
  ASSERT_TRUE(request.has_value());
  auto grant = phone.phone.grant_unlock(*request);
  ASSERT_TRUE(grant.has_value());
  ASSERT_TRUE(phone.write(*grant));
  ASSERT_TRUE(eventually([] { return page_notes > 0; }, 5s));
  {
    std::lock_guard lock(shared->held_key.mutex);
    ASSERT_TRUE(shared->held_key.held.has_value());
    const auto& key = shared->held_key.held->key;
    EXPECT_EQ(ByteVec(key.data(), key.data() + key.size()),
              ByteVec(vault_key.data(), vault_key.data() + vault_key.size()));
  }
  EXPECT_EQ(page_notes.load(), 1);
  EXPECT_EQ(prox_phase(), ProxPhase::kRunning);

  // Figures, not limits: the Bluetooth worker's wakeups and the values it has BlueZ indicate, with
  // the phone near and answering, then away (its bonded link ended, its subscription kept) while
  // the keyboard stays connected. Away, nothing reaches nobody within the first minute.
  constexpr auto kSpan = 6s;
  const auto measure = [&](auto during) {
    const auto wakeups = wakeups_of("pm-ble");
    const auto values = bus.values_seen();
    const auto start = std::chrono::steady_clock::now();
    during();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair{static_cast<double>(wakeups_of("pm-ble") - wakeups) / secs,
                     static_cast<double>(bus.values_seen() - values) * 3600.0 / secs};
  };
  const auto near = measure([&] {
    const auto until = std::chrono::steady_clock::now() + kSpan;
    EXPECT_FALSE(phone.answer_probes(
        -50, [&] { return std::chrono::steady_clock::now() >= until; }, kSpan + 5s));
  });
  ASSERT_TRUE(bus.set_bonded(phone_path, true));
  ASSERT_TRUE(bus.set_connected(phone_path, false));
  // One hello goes at once, in case the phone is still subscribed; the quiet spell starts when it
  // reached nobody, which the worker tells 5 s after it went.
  ASSERT_TRUE(eventually(
      [&] { return locked([](ProximityState& s) { return s.quiet_until_ms.has_value(); }); }, 15s));
  const auto values_at_leave = bus.values_seen();
  const auto away = measure([&] { std::this_thread::sleep_for(kSpan); });
  std::printf(
      "[ figures ] worker wakeups/s near %.1f, away with a keyboard %.1f; values/h near "
      "%.0f, away %.0f\n",
      near.first, away.first, near.second, away.second);
  EXPECT_EQ(bus.values_seen(), values_at_leave);

  // A second start finds Phone nearby published: it returns, and the worker it started ends with
  // the link it dropped, releasing its sender of the inbox.
  ASSERT_EQ(threads_named("pm-ble"), 1u);
  auto [second_events, second_inbox] = thread::channel<ext_unlock::ProxMessage>();
  prox_thread_main({data, std::move(second_inbox), {}});
  EXPECT_EQ(prox_service(), service);
  EXPECT_TRUE(eventually([] { return threads_named("pm-ble") == 1; }, 5s));
}

}  // namespace
}  // namespace pelmoran::prox
