#pragma once

#include <atomic>

#include "lib/platform_key.hpp"

namespace pelmoran::testing {

class FakePlatformKey final : public store::PlatformKey {
 public:
  void delete_tpm_key() override {
    present = false;
    ++deletions;
  }

  std::atomic<bool> present = true;
  std::atomic<int> deletions = 0;
};

}  // namespace pelmoran::testing
