/*
 * Tests the logind session watch in two layers. First, map_logind_signal and retry_delay_ms are
 * checked as pure functions over a SessionView. Second, a LogindWatch runs on its own thread
 * against a private dbus-daemon with python-dbusmock's logind template. PrivateSystemBus writes a
 * permissive system-bus config into a temp folder, points DBUS_SYSTEM_BUS_ADDRESS at it, starts
 * the daemon and the mock, and drives the mock through its org.freedesktop.DBus.Mock methods.
 * Events from the watch arrive on the inbox channel, and vault locks land in TestSink. Each
 * fixture test first waits for the watch's sleep inhibitor, which marks it as subscribed.
 */
#include "lib/session_watch_logind.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/keyring_session.hpp"
#include "support/temp_folder.hpp"
#include "thread/thread.hpp"

namespace pelmoran::session {
namespace {

using namespace std::chrono_literals;
using K = shell::SessionEventKind;
using shell::SessionEvent;

TEST(LogindMapping, EachSignalGivesItsEvent) {
  using S = LogindSignal;
  // Each case starts from `before`, applies one signal with its boolean, and checks the returned
  // event and the view afterwards.
  struct Case {
    SessionView before;
    S signal;
    bool value;
    std::optional<SessionEvent> event;
    SessionView after;
  };
  const SessionView open{false, true, false};
  const SessionView locked{true, true, false};
  const SessionView away{false, false, false};
  const SessionView remote{false, true, true};
  const SessionView remote_away{false, false, true};
  const Case cases[] = {
      {open, S::kLock, true, SessionEvent{K::kLock}, locked},
      {locked, S::kUnlock, false, SessionEvent{K::kUnlock}, open},
      {open, S::kLockedHint, true, SessionEvent{K::kLock}, locked},
      {locked, S::kLockedHint, false, SessionEvent{K::kUnlock}, open},
      // The screen locker confirming a lock that the Lock signal already brought, and the like.
      {locked, S::kLockedHint, true, std::nullopt, locked},
      {open, S::kLockedHint, false, std::nullopt, open},
      // A locker that never reports the unlock: the next Lock signal still locks.
      {locked, S::kLock, true, SessionEvent{K::kLock}, locked},
      {open, S::kUnlock, false, SessionEvent{K::kUnlock}, open},
      {open, S::kActive, false, SessionEvent{K::kConsoleDisconnect}, away},
      {remote, S::kActive, false, SessionEvent{K::kRemoteDisconnect}, remote_away},
      {away, S::kActive, true, SessionEvent{K::kOther, kConsoleConnectCode}, open},
      {remote_away, S::kActive, true, SessionEvent{K::kOther, kRemoteConnectCode}, remote},
      {open, S::kActive, true, std::nullopt, open},
      {locked, S::kRemoved, true, SessionEvent{K::kLogoff}, locked},
      {open, S::kPrepareForSleep, true, SessionEvent{K::kSuspend}, open},
      {open, S::kPrepareForSleep, false, SessionEvent{K::kResume}, open},
  };
  // The trace names the signal by its enum value and its boolean, so a failing row can be told
  // apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.signal) << " " << c.value);
    // The mapping updates the view in place, so it works on a copy that is compared field by field
    // afterwards.
    SessionView view = c.before;
    EXPECT_EQ(map_logind_signal(c.signal, c.value, view), c.event);
    EXPECT_EQ(view.locked, c.after.locked);
    EXPECT_EQ(view.active, c.after.active);
    EXPECT_EQ(view.remote, c.after.remote);
  }
}

TEST(LogindMapping, RetriesComeQuicklyThirtyTimesThenSlowly) {
  // Attempts 1 to 29 wait 2 s and attempts from 30 on wait 30 s; even the largest 32-bit count
  // still gives 30 s.
  EXPECT_EQ(retry_delay_ms(1), 2'000u);
  EXPECT_EQ(retry_delay_ms(29), 2'000u);
  EXPECT_EQ(retry_delay_ms(30), 30'000u);
  EXPECT_EQ(retry_delay_ms(0xffff'ffffu), 30'000u);
}

// --- against logind's stand-in on a private system bus ---

constexpr const char* kLogind = "org.freedesktop.login1";
// Object paths of the mock's manager and of session c1, which start_logind adds.
constexpr const char* kManager = "/org/freedesktop/login1";
constexpr const char* kSession = "/org/freedesktop/login1/session/c1";

// Runs its own dbus-daemon as the system bus in a temp folder, plus the logind mock on it; the
// destructor stops both.
class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(const std::filesystem::path& folder) : folder_(folder) {
    const auto socket = folder / "system_bus_socket";
    // The policy lets any connection own any name and send or receive anything, so the mock can
    // take org.freedesktop.login1 without privileges.
    std::ofstream(folder / "system.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << socket.string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow send_type=\"*\"/><allow receive_sender=\"*\"/><allow receive_type=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    // The variable is set for the whole process, so the watch's system-bus connections reach this
    // daemon.
    address_ = "unix:path=" + socket.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSystemBus() { stop(); }

  bool start() {
    // --nofork keeps the daemon as the spawned process, so stop_process can end it.
    daemon_ = testing::spawn_process(
        {"dbus-daemon", "--config-file=" + (folder_ / "system.conf").string(), "--nofork"}, -1);
    // The bus counts as ready once a client can connect. A failed spawn, or a daemon that never
    // accepts, makes start return false.
    if (daemon_ <= 0 || !testing::wait_until([&] { return connect() != nullptr; })) return false;
    return start_logind();
  }
  void stop() {
    stop_logind();
    testing::stop_process(daemon_);
  }

  // logind's stand-in with one active local session "c1" of ours.
  bool start_logind() {
    logind_ = testing::spawn_process({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"},
                                     -1, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    // The mock counts as up once some connection owns org.freedesktop.login1.
    if (logind_ <= 0 || !testing::wait_until([&] { return !owner_of(kLogind).empty(); })) {
      return false;
    }
    // Arguments to AddSession: session id c1, seat0, this process's uid, user name "tester", and
    // active set to true.
    return call(
        kManager, "org.freedesktop.DBus.Mock", "AddSession",
        g_variant_new("(ssusb)", "c1", "seat0", static_cast<guint32>(::getuid()), "tester", TRUE));
  }
  void stop_logind() { testing::stop_process(logind_); }

  // Opens a fresh authenticated bus connection on every call; it is null while the daemon is down.
  testing::PrivateSessionBus::Connection connect() const {
    return testing::PrivateSessionBus::Connection(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
  }

  // Calls `method` on logind's name synchronously with a 5 s timeout. NO_AUTO_START keeps the bus
  // from launching a missing service. A non-null reply_out takes ownership of the reply; otherwise
  // the reply is released here.
  bool call(const char* path, const char* interface, const char* method, GVariant* args,
            GVariant** reply_out = nullptr) {
    const auto c = connect();
    if (!c) return false;
    GVariant* reply =
        g_dbus_connection_call_sync(c.get(), kLogind, path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    if (reply_out != nullptr) {
      *reply_out = reply;
    } else {
      g_variant_unref(reply);
    }
    return true;
  }

  // Has the mock emit a signal from logind's own name, as logind itself would.
  bool emit_from_logind(const char* path, const char* interface, const char* member,
                        GVariant* args) {
    // The mock wants the arguments' signature without the tuple's parentheses.
    std::string signature = g_variant_get_type_string(args);
    // Example: "(so)" becomes "so" and "(b)" becomes "b".
    signature = signature.substr(1, signature.size() - 2);
    // Each argument is boxed as a variant inside an av, the form that EmitSignal takes.
    GVariant* values = variant_array(args);
    return call(path, "org.freedesktop.DBus.Mock", "EmitSignal",
                g_variant_new("(sss@av)", interface, member, signature.c_str(), values));
  }

  // Changes one boolean property of session c1 through the mock's UpdateProperties, so the watch
  // sees a property change.
  bool set_session(const char* property, bool value) {
    GVariantBuilder changes;
    g_variant_builder_init(&changes, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changes, "{sv}", property, g_variant_new_boolean(value));
    return call(kSession, "org.freedesktop.DBus.Mock", "UpdateProperties",
                g_variant_new("(sa{sv})", "org.freedesktop.login1.Session", &changes));
  }

  // Returns the unique name that owns `name`, or empty when the bus is down or nobody owns it.
  std::string owner_of(const char* name) const {
    const auto c = connect();
    if (!c) return {};
    GVariant* reply = g_dbus_connection_call_sync(
        c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply == nullptr) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    // The string is borrowed from the reply (&s), so it is copied before the reply is released.
    std::string result = owner;
    g_variant_unref(reply);
    return result;
  }

  // Whether our sleep delay lock is among logind's inhibitors.
  bool inhibiting() {
    GVariant* reply = nullptr;
    if (!call(kManager, "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply)) {
      return false;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    bool found = false;
    // Each inhibitor is (what, who, why, mode, uid, pid); only one that matches all four strings
    // counts.
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
      found = found || (std::string(what) == "sleep" && std::string(who) == "Pelmoran" &&
                        std::string(why) == "lock the vault first" && std::string(mode) == "delay");
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
  }

 private:
  // Turns a tuple such as (so) into an av of its members; a floating tuple is consumed here by the
  // sink and unref.
  static GVariant* variant_array(GVariant* args) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    GVariantIter iter;
    g_variant_iter_init(&iter, args);
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
      g_variant_builder_add(&b, "v", child);
      g_variant_unref(child);
    }
    g_variant_unref(g_variant_ref_sink(args));
    return g_variant_builder_end(&b);
  }

  std::filesystem::path folder_;
  std::string address_;
  // These stay -1 until a spawn sets them.
  pid_t daemon_ = -1;
  pid_t logind_ = -1;
};

// Records every vault lock; keeps a suspend's notifier for the test to settle.
class TestSink : public shell::SessionWatchSink {
 public:
  // Records the delay of every lock; a non-empty settled notifier replaces any pending one.
  void lock_vault(std::chrono::nanoseconds delay, std::function<void()> settled) override {
    std::lock_guard lock(mutex);
    delays.push_back(delay);
    if (settled) pending = std::move(settled);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return delays.size();
  }
  // Hands over the pending notifier and clears it, so the test calls it at most once.
  std::function<void()> take_pending() {
    std::lock_guard lock(mutex);
    return std::exchange(pending, nullptr);
  }
  // Public so the test can read delays under the same lock.
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> delays;
  std::function<void()> pending;
};

class LogindWatchTest : public ::testing::Test {
 protected:
  // Names c1 as this process's session, the one the mock adds.
  void SetUp() override {
    ::setenv("XDG_SESSION_ID", "c1", 1);
    ASSERT_TRUE(bus_.start());
    // The watch reports to sink_ and reaches its ProxLink through the lambda; it runs on a
    // kLockWatch thread.
    watch_.emplace(sink_, [this] { return &link_; });
    auto t = thread::start({thread::kLockWatch}, [this] { watch_->run(); });
    ASSERT_TRUE(t);
    thread_ = std::move(*t);
    // Subscribed to our session once its sleep lock is held.
    ASSERT_TRUE(testing::wait_until([&] { return bus_.inhibiting(); }));
  }
  // stop comes first so that run can return and the join below can end.
  void TearDown() override {
    if (watch_) watch_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the next inbox message; std::get throws if that message is not a SessionEvent.
  std::optional<SessionEvent> next_event(std::chrono::milliseconds wait = 5s) {
    auto m = inbox_.second.recv_for(wait);
    if (!m) return std::nullopt;
    return std::get<SessionEvent>(*m);
  }

  // The declaration order matters: the folder exists before the bus writes its config into it, and
  // the channel exists before link_ takes its sender. Destruction runs in reverse, so the thread
  // and the watch go before the bus stops.
  testing::TempFolder folder_;
  PrivateSystemBus bus_{folder_.path()};
  std::pair<thread::Sender<ext_unlock::ProxMessage>, thread::Receiver<ext_unlock::ProxMessage>>
      inbox_ = thread::channel<ext_unlock::ProxMessage>();
  // The shared PhoneUnlockState is where the watch's session_locked flag shows.
  ext_unlock::ProxLink link_{inbox_.first, std::make_shared<ext_unlock::PhoneUnlockState>()};
  TestSink sink_;
  std::optional<LogindWatch> watch_;
  thread::Thread thread_;
};

// Lock and Unlock calls, LockedHint changes and the Active and Remote properties must each give
// one event in order. A hint that agrees with the current state gives none, so the next event seen
// is the one after it.
TEST_F(LogindWatchTest, SessionSignalsAndPropertiesBecomeEvents) {
  const char* session = "org.freedesktop.login1.Session";
  ASSERT_TRUE(bus_.call(kSession, session, "Lock", nullptr));
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  EXPECT_TRUE(link_.shared->session_locked);
  // The locker confirming the lock adds nothing.
  ASSERT_TRUE(bus_.call(kSession, session, "SetLockedHint", g_variant_new("(b)", TRUE)));
  ASSERT_TRUE(bus_.call(kSession, session, "Unlock", nullptr));
  EXPECT_EQ(next_event(), SessionEvent{K::kUnlock});
  EXPECT_FALSE(link_.shared->session_locked);
  ASSERT_TRUE(bus_.call(kSession, session, "SetLockedHint", g_variant_new("(b)", TRUE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  ASSERT_TRUE(bus_.call(kSession, session, "SetLockedHint", g_variant_new("(b)", FALSE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kUnlock});

  // Active turning false on a local session is a console disconnect; turning back to true gives
  // kOther with kConsoleConnectCode.
  ASSERT_TRUE(bus_.set_session("Active", false));
  EXPECT_EQ(next_event(), SessionEvent{K::kConsoleDisconnect});
  ASSERT_TRUE(bus_.set_session("Active", true));
  EXPECT_EQ(next_event(), (SessionEvent{K::kOther, kConsoleConnectCode}));
  // Remote is set first, so the next loss of Active counts as a remote disconnect.
  ASSERT_TRUE(bus_.set_session("Remote", true));
  ASSERT_TRUE(bus_.set_session("Active", false));
  EXPECT_EQ(next_event(), SessionEvent{K::kRemoteDisconnect});

  // Another session going away is not ours.
  ASSERT_TRUE(
      bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "SessionRemoved",
                            g_variant_new("(so)", "c2", "/org/freedesktop/login1/session/c2")));
  // Had the c2 removal given an event, that event would show up here instead of kLogoff.
  ASSERT_TRUE(bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "SessionRemoved",
                                    g_variant_new("(so)", "c1", kSession)));
  EXPECT_EQ(next_event(), SessionEvent{K::kLogoff});
  EXPECT_FALSE(next_event(300ms));

  std::lock_guard lock(sink_.mutex);
  // Lock, Lock, both disconnects and the logoff, each with the session lock's delay.
  EXPECT_EQ(sink_.delays, std::vector<std::chrono::nanoseconds>(5, 2s));
}

// PrepareForSleep true must lock the vault with a 600 ms delay and keep the delay inhibitor until
// the sink's notifier is called. PrepareForSleep false must take a new inhibitor without locking
// the vault again.
TEST_F(LogindWatchTest, SuspendIsHeldBackUntilTheLockSettles) {
  ASSERT_TRUE(bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    g_variant_new("(b)", TRUE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kSuspend});
  // The sink is called on the watch thread, so the count is polled.
  ASSERT_TRUE(testing::wait_until([&] { return sink_.count() == 1; }));
  // A suspend's lock delay, against 2 s for session locks.
  EXPECT_EQ(sink_.delays[0], 600ms);
  // Not yet settled: the sleep lock is still held.
  EXPECT_TRUE(bus_.inhibiting());
  auto settled = sink_.take_pending();
  ASSERT_TRUE(settled);
  settled();
  EXPECT_TRUE(testing::wait_until([&] { return !bus_.inhibiting(); }));

  ASSERT_TRUE(bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    g_variant_new("(b)", FALSE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kResume});
  EXPECT_TRUE(testing::wait_until([&] { return bus_.inhibiting(); }));
  EXPECT_EQ(sink_.count(), 1u);

  // A lock that never settles lets the machine sleep after its bound all the same.
  ASSERT_TRUE(bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    g_variant_new("(b)", TRUE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kSuspend});
  // This time the notifier is never called, yet the inhibitor must still be dropped.
  EXPECT_TRUE(testing::wait_until([&] { return !bus_.inhibiting(); }));
}

// Lock and PrepareForSleep sent from another connection, both broadcast and addressed to the
// watch, must give no event, no vault lock and no release of the inhibitor.
TEST_F(LogindWatchTest, SignalsFromAnyoneButLogindAreIgnored) {
  const auto other = bus_.connect();
  ASSERT_TRUE(other);
  const std::string watcher = watch_->connection_name();
  ASSERT_FALSE(watcher.empty());
  // Broadcast, and addressed straight to the watch.
  for (const char* destination : {static_cast<const char*>(nullptr), watcher.c_str()}) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(other.get(), destination, kSession,
                                              "org.freedesktop.login1.Session", "Lock", nullptr,
                                              nullptr));
    ASSERT_TRUE(g_dbus_connection_emit_signal(other.get(), destination, kManager,
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              g_variant_new("(b)", TRUE), nullptr));
  }
  // Flushed so the foreign signals are on the bus before logind's calls below.
  ASSERT_TRUE(g_dbus_connection_flush_sync(other.get(), nullptr, nullptr));
  // The first events to arrive are logind's own.
  ASSERT_TRUE(bus_.call(kSession, "org.freedesktop.login1.Session", "Unlock", nullptr));
  ASSERT_TRUE(bus_.call(kSession, "org.freedesktop.login1.Session", "Lock", nullptr));
  // Had the foreign Lock been taken, it would arrive here instead of this Unlock.
  EXPECT_EQ(next_event(), SessionEvent{K::kUnlock});
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  // Only logind's Lock reached the sink; the foreign PrepareForSleep would have added a 600 ms
  // lock.
  EXPECT_EQ(sink_.count(), 1u);
  EXPECT_TRUE(bus_.inhibiting());
}

TEST_F(LogindWatchTest, ANewLogindOrANewBusIsWatchedAgain) {
  // logind restarts under a new unique name: the old owner's sleep lock went with it, the new one
  // gets one, and its signals are heard.
  bus_.stop_logind();
  ASSERT_TRUE(bus_.start_logind());
  ASSERT_TRUE(testing::wait_until([&] { return bus_.inhibiting(); }));
  // Lock is called again on each try until the watch, subscribed anew, reports it; calls made
  // before it subscribes go unheard.
  ASSERT_TRUE(testing::wait_until([&] {
    bus_.call(kSession, "org.freedesktop.login1.Session", "Lock", nullptr);
    return next_event(100ms) == SessionEvent{K::kLock};
  }));

  // The bus itself goes away and comes back at the same address.
  bus_.stop();
  // An empty connection name shows that the watch saw the bus go before the bus is brought back at
  // the same address.
  ASSERT_TRUE(testing::wait_until([&] { return watch_->connection_name().empty(); }));
  ASSERT_TRUE(bus_.start());
  ASSERT_TRUE(testing::wait_until([&] { return bus_.inhibiting(); }));
  ASSERT_TRUE(testing::wait_until([&] {
    bus_.call(kSession, "org.freedesktop.login1.Session", "Lock", nullptr);
    return next_event(100ms) == SessionEvent{K::kLock};
  }));
}

}  // namespace
}  // namespace pelmoran::session
