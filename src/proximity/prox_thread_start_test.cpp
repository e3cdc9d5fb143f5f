// The phone-nearby thread as the app starts it: its own process, since the link is set once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "linux/sealed_file.hpp"
#include "linux/settings_file.hpp"
#include "proximity/prox_thread.hpp"
#include "random/random.hpp"
#include "support/private_system_bus.hpp"
#include "support/temp_folder.hpp"
#include "thread/thread.hpp"

namespace pelmoran::prox {
namespace {

using shell::SessionEvent;
using K = shell::SessionEventKind;

TEST(ProxThreadStart, PublishesWithTheSessionsLockStateAndFollowsItsEvents) {
  testing::TempFolder folder;
  // No Secret Service here: the pairing file cannot be opened, and is kept; so is the extension's
  // key record, which an unknown pairing gives no reason to forget.
  testing::use_session_without_keyring(folder.path());
  testing::PrivateSystemBus bus(folder.path());
  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(bus.call(testing::kSession, "org.freedesktop.login1.Session", "SetLockedHint",
                       g_variant_new("(b)", TRUE)));
  const auto data = folder / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "phone-nearby.bin") << "sealed elsewhere";
  std::ofstream(data / "phone-nearby-ext.bin") << "sealed elsewhere too";

  auto [events, inbox] = thread::channel<ext_unlock::ProxMessage>();
  auto shared = std::make_shared<ext_unlock::PhoneUnlockState>();
  shared->session_locked = false;
  static SystemRandom random;
  auto ext = ext_unlock::ExtUnlockState::build_from_record(
      sealed_file_for(data / "phone-nearby-ext.bin", user_protector()), random);
  (void)ext->retry_unread_record(0);  // the first read, as the extension's thread makes it
  shared->attach_ext(ext);
  ASSERT_TRUE(ext_unlock::set_prox_link({events, shared}));
  EXPECT_EQ(prox_phase(), ProxPhase::kStarting);

  auto started = thread::start({thread::kProx}, [&, rx = std::move(inbox)]() mutable {
    prox_thread_main({data, std::move(rx), {}});
  });
  ASSERT_TRUE(started);
  started->detach();  // it runs for the rest of the process, as in the app
  ASSERT_TRUE(testing::wait_until([] { return prox_phase() == ProxPhase::kRunning; }));
  ProxService* service = prox_service();
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(shared->session_locked);
  {
    std::lock_guard lock(service->mutex);
    EXPECT_TRUE(service->state.session_locked);
    EXPECT_FALSE(service->state.pairing);
    // No BlueZ on this bus: the worker found no adapter, so the link says it cannot serve.
    EXPECT_FALSE(service->state.hooks.ble_link->is_available());
  }
  EXPECT_TRUE(std::filesystem::exists(data / "phone-nearby.bin"));
  EXPECT_TRUE(std::filesystem::exists(data / "phone-nearby-ext.bin"));

  events.send(SessionEvent{K::kUnlock});
  EXPECT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(service->mutex);
    return !service->state.session_locked;
  }));
  events.send(SessionEvent{K::kSuspend});
  EXPECT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(service->mutex);
    return service->state.session_locked;
  }));
  EXPECT_EQ(prox_phase(), ProxPhase::kRunning);
}

}  // namespace
}  // namespace pelmoran::prox
