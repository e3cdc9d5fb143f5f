// A stand-in for the tray module, for the bridge's end-to-end test: loaded by a copy of the
// product binary in place of the tray, it serves the extension socket with the product's server
// over the real extension-unlock state, and takes the phone's approval and the session's state
// from the test on stdin, one command a line:
//   enable | disable | enroll | approve | lock | unlock | quit
// It answers each command with "ok" and says "ready" (or "no-server") once it listens.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "clock/clock.hpp"
#include "ext_bridge/ext_server.hpp"
#include "ext_bridge/ext_upkeep.hpp"
#include "ext_unlock/phone_unlock.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "random/random.hpp"

namespace {

using namespace pelmoran;

int run() {
  static SystemRandom random;
  auto clock = std::make_shared<const SystemClock>();
  auto ext = ext_unlock::ExtUnlockState::build(
      std::make_unique<testing::FakeSealedStore>(std::make_shared<testing::FakeDisk>()),
      std::nullopt, random);
  auto shared = std::make_shared<ext_unlock::PhoneUnlockState>();
  shared->attach_ext(ext);
  ext_unlock::PhoneUnlockReceiver receiver(
      shared, *clock, [] {}, [] {});

  // As the product's pipe thread starts it: the slot's timer, whatever becomes of the server.
  const auto upkeep = ext_host::ExtUpkeep::start(ext, clock);
  auto config = ext_host::default_server_config();
  auto server = config ? ext_host::ExtPipeServer::listen(*config, ext, clock) : nullptr;
  if (!server) {
    std::cout << "no-server" << std::endl;
    return 1;
  }
  std::thread serving([&] { server->serve(); });
  std::cout << "ready" << std::endl;

  secret::SecretBytes phone_secret(32);
  for (std::size_t i = 0; i < 32; ++i) phone_secret.data()[i] = static_cast<std::uint8_t>(i);
  const auto secret_span = std::span<const std::uint8_t, 32>(phone_secret.data(), 32);
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
    if (command == "enable") ext->set_ext_enabled(true);
    if (command == "disable") ext->set_ext_enabled(false);
    if (command == "enroll") ext->enroll_ext_keypair(secret_span);
    if (command == "lock" || command == "unlock") {
      const bool locked = command == "lock";
      shared->session_locked.store(locked);
      ext->set_ext_session_locked(locked);
    }
    if (command == "approve") {
      receiver.deliver_phone_unlock(secret::SecretBytes(phone_secret.span()), false, true);
    }
    std::cout << "ok" << std::endl;
  }
  server->stop();
  serving.join();
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pelmoran_tray_run(int, char**) {
  return run();
}
