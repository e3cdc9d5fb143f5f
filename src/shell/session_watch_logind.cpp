/*
 * Watches the login session through logind on a private system-bus connection and turns its lock,
 * unlock, property, removal and sleep signals into session events for a sink. LogindWatch::run
 * drives everything on one thread with its own GLib main context: it connects, follows whoever
 * owns logind's bus name, finds the session, reads its flags and holds a sleep delay lock, then
 * dispatches until stop quits the loop. State keeps the connection, subscriptions, the current
 * SessionView and the inhibitor descriptor, and every signal passes through deliver, which maps it
 * against that view. Failures to reach the bus or the session are retried on timers in the same
 * context and reported once per outage.
 */
#include "shell/session_watch_logind.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "clock/clock.hpp"
#include "diag/diag.hpp"
#include "linux/logind_client.hpp"
#include "thread/thread.hpp"

namespace pelmoran::session {

namespace {

using logind::kCallTimeoutMs;
using logind::kLogindName;
using logind::kManagerInterface;
using logind::kManagerPath;
using logind::kPropertiesInterface;
using logind::kSessionInterface;
// Count of failures that are retried after 2 s before retry_delay_ms falls back to 30 s.
constexpr std::uint32_t kQuickRetries = 30;

// Deleter that lets ErrorPtr own a GError that a GLib call filled in.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using logind::VariantPtr;

}  // namespace

// Failures 1 to 29 wait 2'000 ms, and the 30th failure onwards waits 30'000 ms. take_inhibitor
// passes 0, so it always gets 2'000 ms.
std::uint32_t retry_delay_ms(std::uint32_t failures) {
  return failures < kQuickRetries ? 2'000 : 30'000;
}

// Members are used by run and by callbacks on the watch's context. The exceptions are unique_name,
// which connection_name reads from other threads under name_mutex, and context and loop, which
// stop uses.
struct LogindWatch::State {
  State(shell::SessionWatchSink& s, LinkSource l) : sink(s), link(std::move(l)) {}

  shell::SessionWatchSink& sink;
  LinkSource link;

  // The watch's own context: timers and D-Bus callbacks attached to it run only while run iterates
  // it.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  // Disconnected before the watch closes the connection itself, so that its own close does not
  // reach on_closed and schedule a reconnect.
  gulong closed_handler = 0;
  // Lives as long as the connection. The manager and session subscriptions live only as long as
  // one owner of logind's name.
  guint owner_subscription = 0;
  std::string owner;  // the unique name that owns logind's name; signals from anyone else are not
                      // logind's
  std::vector<guint> manager_subscriptions;
  // The Lock, Unlock and PropertiesChanged subscriptions on session_path; empty while no session
  // is known.
  std::vector<guint> session_subscriptions;
  std::string session_path;
  SessionView view;
  // Descriptor of the sleep delay lock, or -1 when none is held; closing it gives the lock back to
  // logind.
  int inhibitor = -1;
  GSource* inhibitor_retry = nullptr;
  GSource* retry = nullptr;
  // Consecutive failures, raised by schedule_retry and cleared only when find_session reads a
  // session, so reconnects keep the longer delay.
  std::uint32_t failures = 0;

  mutable std::mutex name_mutex;
  std::string unique_name;

  // --- connection ---

  void connect() {
    ErrorPtr error;
    GError* raw = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
    if (address == nullptr) {
      error.reset(raw);
      report_outage("no system bus", error.get());
      // A missing bus address is retried with the growing delay; outage_reported keeps the repeats
      // to one line.
      return schedule_retry(&State::connect);
    }
    // A connection of our own: GLib's shared one ends the process when the bus goes away.
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    g_free(address);
    if (connection == nullptr) {
      error.reset(raw);
      report_outage("no system bus", error.get());
      return schedule_retry(&State::connect);
    }
    // A lost bus then reaches on_closed, which reconnects, instead of ending the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(&State::on_closed), this);
    {
      std::lock_guard lock(name_mutex);
      // Written under the lock because connection_name reads it from other threads.
      unique_name = g_dbus_connection_get_unique_name(connection);
    }
    // Subscribed before GetNameOwner, so an owner that appears between the two still arrives as
    // NameOwnerChanged.
    owner_subscription = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kLogindName, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_owner_changed,
        this, nullptr);
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kLogindName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    // Without an owner yet, NameOwnerChanged brings it.
    if (reply) {
      const gchar* name = nullptr;
      g_variant_get(reply.get(), "(&s)", &name);
      attach(name);
    } else {
      // No retry is scheduled here; attaching waits for on_owner_changed.
      report_outage("logind does not run on the system bus", nullptr);
    }
  }

