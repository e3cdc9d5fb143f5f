#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/keyring_session.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::testing {

// One private session bus for a whole test binary, since GLib keeps one session connection per
// process. A binary registers it once:
//   ::testing::AddGlobalTestEnvironment(new testing::SessionBusEnvironment);
class SessionBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = std::make_unique<TempFolder>("pelmoran-bus");
    bus = std::make_unique<PrivateSessionBus>(folder->path());
  }
  void TearDown() override {
    bus.reset();
    folder.reset();
  }
  static inline std::unique_ptr<TempFolder> folder;
  static inline std::unique_ptr<PrivateSessionBus> bus;
};

}  // namespace pelmoran::testing
