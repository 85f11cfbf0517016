// Matching a filter picked in the system picker against a snapshot.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "CaptureModule/selection/PickedContent.h"

namespace scm::selection {
namespace {

// Turns the result into text, so one string comparison covers both outcomes. A dictionary's text
// starts with a bracket in the rows below, so it can't be mistaken for "nothing".
std::string describe(const std::optional<rt::Dictionary>& result) {
  return result ? rt::description(*result) : "nothing";
}

TEST(PickedContentTest, FindsTheWindowOrDisplayTheFilterDescribes) {
  auto app = std::make_shared<sc::RunningApplication>("com.example.editor", "Editor");
  auto d1 = std::make_shared<sc::Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080});
  // This id is above 2147483647, the largest signed 32-bit number, so a detour through a signed
  // type would show up as a wrong "id" string.
  auto d2 = std::make_shared<sc::Display>(4000000000u, 2560, 1440, sys::Rect{1920, 0, 2560, 1440});
  auto w1 = std::make_shared<sc::Window>(1, sys::Rect{0, 0, 10, 10}, "One", app);
  auto w2 = std::make_shared<sc::Window>(77, sys::Rect{0, 0, 10, 10}, "Two", app);
  // Left out of content.windows on purpose: the filter made from it is valid, but the snapshot has
  // no window 999 to match it.
  auto offSnapshot = std::make_shared<sc::Window>(999, sys::Rect{0, 0, 10, 10}, "Gone", app);
  sc::ShareableContent content;
  content.displays = {d1, d2};
  content.windows = {w1, w2};
  content.applications = {app};

  struct Case {
    const char* name;
    sc::ContentFilterRef picked;
    std::string expected;
  };
  // A display counts as picked only when it is taken whole. Excluding w1 or narrowing it to an
  // application gives nothing, as a bare display id could not express that choice.
  const Case cases[] = {
      {"window", sc::ContentFilter::desktopIndependentWindow(w2),
       R"(["id": "77", "type": "window"])"},
      // Window 1 and display 1 share a number; the filter's kind decides.
      {"window sharing a display's number", sc::ContentFilter::desktopIndependentWindow(w1),
       R"(["id": "1", "type": "window"])"},
      {"whole display", sc::ContentFilter::displayExcludingWindows(d2, {}),
       R"(["id": "4000000000", "type": "display"])"},
      {"display without some windows", sc::ContentFilter::displayExcludingWindows(d1, {w1}),
       "nothing"},
      {"application", sc::ContentFilter::displayIncludingApplications(d1, {app}, {}), "nothing"},
      {"window not in the snapshot", sc::ContentFilter::desktopIndependentWindow(offSnapshot),
       "nothing"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(pickedContent(content, *c.picked)), c.expected) << c.name;
}

}  // namespace
}  // namespace scm::selection
