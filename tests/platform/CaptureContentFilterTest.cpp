/*
 * Pins down when two capture filters count as the same and what a filter reports about the content
 * it was built from. Equality is table driven: a case holds two factories and the expected answer,
 * and the parameterised test builds a filter from each factory and compares them in both
 * directions. The displays, applications and windows at the top are shared, immutable inputs for
 * the whole table. Two plain tests then read a filter's accessors back and compare a filter with
 * an object of another type.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "CaptureModule/platform/capture/ContentFilter.h"

namespace scm::sc {
namespace {

// These constants are initialised from top to bottom, so the windows must stay below the
// applications they are built from; moved above, they would copy a still empty pointer.
const auto kDisplay1 = std::make_shared<const Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080});
// Starts at x = 1920, exactly where the first display's width ends, so the two lie side by side
// without overlapping.
const auto kDisplay2 =
    std::make_shared<const Display>(2, 2560, 1440, sys::Rect{1920, 0, 2560, 1440});
const auto kSafari = std::make_shared<const RunningApplication>("com.apple.Safari", "Safari");
const auto kNotes = std::make_shared<const RunningApplication>("com.apple.Notes", "Notes");
// Another object for the same application: filters compare by bundle identifier.
const auto kSafariAgain = std::make_shared<const RunningApplication>("com.apple.Safari", "Safari");
const auto kWindow5 =
    std::make_shared<const Window>(5, sys::Rect{0, 0, 800, 600}, "Page", kSafari);
const auto kWindow6 = std::make_shared<const Window>(6, sys::Rect{0, 0, 400, 300}, "Note", kNotes);

using Make = std::function<ContentFilterRef()>;

// Holds factories instead of finished filters, so the filters are built inside the test body. The
// name becomes the test's suffix and so has to be unique in the table and made of letters, digits
// or underscores.
struct EqualityCase {
  const char* name;
  Make a;
  Make b;
  bool equal;
};

class ContentFilterEqualityTest : public ::testing::TestWithParam<EqualityCase> {};

// Both directions are checked because a one-sided comparison, such as a subset test, could pass
// one way and fail the other.
TEST_P(ContentFilterEqualityTest, EqualExactlyForTheSameContent) {
  const auto& c = GetParam();
  auto a = c.a(), b = c.b();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->isEqual(*b), c.equal);
  EXPECT_EQ(b->isEqual(*a), c.equal);
}

// An empty exclusion list leaves nothing out, so this stands for the entire display and serves as
// the reference in several cases.
ContentFilterRef wholeDisplay1() {
  return ContentFilter::displayExcludingApplications(kDisplay1, {}, {});
}

// Empty lists are the subtle cases. Excluding no applications and excluding no windows both mean
// the whole display and must match, while including no applications must differ from it although
// its lists are just as empty.
INSTANTIATE_TEST_SUITE_P(
    Filters, ContentFilterEqualityTest,
    ::testing::Values(
        EqualityCase{"SameWholeDisplay", wholeDisplay1, wholeDisplay1, true},
        EqualityCase{"OtherDisplay", wholeDisplay1,
                     [] { return ContentFilter::displayExcludingApplications(kDisplay2, {}, {}); },
                     false},
        EqualityCase{"WholeDisplayBothWays", wholeDisplay1,
                     [] { return ContentFilter::displayExcludingWindows(kDisplay1, {}); }, true},
        EqualityCase{"SameWindow",
                     [] { return ContentFilter::desktopIndependentWindow(kWindow5); },
                     [] { return ContentFilter::desktopIndependentWindow(kWindow5); }, true},
        EqualityCase{"OtherWindow",
                     [] { return ContentFilter::desktopIndependentWindow(kWindow5); },
                     [] { return ContentFilter::desktopIndependentWindow(kWindow6); }, false},
        EqualityCase{"WindowIsNotDisplay",
                     [] { return ContentFilter::desktopIndependentWindow(kWindow5); },
                     wholeDisplay1, false},
        EqualityCase{"SameApplicationBySameBundleId",
                     [] {
                       // The two sides name distinct application objects with one bundle
                       // identifier, so comparing pointers would fail this case.
                       return ContentFilter::displayIncludingApplications(kDisplay1, {kSafari}, {});
                     },
                     [] {
                       return ContentFilter::displayIncludingApplications(kDisplay1,
                                                                          {kSafariAgain}, {});
                     },
                     true},
        EqualityCase{"IncludingIsNotExcluding",
                     [] {
                       // Display and application list are identical on both sides; the include or
                       // exclude mode alone has to make them differ.
                       return ContentFilter::displayIncludingApplications(kDisplay1, {kSafari}, {});
                     },
                     [] {
                       return ContentFilter::displayExcludingApplications(kDisplay1, {kSafari}, {});
                     },
                     false},
        EqualityCase{"IncludingNothingIsNotWholeDisplay",
                     [] { return ContentFilter::displayIncludingApplications(kDisplay1, {}, {}); },
                     wholeDisplay1, false},
        EqualityCase{"ApplicationOrderAside",
                     [] {
                       // Applications and windows are both given in reverse on the other side, so
                       // an element-by-element comparison of the lists as passed would fail.
                       return ContentFilter::displayExcludingApplications(
                           kDisplay1, {kSafari, kNotes}, {kWindow5, kWindow6});
                     },
                     [] {
                       return ContentFilter::displayExcludingApplications(
                           kDisplay1, {kNotes, kSafari}, {kWindow6, kWindow5});
                     },
                     true},
        EqualityCase{"OtherApplications",
                     [] {
                       return ContentFilter::displayIncludingApplications(kDisplay1, {kSafari}, {});
                     },
                     [] {
                       return ContentFilter::displayIncludingApplications(kDisplay1, {kNotes}, {});
                     },
                     false},
        EqualityCase{"OtherWindows",
                     [] { return ContentFilter::displayExcludingWindows(kDisplay1, {kWindow5}); },
                     [] { return ContentFilter::displayExcludingWindows(kDisplay1, {kWindow6}); },
                     false},
        EqualityCase{"ExcludingAWindowIsNotWholeDisplay",
                     [] { return ContentFilter::displayExcludingWindows(kDisplay1, {kWindow5}); },
                     wholeDisplay1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The accessors give identifiers back as sets, not the objects passed in: Safari becomes its
// bundle identifier and the window becomes 6.
TEST(ContentFilterTest, RecordsWhatItCaptures) {
  auto app = ContentFilter::displayIncludingApplications(kDisplay2, {kSafari}, {kWindow6});
  EXPECT_EQ(app->kind(), ContentFilter::Kind::display);
  EXPECT_EQ(app->displayID(), 2u);
  EXPECT_TRUE(app->includesOnlyApplications());
  EXPECT_EQ(app->applications(), std::set<std::string>{"com.apple.Safari"});
  EXPECT_EQ(app->windows(), std::set<std::uint32_t>{6});

  auto window = ContentFilter::desktopIndependentWindow(kWindow5);
  EXPECT_EQ(window->kind(), ContentFilter::Kind::window);
  EXPECT_EQ(window->windowID(), 5u);
  EXPECT_NE(window->description(), app->description());
}

// isEqual accepts objects of other types, so it has to check what it was given before reading it
// as a filter.
TEST(ContentFilterTest, IsNotEqualToOtherObjects) {
  EXPECT_FALSE(wholeDisplay1()->isEqual(*kDisplay1));
}

}  // namespace
}  // namespace scm::sc
