#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "random/random.hpp"

namespace pelmoran::testing {

// Hands out the scripted bytes first, then a counter (0, 1, 2, ...) so that every draw differs
// and a test can predict it.
class FakeRandom final : public Random {
 public:
  FakeRandom() = default;
  explicit FakeRandom(std::vector<std::uint8_t> script) : script_(std::move(script)) {}

  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      b = next_ < script_.size() ? script_[next_] : static_cast<std::uint8_t>(counter_++);
      if (next_ < script_.size()) ++next_;
    }
    drawn_ += out.size();
  }

  std::size_t drawn() const { return drawn_; }

 private:
  std::vector<std::uint8_t> script_;
  std::size_t next_ = 0;
  std::uint8_t counter_ = 0;
  std::size_t drawn_ = 0;
};

}  // namespace pelmoran::testing
