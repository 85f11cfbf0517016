/*
 * Checks subtraction, ordering and conversion to seconds of times held as a value over a
 * timescale. The first two are driven by tables: a struct describes a row, a parameterized fixture
 * carries it, and one test body runs per row under the row's name. The bodies hold the general
 * rules, while the rows supply the edge cases: mixed timescales, overflow, and invalid or infinite
 * operands. The infinite constants are shared by the tables and the seconds test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "CaptureModule/platform/media/Time.h"

namespace scm::media {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kMaxScale = std::numeric_limits<std::int32_t>::max();

struct SubtractCase {
  const char* name;
  Time a;
  Time b;
  Time expected;  // compared field by field
};

class SubtractTest : public ::testing::TestWithParam<SubtractCase> {};

TEST_P(SubtractTest, GivesExactValueAndTimescale) {
  const auto& c = GetParam();
  Time d = subtract(c.a, c.b);
  EXPECT_EQ(d.flags, c.expected.flags);
  // Numbers are compared just for a plain finite result. An invalid or infinite one is judged by
  // its flags alone, so its value and timescale may hold anything.
  if (c.expected.isValid() && c.expected.flags == Time::kValid) {
    EXPECT_EQ(d.value, c.expected.value);
    EXPECT_EQ(d.timescale, c.expected.timescale);
  }
}

const Time kInvalid = kTimeInvalid;
// An infinity carries the valid bit as well, so isValid() alone does not tell it from a finite
// time.
const Time kPlusInf{0, 1, Time::kValid | Time::kPositiveInfinity, 0};
const Time kMinusInf{0, 1, Time::kValid | Time::kNegativeInfinity, 0};

// LeastCommonMultiple: 1/30 - 1/1000 is 100/3000 - 3/3000 = 97/3000. SharedFactorsNotMultiplied:
// 3/1800 - 2/1800, where multiplying the timescales would give 540000. CommonTimescaleTooLarge:
// 1/999983 is about 1.00002/1000003, which rounds to 1, so 3 - 1 leaves 2.
INSTANTIATE_TEST_SUITE_P(
    Times, SubtractTest,
    ::testing::Values(
        SubtractCase{"SameTimescale", makeTime(90, 30), makeTime(30, 30), makeTime(60, 30)},
        SubtractCase{"FromZero", makeTime(7, 600), kTimeZero, makeTime(7, 600)},
        SubtractCase{"LeastCommonMultiple", makeTime(1, 30), makeTime(1, 1000),
                     makeTime(97, 3000)},
        SubtractCase{"SharedFactorsNotMultiplied", makeTime(1, 600), makeTime(1, 900),
                     makeTime(1, 1800)},
        SubtractCase{"NegativeResult", makeTime(1, 1000), makeTime(1, 30), makeTime(-97, 3000)},
        SubtractCase{"InvalidLeft", kInvalid, makeTime(1, 30), kInvalid},
        SubtractCase{"InvalidRight", makeTime(1, 30), kInvalid, kInvalid},
        // Coprime large timescales: no common timescale fits, so the finer one is used.
        SubtractCase{"CommonTimescaleTooLarge", makeTime(3, 1000003), makeTime(1, 999983),
                     makeTime(2, 1000003)},
        SubtractCase{"ValueOverflowSaturates", makeTime(kMax, 1), makeTime(-1, 1), kPlusInf},
        SubtractCase{"NegativeOverflowSaturates", makeTime(kMin, 1), makeTime(1, 1), kMinusInf},
        SubtractCase{"InfinityMinusFinite", kPlusInf, makeTime(5, 1), kPlusInf},
        SubtractCase{"FiniteMinusInfinity", makeTime(5, 1), kPlusInf, kMinusInf}),
    [](const auto& info) { return std::string(info.param.name); });

// Validity hangs on the timescale, not the value: zero over a positive timescale is a valid time.
TEST(TimeTest, MakeTimeWithoutPositiveTimescaleIsInvalid) {
  EXPECT_FALSE(makeTime(1, 0).isValid());
  EXPECT_FALSE(makeTime(1, -30).isValid());
  EXPECT_TRUE(makeTime(0, 1).isValid());
}

struct CompareCase {
  const char* name;
  Time a;
  Time b;
  // Exactly -1, 0 or 1, because the test checks for equality and not just for the sign.
  int expected;
};

class CompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareTest, OrdersByRationalValue) {
  const auto& c = GetParam();
  EXPECT_EQ(compare(c.a, c.b), c.expected);
  // Swapping the operands must flip the sign, so a row needs to state one order only.
  EXPECT_EQ(compare(c.b, c.a), -c.expected);
  EXPECT_EQ(c.a == c.b, c.expected == 0);
}

// In HugeValuesStayExact both values round to the same double, 2^63, so comparing through floating
// point would call them equal.
INSTANTIATE_TEST_SUITE_P(
    Times, CompareTest,
    ::testing::Values(
        CompareCase{"EqualAcrossTimescales", makeTime(1, 30), makeTime(100, 3000), 0},
        CompareCase{"ZeroEqualsZeroOfAnyTimescale", makeTime(0, 600), kTimeZero, 0},
        CompareCase{"SmallerAcrossTimescales", makeTime(1, 1000), makeTime(1, 30), -1},
        CompareCase{"NegativeBelowZero", makeTime(-1, 30), kTimeZero, -1},
        // The cross products overflow 64 bits; 128-bit products keep them exact.
        CompareCase{"HugeValuesStayExact", makeTime(kMax, kMaxScale),
                    makeTime(kMax - 1, kMaxScale), 1},
        CompareCase{"InvalidEqualsInvalid", kTimeInvalid, kTimeInvalid, 0},
        CompareCase{"InvalidBelowValid", kTimeInvalid, makeTime(kMin, 1), -1},
        CompareCase{"InfinityAboveFinite", kPlusInf, makeTime(kMax, 1), 1},
        CompareCase{"MinusInfinityBelowFinite", kMinusInf, makeTime(kMin, 1), -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeTest, SecondsOfTimes) {
  EXPECT_DOUBLE_EQ(seconds(makeTime(97, 3000)), 97.0 / 3000.0);
  EXPECT_EQ(seconds(makeTime(-3, 2)), -1.5);
  EXPECT_EQ(seconds(kTimeZero), 0.0);
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(seconds(kTimeInvalid)));
  EXPECT_EQ(seconds(kPlusInf), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace scm::media
