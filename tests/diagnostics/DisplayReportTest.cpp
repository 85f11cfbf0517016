/*
 * Checks the plain-text report on displays and windows in two ways. The first tests call the
 * builder directly on hand-made content and compare its text. The others go through the manager
 * against a simulated desktop, where the report, or the failure message in its place, must be
 * logged once and reach the callback on the main thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "CaptureModule/diagnostics/DisplayReport.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "tests/support/Fixture.h"

namespace scm::diagnostics {
namespace {

// A missing title and an empty one are different cases, so the title stays optional here.
sc::WindowRef window(std::uint32_t id, std::optional<std::string> title) {
  return std::make_shared<sc::Window>(id, sys::Rect{0, 0, 300, 200}, std::move(title), nullptr);
}

TEST(DisplayReportTest, OneDisplayAndNoWindows) {
  sc::ShareableContent content;
  // Sizes are printed as whole numbers and frames with one decimal. The heading for windows
  // appears even when there are none.
  content.displays = {std::make_shared<sc::Display>(1, 800, 600, sys::Rect{0, 0, 800, 600})};
  EXPECT_EQ(buildDisplayReport(content),
            "=== DISPLAY DIAGNOSTIC INFO ===\n"
            "Number of displays: 1\n"
            "\n"
            "Display #1:\n"
            "  - Display ID: 1\n"
            "  - Size: 800 x 600\n"
            "  - Frame: (0.0, 0.0, 800.0, 600.0)\n"
            "\n"
            "Number of windows: 0\n"
            "First 5 windows:\n");
}

TEST(DisplayReportTest, NoDisplaysAndOnlyTheFirstFiveWindows) {
  sc::ShareableContent content;
  // The missing title becomes "No title", while the empty one leaves nothing after the colon. The
  // largest 32-bit ID must not come out as -1.
  content.windows = {window(10, "Mail"), window(11, std::nullopt), window(12, ""), window(13, "d"),
                     window(4294967295u, "e")};
  // Seven more windows make 12: the report counts them all but lists five.
  for (std::uint32_t id = 20; id < 27; ++id) content.windows.push_back(window(id, "late"));
  EXPECT_EQ(buildDisplayReport(content),
            "=== DISPLAY DIAGNOSTIC INFO ===\n"
            "Number of displays: 0\n"
            "\n"
            "Number of windows: 12\n"
            "First 5 windows:\n"
            "  - Window ID: 10, Title: Mail\n"
            "  - Window ID: 11, Title: No title\n"
            "  - Window ID: 12, Title: \n"
            "  - Window ID: 13, Title: d\n"
            "  - Window ID: 4294967295, Title: e\n");
}

TEST(DisplayReportTest, DisplaysLeftOfTheMainOneHaveNegativeOrigins) {
  sc::ShareableContent content;
  content.displays = {
      std::make_shared<sc::Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080}),
      std::make_shared<sc::Display>(2, 1280, 1024, sys::Rect{-1280, -56.5, 1280, 1024})};
  const std::string report = buildDisplayReport(content);
  // Looks for the second display's block alone; the fraction in -56.5 must survive, and a blank
  // line closes the block.
  EXPECT_NE(report.find("Display #2:\n  - Display ID: 2\n  - Size: 1280 x 1024\n"
                        "  - Frame: (-1280.0, -56.5, 1280.0, 1024.0)\n\n"),
            std::string::npos);
}

class DebugDisplayInfoTest : public test::DesktopTest {};

TEST_F(DebugDisplayInfoTest, LogsTheReportOnceAndHandsItToTheMainQueue) {
  // The desktop is set up before the manager is asked, so the snapshot sees exactly one display
  // and no windows.
  desktop->setDisplays({std::make_shared<sc::Display>(1, 800, 600, sys::Rect{0, 0, 800, 600})});
  desktop->setWindows({});
  auto manager = manager::ScreenCaptureManager::create();
  test::Probe<std::string> probe;
  manager->debugDisplayInfo(probe.callback());
  auto call = probe.wait();
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->onMainThread);
  const std::string& report = std::get<0>(call->arguments);
  // A backward search from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(report.rfind("=== DISPLAY DIAGNOSTIC INFO ===\nNumber of displays: 1\n", 0), 0u);
  EXPECT_EQ(logLines(), std::vector<std::string>{report});
  // The main queue is emptied first, so that a second callback already waiting there would be
  // counted.
  ASSERT_TRUE(test::drainMainQueue());
  EXPECT_EQ(probe.count(), 1u);
}

TEST_F(DebugDisplayInfoTest, AFailedSnapshotBecomesTheFailureReport) {
  // The error is armed before the call, so the snapshot taken for the report is the one that
  // fails.
  desktop->failNext(sim::Call::shareableContent,
                    rt::makeError("SCStreamErrorDomain", -3801, "Permission missing"));
  auto manager = manager::ScreenCaptureManager::create();
  test::Probe<std::string> probe;
  manager->debugDisplayInfo(probe.callback());
  auto call = probe.wait();
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->onMainThread);
  // Only the error's message is used, without domain or code, and the log gets the same text.
  EXPECT_EQ(std::get<0>(call->arguments), "Failed to get display info: Permission missing");
  EXPECT_EQ(logLines(), std::vector<std::string>{"Failed to get display info: Permission missing"});
}

}  // namespace
}  // namespace scm::diagnostics
