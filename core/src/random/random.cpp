/*
 * Backs SystemRandom by passing the whole span to crypto::random_bytes.
 */
#include "random/random.hpp"

#include "crypto/primitives.hpp"

namespace pelmoran {

void SystemRandom::fill(std::span<std::uint8_t> out) { crypto::random_bytes(out); }

}  // namespace pelmoran
