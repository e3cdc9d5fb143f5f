#pragma once

#include <cstdint>
#include <span>

namespace pelmoran {

// Where keys, nonces and ids come from; tests inject a scripted source.
class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The system's CSPRNG (getrandom through libsodium); it cannot fail short.
class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

}  // namespace pelmoran
