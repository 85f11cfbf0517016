#pragma once
// Whole-number sizes from the platform's floating-point frames.

#include <cmath>
#include <cstdint>
#include <limits>

namespace scm::sources {

// The frame dimension truncated toward zero. The platform should only report finite sizes;
// one that is not finite or does not fit saturates (NaN reads as 0) instead of being
// undefined behaviour.
inline std::int64_t wholeDimension(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; every finite value below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace scm::sources