  void disconnect() {
    // detach runs first because it unsubscribes and closes the inhibitor through the still-open
    // connection.
    detach();
    if (connection == nullptr) return;
    if (owner_subscription != 0)
      g_dbus_connection_signal_unsubscribe(connection, owner_subscription);
    owner_subscription = 0;
    g_signal_handler_disconnect(connection, closed_handler);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
    std::lock_guard lock(name_mutex);
    unique_name.clear();
  }

  // The bus dropped the connection: everything is torn down and connect runs again after the retry
  // delay.
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    auto& s = *static_cast<State*>(self);
    s.disconnect();
    s.schedule_retry(&State::connect);
  }

  static void on_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar*, GVariant* parameters, gpointer self) {
    auto& s = *static_cast<State*>(self);
    // Only the bus daemon announces name owners; the same signal from any other sender is ignored.
    if (g_strcmp0(sender, "org.freedesktop.DBus") != 0) return;
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (g_strcmp0(name, kLogindName) != 0) return;
    // Any change of owner drops all that belonged to the old owner. An empty new owner means
    // logind left the bus, and the watch waits for the next change.
    s.detach();
    if (new_owner != nullptr && *new_owner != '\0') s.attach(new_owner);
  }

  // --- logind ---

  void attach(std::string name) {
    // The owner is set first because subscribe, call and the inhibitor request all address logind
    // by this unique name.
    owner = std::move(name);
    manager_subscriptions.push_back(subscribe(kManagerInterface, "PrepareForSleep", kManagerPath));
    manager_subscriptions.push_back(subscribe(kManagerInterface, "SessionRemoved", kManagerPath));
    find_session();
    take_inhibitor();
  }

  // The pending retry is cancelled first, so that no find_session or connect step runs against an
  // owner that has gone.
  void detach() {
    cancel_retry();
    drop_session();
    for (guint id : manager_subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    manager_subscriptions.clear();
    release_inhibitor();
    owner.clear();
  }

  // Every logind subscription filters on the current owner as sender and, when arg0 is given, on
  // the signal's first argument; matches reach on_logind_signal.
  guint subscribe(const char* interface, const char* member, const std::string& path,
                  const char* arg0 = nullptr) {
    return g_dbus_connection_signal_subscribe(connection, owner.c_str(), interface, member,
                                              path.c_str(), arg0, G_DBUS_SIGNAL_FLAGS_NONE,
                                              &State::on_logind_signal, this, nullptr);
  }

  VariantPtr call(const std::string& path, const char* interface, const char* method,
                  GVariant* args, const char* reply_type) {
    return logind::call(connection, owner.c_str(), path, interface, method, args, reply_type);
  }

  std::string lookup_session() { return logind::find_session(connection, owner.c_str()); }

  void find_session() {
    // Cancels any pending retry, so that only this attempt runs; a failure below schedules the
    // next one.
    cancel_retry();
    const std::string path = lookup_session();
    if (path.empty()) {
      report_outage("logind knows no session of this process or user", nullptr);
      return schedule_retry(&State::find_session);
    }
    session_path = path;
    // Subscribed before the first read, so that no change falls between the two.
    session_subscriptions.push_back(subscribe(kSessionInterface, "Lock", session_path));
    session_subscriptions.push_back(subscribe(kSessionInterface, "Unlock", session_path));
    session_subscriptions.push_back(
        subscribe(kPropertiesInterface, "PropertiesChanged", session_path, kSessionInterface));
    auto all = call(session_path, kPropertiesInterface, "GetAll",
                    g_variant_new("(s)", kSessionInterface), "(a{sv})");
    if (!all) {
      // A failed read undoes the subscriptions made above, so that the retry does not stack a
      // second set.
      drop_session();
      report_outage("cannot read the login session " + path, nullptr);
      return schedule_retry(&State::find_session);
    }
    VariantPtr properties(g_variant_get_child_value(all.get(), 0));
    // Starts from SessionView's defaults and takes only the properties logind returned.
    view = SessionView{};
    gboolean flag = FALSE;
    if (g_variant_lookup(properties.get(), "LockedHint", "b", &flag)) view.locked_hint = flag;
    flag = TRUE;
    if (g_variant_lookup(properties.get(), "Active", "b", &flag)) view.active = flag;
    flag = FALSE;
    if (g_variant_lookup(properties.get(), "Remote", "b", &flag)) view.remote = flag;
    // A readable session ends the outage: the next failure waits 2 s again, and a new outage is
    // reported again.
    failures = 0;
    outage_reported = false;
  }

  void drop_session() {
    for (guint id : session_subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    session_subscriptions.clear();
    session_path.clear();
  }

  std::optional<bool> read_session_flag(const char* name) {
    return logind::read_session_flag(connection, owner.c_str(), session_path, name);
  }

  void take_inhibitor() {
    // A held lock is kept; a second Inhibit would hold a second descriptor.
    if (inhibitor >= 0) return;
    GUnixFDList* fds = nullptr;
    // A delay lock on sleep makes logind wait, up to its maximum delay, until the descriptor is
    // closed before suspending.
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection, owner.c_str(), kManagerPath, kManagerInterface, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Pelmoran", "lock the vault first", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &fds,
        nullptr, nullptr));
    if (reply && fds != nullptr) {
      gint32 index = -1;
      g_variant_get(reply.get(), "(h)", &index);
      // The reply carries an index into the fd list; g_unix_fd_list_get returns a duplicate that
      // the watch owns, which is why the list is unreferenced below.
      inhibitor = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (fds != nullptr) g_object_unref(fds);
    // Without the delay lock a suspend would not wait for the vault lock: keep asking.
    if (inhibitor < 0 && inhibitor_retry == nullptr) {
      // A fixed 2 s wait, because retry_delay_ms(0) is below kQuickRetries; this timer leaves
      // failures alone.
      inhibitor_retry = g_timeout_source_new(retry_delay_ms(0));
      g_source_set_callback(
          inhibitor_retry,
          [](gpointer self) -> gboolean {
            auto& s = *static_cast<State*>(self);
            // The field is cleared before take_inhibitor runs, since a second failure creates a
            // new source in it.
            g_source_unref(s.inhibitor_retry);
            s.inhibitor_retry = nullptr;
            if (!s.owner.empty()) s.take_inhibitor();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(inhibitor_retry, context);
    }
  }

  void release_inhibitor() {
    if (inhibitor_retry != nullptr) {
      g_source_destroy(inhibitor_retry);
      g_source_unref(inhibitor_retry);
      inhibitor_retry = nullptr;
    }
    if (inhibitor < 0) return;
    ::close(inhibitor);
    inhibitor = -1;
  }

  static void on_logind_signal(GDBusConnection*, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* member, GVariant* parameters,
                               gpointer self) {
    auto& s = *static_cast<State*>(self);
    // Only signals from logind's current owner count.
    if (s.owner.empty() || g_strcmp0(sender, s.owner.c_str()) != 0) return;
    const std::string_view iface(interface);
    const std::string_view name(member);
    if (iface == kManagerInterface) {
      if (name == "PrepareForSleep" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        s.on_sleep(sleeping != FALSE);
      } else if (name == "SessionRemoved" &&
                 g_variant_is_of_type(parameters, G_VARIANT_TYPE("(so)"))) {
        const gchar* removed = nullptr;
        g_variant_get(parameters, "(&s&o)", nullptr, &removed);
        // The removal of any other session is ignored.
        if (s.session_path.empty() || s.session_path != removed) return;
        s.drop_session();
        s.deliver(LogindSignal::kRemoved, true);
      }
      return;
    }
    // Session signals must come from the object path that find_session settled on.
    if (s.session_path != path) return;
    if (iface == kSessionInterface) {
      if (name == "Lock") s.deliver(LogindSignal::kLock, true);
      // Lock delivers true and Unlock delivers false, as the value map_logind_signal receives.
      if (name == "Unlock") s.deliver(LogindSignal::kUnlock, false);
      return;
    }
    if (name == "PropertiesChanged" &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
      s.on_properties(parameters);
    }
  }

  void on_properties(GVariant* parameters) {
    VariantPtr changed(g_variant_get_child_value(parameters, 1));
    VariantPtr invalidated(g_variant_get_child_value(parameters, 2));
    // Remote first: a disconnect in the same change is then named rightly.
    gboolean flag = FALSE;
    if (g_variant_lookup(changed.get(), "Remote", "b", &flag)) view.remote = flag;
    // LockedHint and Active each take their value from the changed map. If logind only lists one
    // as invalidated, it is read again. If neither applies, or the read fails, nothing is
    // delivered for it.
    for (const auto& [property, signal] : {std::pair{"LockedHint", LogindSignal::kLockedHint},
                                           std::pair{"Active", LogindSignal::kActive}}) {
      std::optional<bool> value;
      if (g_variant_lookup(changed.get(), property, "b", &flag)) {
        value = flag != FALSE;
      } else {
        gsize count = 0;
        const gchar** names = g_variant_get_strv(invalidated.get(), &count);
        const bool listed = std::any_of(
            names, names + count, [&](const gchar* n) { return g_strcmp0(n, property) == 0; });
        g_free(names);
        if (listed) value = read_session_flag(property);
      }
      if (value) deliver(signal, *value);
    }
  }

  void on_sleep(bool sleeping) {
    // The event is delivered before the lock is released, so that the sink has handled the suspend
    // before the machine may sleep.
    deliver(LogindSignal::kPrepareForSleep, sleeping);
    // The suspend's event returned once the vault lock was decided (the page confirmed, or its
    // reload was asked for) or its wait ran out: only now may the machine sleep. After the resume
    // the next suspend is held back again.
    if (sleeping) {
      release_inhibitor();
    } else {
      take_inhibitor();
    }
  }

  void deliver(LogindSignal signal, bool value) {
    // The view is stored even when no event results, so that later signals are judged against it;
    // events carry the monotonic time.
    auto mapped = map_logind_signal(signal, value, view, SystemClock().monotonic_ms());
    view = mapped.view;
    // An empty link source passes nullptr to the handler.
    if (mapped.event) shell::handle_session_event(*mapped.event, link ? link() : nullptr, &sink);
  }

  // --- retries ---

  // One line per outage, not one per retry: while the watch has no session, a session lock or a
  // suspend cannot lock the vault.
  bool outage_reported = false;

  // Cleared only by a successful find_session, so one outage gives one line however many retries
  // fail.
  void report_outage(const std::string& what, const GError* error) {
    if (outage_reported) return;
    outage_reported = true;
    std::string text = what;
    if (error != nullptr) text += std::string(": ") + error->message;
    diag::report("session watch",
                 text + "; session locks and suspends cannot lock the vault until it is back");
  }

  using Step = void (State::*)();
  Step retry_step = nullptr;

  // One retry at a time: a new step replaces any pending one. For example, a third consecutive
  // failure sets failures to 3 and waits 2'000 ms.
  void schedule_retry(Step step) {
    cancel_retry();
    // Saturates instead of wrapping, so a long outage stays on the 30 s delay.
    failures = std::min(failures + 1, std::numeric_limits<std::uint32_t>::max() - 1);
    retry_step = step;
    retry = g_timeout_source_new(retry_delay_ms(failures));
    g_source_set_callback(
        retry,
        [](gpointer self) -> gboolean {
          auto& s = *static_cast<State*>(self);
          // The source is released and cleared before the step runs, since the step may schedule a
          // new retry into the same field.
          g_source_unref(s.retry);
          s.retry = nullptr;
          (s.*s.retry_step)();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(retry, context);
  }

  void cancel_retry() {
    if (retry == nullptr) return;
    g_source_destroy(retry);
    g_source_unref(retry);
    retry = nullptr;
  }
};

LogindWatch::LogindWatch(shell::SessionWatchSink& sink, LinkSource link)
    : state_(std::make_unique<State>(sink, std::move(link))) {
  // Made here rather than in run, so that stop can queue its quit on the context before run has
  // started.
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
}

LogindWatch::~LogindWatch() {
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

void LogindWatch::run() {
  auto& s = *state_;
  // Made the thread default before connect, because GDBus delivers signals and the closed signal
  // to the context that was thread default when they were set up.
  g_main_context_push_thread_default(s.context);
  s.connect();
  g_main_loop_run(s.loop);
  // The loop has ended: pending timers go first, then the connection with its subscriptions and
  // inhibitor.
  s.cancel_retry();
  s.disconnect();
  // Unsubscribed callbacks may still be queued; let them go before the context does.
  while (g_main_context_iteration(s.context, FALSE)) {
  }
  g_main_context_pop_thread_default(s.context);
}

void LogindWatch::stop() {
  // Quitting before `run` entered its loop must still end it.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
}

// Empty while no connection is open.
std::string LogindWatch::connection_name() const {
  std::lock_guard lock(state_->name_mutex);
  return state_->unique_name;
}

bool start_lock_watch(shell::SessionWatchSink& sink) {
  // Never stopped or joined: the watch lives as long as the process.
  auto* watch = new LogindWatch(sink);
  // Only the thread holds the pointer; if the thread does not start, nothing else does, so it is
  // deleted here.
  auto started = thread::start({thread::kLockWatch}, [watch] { watch->run(); });
  if (!started) {
    delete watch;
    return false;
  }
  started->detach();
  return true;
}

}  // namespace pelmoran::session
