/*
 * Two helpers that add or subtract int64 milliseconds and clamp an overflowing result to the int64
 * range instead of letting it wrap.
 */
#pragma once

#include <cstdint>
#include <limits>

namespace pelmoran::proximity {

// Differences and sums of monotonic milliseconds saturate instead of wrapping.
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Subtracting a negative can only overflow upward, so b < 0 gives max: max - (-1) stays max,
    // and min - 1 stays min.
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace pelmoran::proximity
