#pragma once
// Rational media time (CMTime): value / timescale seconds. Arithmetic is exact on value and
// timescale; subtraction across different timescales uses their least common multiple.

#include <cstdint>
#include <string>

namespace scm::media {

struct Time {
  enum Flags : std::uint32_t { kValid = 1u, kPositiveInfinity = 4u, kNegativeInfinity = 8u,
                               kIndefinite = 16u };
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;
  std::int64_t epoch = 0;

  bool isValid() const { return (flags & kValid) != 0; }
  friend bool operator==(const Time& a, const Time& b);  // compare(a, b) == 0
};

Time makeTime(std::int64_t value, std::int32_t timescale);
inline constexpr Time kTimeZero{0, 1, Time::kValid, 0};
inline constexpr Time kTimeInvalid{0, 0, 0, 0};

// a - b, exact; invalid when either is invalid. When the common timescale or the values
// would overflow, falls back to the larger timescale with rounding.
Time subtract(const Time& a, const Time& b);
// -1, 0 or 1 by the rational values (invalid times compare equal to each other and below
// every valid time).
int compare(const Time& a, const Time& b);
// value / timescale as a double; NaN for an invalid time.
double seconds(const Time& t);

}  // namespace scm::media
