#include "CaptureModule/platform/media/Time.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace scm::media {
namespace {

// Products of a 64-bit value and a 32-bit timescale need more than 64 bits.
__extension__ typedef __int128 Wide;

constexpr std::uint32_t kNonFinite =
    Time::kPositiveInfinity | Time::kNegativeInfinity | Time::kIndefinite;

bool isFinite(const Time& t) { return (t.flags & kNonFinite) == 0; }

Time special(std::uint32_t flag) { return Time{0, 1, Time::kValid | flag, 0}; }

// Rounds value × to / from to the nearest integer (halves away from zero).
Wide rescale(std::int64_t value, std::int32_t from, std::int32_t to) {
  Wide scaled = Wide{value} * to;
  Wide half = from / 2;
  return scaled >= 0 ? (scaled + half) / from : (scaled - half) / from;
}

bool fitsInt64(Wide v) {
  return v >= std::numeric_limits<std::int64_t>::min() &&
         v <= std::numeric_limits<std::int64_t>::max();
}

// A difference too large for 64 bits saturates to the infinity of its sign rather than
// wrapping into a time of the wrong sign.
Time fromWide(Wide value, std::int32_t timescale, std::int64_t epoch) {
  if (!fitsInt64(value))
    return special(value > 0 ? Time::kPositiveInfinity : Time::kNegativeInfinity);
  return Time{static_cast<std::int64_t>(value), timescale, Time::kValid, epoch};
}

// Rank of the non-finite kinds for ordering: -inf < finite < +inf < indefinite.
int rank(const Time& t) {
  if (t.flags & Time::kIndefinite) return 2;
  if (t.flags & Time::kPositiveInfinity) return 1;
  if (t.flags & Time::kNegativeInfinity) return -1;
  return 0;
}

}  // namespace

Time makeTime(std::int64_t value, std::int32_t timescale) {
  if (timescale <= 0) return kTimeInvalid;
  return Time{value, timescale, Time::kValid, 0};
}

Time subtract(const Time& a, const Time& b) {
  if (!a.isValid() || !b.isValid() || a.epoch != b.epoch) return kTimeInvalid;
  if (!isFinite(a) || !isFinite(b)) {
    int ra = rank(a), rb = rank(b);
    if (ra == 2 || rb == 2 || (ra != 0 && ra == rb)) return special(Time::kIndefinite);
    if (ra != 0) return a;
    return special(rb > 0 ? Time::kNegativeInfinity : Time::kPositiveInfinity);
  }
  if (a.timescale == b.timescale)
    return fromWide(Wide{a.value} - b.value, a.timescale, a.epoch);

  std::int64_t common = std::lcm(std::int64_t{a.timescale}, std::int64_t{b.timescale});
  if (common <= std::numeric_limits<std::int32_t>::max()) {
    Wide va = Wide{a.value} * (common / a.timescale);
    Wide vb = Wide{b.value} * (common / b.timescale);
    if (fitsInt64(va) && fitsInt64(vb))
      return fromWide(va - vb, static_cast<std::int32_t>(common), a.epoch);
  }
  // No exact common timescale fits: use the finer of the two and round.
  std::int32_t scale = std::max(a.timescale, b.timescale);
  return fromWide(rescale(a.value, a.timescale, scale) - rescale(b.value, b.timescale, scale),
                  scale, a.epoch);
}

int compare(const Time& a, const Time& b) {
  if (!a.isValid() || !b.isValid()) return a.isValid() == b.isValid() ? 0 : (a.isValid() ? 1 : -1);
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  int ra = rank(a), rb = rank(b);
  if (ra != 0 || rb != 0) return ra == rb ? 0 : (ra < rb ? -1 : 1);
  Wide left = Wide{a.value} * b.timescale;
  Wide right = Wide{b.value} * a.timescale;
  return left == right ? 0 : (left < right ? -1 : 1);
}

double seconds(const Time& t) {
  if (!t.isValid() || (t.flags & Time::kIndefinite)) return std::numeric_limits<double>::quiet_NaN();
  if (t.flags & Time::kPositiveInfinity) return std::numeric_limits<double>::infinity();
  if (t.flags & Time::kNegativeInfinity) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(t.value) / t.timescale;
}

bool operator==(const Time& a, const Time& b) { return compare(a, b) == 0; }

}  // namespace scm::media
