#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>

#include "ext_unlock/ext_unlock_state.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "random/random.hpp"

namespace pelmoran::ext_unlock {

// A bridge over a fake record file, with the phone's shared secret at hand.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    secret_.fill(0x42);
    state_ = ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_), std::nullopt,
                                   random_);
  }

  // Enabled, session unlocked, and a slot opened by an approval at `at`.
  void approve_at(std::int64_t at) {
    state_->set_ext_enabled(true);
    state_->set_ext_session_locked(false);
    state_->open_ext_slot(secret_, at);
  }

  SystemRandom random_;
  std::shared_ptr<testing::FakeDisk> disk_ = std::make_shared<testing::FakeDisk>();
  std::array<std::uint8_t, 32> secret_{};
  std::shared_ptr<ExtUnlockState> state_;
};

}  // namespace pelmoran::ext_unlock
