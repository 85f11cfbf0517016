// The complete object-runtime surface of CCaptureManager, checked in both builds: the full
// build's 22 selectors and the basic build's 15, each in declaration order with the argument
// types the host sees, and the attributes of both properties. This file is compiled into the
// tests of each build.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "tests/support/Fixture.h"

namespace scm::manager {
namespace {

// One row of the expected surface; inBasicBuild is false for selectors that only the full build
// registers.
struct ExpectedSelector {
  std::string name;
  std::vector<std::string> argumentTypes;
  bool inBasicBuild;
};

// Row order is part of the expectation, since the test compares by position. Seven of the 22 rows
// are marked false, which leaves 15 for the basic build.
const std::vector<ExpectedSelector>& fullSurface() {
  static const std::vector<ExpectedSelector> table = {
      {"isCapturing", {}, true},
      {"errorMessage", {}, true},
      {"setCaptureSource:completion:", {"NSDictionary", "void (^)(NSError *)"}, true},
      {"startCaptureWithCompletion:", {"void (^)(NSError *)"}, true},
      {"stopCaptureWithCompletion:", {"void (^)(NSError *)"}, true},
      {"startAudioOnlyCapture:", {"void (^)(NSError *)"}, false},
      {"startAudioVideoCapture:", {"void (^)(NSError *)"}, false},
      {"testMethod", {}, true},
      {"setVideoBufferCallback:", {"void (^)(CMSampleBufferRef)"}, true},
      {"setAudioBufferCallback:", {"void (^)(CMSampleBufferRef)"}, true},
      {"setWebRTCVideoCallback:", {"void (^)(NSDictionary *)"}, true},
      {"setWebRTCAudioCallback:", {"void (^)(CMSampleBufferRef)"}, true},
      {"getAvailableSourcesWithCompletion:",
       {"void (^)(NSError *, NSArray<NSDictionary *> *)"}, false},
      {"selectSourceWithPickerWithCompletion:", {"void (^)(NSError *, NSDictionary *)"}, true},
      {"contentSharingPicker:didUpdateWithFilter:forStream:",
       {"SCContentSharingPicker", "SCContentFilter", "SCStream"}, true},
      {"contentSharingPicker:didCancelForStream:", {"SCContentSharingPicker", "SCStream"}, true},
      {"contentSharingPickerStartDidFailWithError:", {"NSError"}, true},
      {"debugDisplayInfo:", {"void (^)(NSString *)"}, false},
      {"validateSourceId:completion:", {"NSString", "void (^)(BOOL, NSString *)"}, false},
      {"setCaptureQuality:height:fps:", {"int", "int", "int"}, false},
      {"testSetQuality:height:fps:", {"int", "int", "int"}, false},
      {"init", {}, true},
  };
  return table;
}

#if SCM_BASIC_BUILD
constexpr bool kBasicBuild = true;
// Written out rather than computed from the table, so a row added or dropped by mistake fails the
// size check. Adding a selector means changing the table and the count of each build that has it.
constexpr std::size_t kSelectorCount = 15;
#else
constexpr bool kBasicBuild = false;
constexpr std::size_t kSelectorCount = 22;
#endif

// The fixture installs a simulated desktop as the platform before the test body creates a manager.
class RuntimeSurfaceTest : public test::DesktopTest {};

TEST_F(RuntimeSurfaceTest, SelectorsInDeclarationOrderWithTheirTypesAndBothProperties) {
  const rt::ClassDescription* cls = rt::ClassRegistry::shared().find("CCaptureManager");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->baseName, "NSObject");
  EXPECT_EQ(cls->protocols, std::vector<std::string>{"SCContentSharingPickerObserver"});

  // Filtering keeps the declaration order but shifts positions: testMethod is eighth in the full
  // build and sixth in the basic one, where the two audio starters before it are left out.
  std::vector<ExpectedSelector> expected;
  for (const auto& s : fullSurface())
    if (!kBasicBuild || s.inBasicBuild) expected.push_back(s);
  ASSERT_EQ(expected.size(), kSelectorCount);
  // Both sizes are asserted, not just expected, because the loop below indexes both lists up to
  // kSelectorCount.
  ASSERT_EQ(cls->selectors.size(), kSelectorCount);
  for (std::size_t i = 0; i < kSelectorCount; ++i) {
    EXPECT_EQ(cls->selectors[i].name, expected[i].name) << "position " << i + 1;
    EXPECT_EQ(cls->selectors[i].argumentTypes, expected[i].argumentTypes) << expected[i].name;
  }

  // Stops the test before the fixed indices 0 and 1 could run past the end.
  ASSERT_EQ(cls->properties.size(), 2u);
  EXPECT_EQ(cls->properties[0].name, "isCapturing");
  EXPECT_EQ(cls->properties[0].type, "BOOL");
  EXPECT_EQ(cls->properties[1].name, "errorMessage");
  EXPECT_EQ(cls->properties[1].type, "NSString");
  for (const auto& property : cls->properties) {
    EXPECT_TRUE(property.readOnly) << property.name;
    EXPECT_TRUE(property.nonAtomic) << property.name;
  }

  // The checks above read the class description; from here on a real instance is asked, created by
  // name.
  rt::ObjectRef manager = rt::createInstance("CCaptureManager");
  ASSERT_NE(manager, nullptr);
  // Walks the unfiltered table, so in the basic build the seven full-only selectors must also be
  // reported as absent, not merely be missing from the list.
  for (const auto& s : fullSurface()) {
    EXPECT_EQ(rt::respondsToSelector(*manager, s.name), !kBasicBuild || s.inBasicBuild) << s.name;
  }
}

}  // namespace
}  // namespace scm::manager
