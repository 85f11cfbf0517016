// Arguments a host passes through the object runtime that the typed methods never see as
// such: found by the selector fuzz target (fuzz/corpus/fuzz_selectors holds the inputs).

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "tests/support/Fixture.h"

namespace scm::manager {
namespace {

class HostArgumentsTest : public test::DesktopTest {};

// An int argument given as a real: converting one outside the int range was undefined
// behaviour (UndefinedBehaviorSanitizer stopped the process). Such values saturate; NaN is 0.
TEST_F(HostArgumentsTest, RealsOutsideTheIntRangeSaturate) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    double width, height, fps;
    std::string line;
  };
  const Case cases[] = {
      {kNaN, 1e300, -1e300, "0x2147483647@-2147483648"},
      {-kInfinity, kInfinity, -1.79769e+308, "-2147483648x2147483647@-2147483648"},
      {2147483647.5, -2147483648.5, -0.9, "2147483647x-2147483648@0"},
      {1280.9, 720.0, 30.0, "1280x720@30"},
  };
  rt::ObjectRef manager = rt::createInstance("CCaptureManager");
  ASSERT_NE(manager, nullptr);
  for (const Case& c : cases) {
    log.clear();
    rt::invoke(*manager, "testSetQuality:height:fps:", {c.width, c.height, c.fps});
    // setCaptureQuality:height:fps: takes its arguments through the same conversion.
    EXPECT_EQ(logLines(), std::vector<std::string>{"📐 TEST: testSetQuality called: " + c.line});
  }
}

}  // namespace
}  // namespace scm::manager
