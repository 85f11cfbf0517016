/*
 * Builds small snapshots by hand and checks the catalogue made from them: which windows are
 * listed, how an application is represented by one of its windows, and how the entries are
 * ordered. Each test fills a ShareableContent, passes it to buildCatalogue and reads the returned
 * dictionaries by key or as text. Two tests also capture the log, because the summary counts are
 * part of the expected behaviour. No state is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/sources/Catalogue.h"

namespace scm::sources {
namespace {

// The casts to double are needed, as a braced Rect would reject the narrowing from a 64-bit
// integer.
sc::DisplayRef display(std::uint32_t id, std::int64_t width = 1920, std::int64_t height = 1080) {
  return std::make_shared<sc::Display>(id, width, height,
                                       sys::Rect{0, 0, double(width), double(height)});
}

sc::RunningApplicationRef app(std::string bundle, std::string name) {
  return std::make_shared<sc::RunningApplication>(std::move(bundle), std::move(name));
}

// A caller that leaves the title out gets "Title"; an absent title has to be asked for with
// std::nullopt.
sc::WindowRef window(std::uint32_t id, double width, double height, sc::RunningApplicationRef owner,
                     std::optional<std::string> title = "Title") {
  return std::make_shared<sc::Window>(id, sys::Rect{0, 0, width, height}, std::move(title),
                                      std::move(owner));
}

// Reduces entries to their names so a whole ordering can be compared at once. Each entry must hold
// a string under "name", since the result is dereferenced unchecked.
std::vector<std::string> names(const std::vector<rt::Dictionary>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(*e.at("name").string());
  return out;
}

TEST(CatalogueTest, DisplaysAloneGiveNumberedEntriesAndCounts) {
  rt::CapturedLog log;
  sc::ShareableContent content;
  // The ids are neither consecutive nor ascending, which shows that the number in a name comes
  // from the position: display 3 is second and becomes "Экран 2".
  content.displays = {display(7, 1920, 1080), display(3, 2560, 1440)};
  auto entries = buildCatalogue(content);
  rt::Dictionary second{{"type", "display"}, {"id", "3"},      {"name", "Экран 2"},
                        {"width", 2560},     {"height", 1440}, {"isDisplay", true}};
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(*entries[0].at("name").string(), "Экран 1");
  EXPECT_EQ(*entries[0].at("id").string(), "7");
  // Compares the printed forms, which need not tell one number type from another, so the next line
  // checks that the width can be read as a 64-bit integer.
  EXPECT_EQ(rt::description(entries[1]), rt::description(second));
  EXPECT_EQ(*entries[1].at("width").get<std::int64_t>(), 2560);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"📋 Filtered sources: 2 items",
                                                     "   - Displays: 2", "   - Applications: 0"}));
}

// The summary is logged even when there is nothing to list, with zero in each count.
TEST(CatalogueTest, EmptySnapshotGivesNothing) {
  rt::CapturedLog log;
  EXPECT_TRUE(buildCatalogue(sc::ShareableContent{}).empty());
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"📋 Filtered sources: 0 items",
                                                     "   - Displays: 0", "   - Applications: 0"}));
}

// Each window is tried alone, so an entry can only come from it. The limit of 100 is inclusive and
// holds for both sides, on the unrounded size: 99.9 is out. NaN must be out too, though a test for
// "less than 100" is false for it. System bundle names match in any letter case and anywhere in
// the identifier, so "x.com.apple.dockextra" is out while the shorter "com.apple.find" stays.
TEST(CatalogueTest, LeavesOutSmallOwnerlessUnnamedAndSystemWindows) {
  const struct {
    const char* what;
    sc::WindowRef window;
    bool listed;
  } cases[] = {
      {"99.5 wide", window(1, 99.5, 500, app("org.a", "A")), false},
      {"99.9 high", window(2, 500, 99.9, app("org.b", "B")), false},
      {"exactly 100 x 100", window(3, 100, 100, app("org.c", "C")), true},
      {"NaN wide", window(4, std::nan(""), 500, app("org.d", "D")), false},
      {"no owner", window(5, 500, 500, nullptr), false},
      {"empty name", window(6, 500, 500, app("org.f", "")), false},
      {"finder", window(7, 500, 500, app("com.apple.finder", "Finder")), false},
      {"finder in capitals", window(8, 500, 500, app("COM.Apple.FINDER", "Finder")), false},
      {"finder with a suffix", window(9, 500, 500, app("com.apple.finder.helper", "F")), false},
      {"embedded dock", window(10, 500, 500, app("x.com.apple.dockextra", "Dock+")), false},
      {"WindowManager lowered", window(11, 500, 500, app("com.apple.windowmanager", "W")), false},
      {"similar but not system", window(12, 500, 500, app("com.apple.find", "Find")), true},
      {"invalid UTF-8 bundle", window(13, 500, 500, app("org.\xFF", "Odd")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc::ShareableContent content;
    content.windows = {c.window};
    EXPECT_EQ(buildCatalogue(content).size(), c.listed ? 1u : 0u);
  }
}

TEST(CatalogueTest, AnApplicationIsItsLargestWindow) {
  auto notes = app("com.apple.Notes", "Notes");
  sc::ShareableContent content;
  // Window 20 has the area 89550, more than the 60000 of windows 21 and 23, but is too narrow to
  // compete. Window 22 wins with about 307664. Its size is cut to 640 x 480, not rounded up, and
  // its absent title is replaced by the application's name.
  content.windows = {window(20, 99.5, 900, notes, "tiny"),
                     window(21, 300, 200, notes, "first of equal"),
                     window(22, 640.7, 480.2, notes, std::nullopt),
                     window(23, 200, 300, notes, "equal but later")};
  auto entries = buildCatalogue(content);
  ASSERT_EQ(entries.size(), 1u);
  rt::Dictionary expected{{"type", "window"},
                          {"id", "22"},
                          {"name", "Notes"},
                          {"appName", "Notes"},
                          {"bundleId", "com.apple.Notes"},
                          {"title", "Notes"},
                          {"width", std::int64_t{640}},
                          {"height", std::int64_t{480}},
                          {"isApplication", true},
                          {"isPopular", false}};
  EXPECT_EQ(rt::description(entries[0]), rt::description(expected));

  // Of equal areas the first window met wins; an empty title stays empty.
  content.windows = {window(30, 300, 200, notes, ""), window(31, 200, 300, notes, "later")};
  // Both areas are 60000, so a later window has to be strictly larger to take over.
  entries = buildCatalogue(content);
  EXPECT_EQ(*entries[0].at("id").string(), "30");
  EXPECT_EQ(*entries[0].at("title").string(), "");
}

TEST(CatalogueTest, SortsDisplaysThenPopularThenByName) {
  sc::ShareableContent content;
  // Ten displays are the fewest that show names sorting as text: "Экран 10" comes before "Экран
  // 2".
  for (std::uint32_t i = 1; i <= 10; ++i) content.displays.push_back(display(i));
  std::uint32_t id = 100;
  for (const char* name : {"maps", "Calculator", "Zoom", "Notes", "edge browser", "Microsoft Edge",
                           "Caf\xC3\xA9", "Cafe\xCC\x81s", "Bad\xFFname"}) {
    // Each name gets an application with its own bundle identifier, because windows of one
    // application would shrink to a single entry.
    content.windows.push_back(window(id, 800, 600, app("org." + std::to_string(id), name)));
    ++id;
  }
  auto entries = buildCatalogue(content);
  // Capitals sort before small letters, so "edge browser" follows "Notes". The two spellings of é
  // count as the same letter: by raw bytes "Cafe\xCC\x81s" would come first, as 'e' is below 0xC3,
  // but here the shorter word leads. A name with an invalid byte is kept unchanged.
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{
                "Экран 1", "Экран 10", "Экран 2", "Экран 3", "Экран 4", "Экран 5", "Экран 6",
                "Экран 7", "Экран 8", "Экран 9", "Microsoft Edge", "Zoom", "Bad\xFFname",
                "Caf\xC3\xA9", "Cafe\xCC\x81s", "Calculator", "Notes", "edge browser", "maps"}));
  // Index 10 is the first entry after the ten displays, "Microsoft Edge"; index 17 is "edge
  // browser", whose small letters keep it from being popular.
  EXPECT_EQ(*entries[10].at("isPopular").get<bool>(), true);
  EXPECT_EQ(*entries[17].at("isPopular").get<bool>(), false);
}

// The popular part may stand anywhere in the name, with more text after it, but its letter case
// must match. An empty name contains none of them.
TEST(CatalogueTest, PopularNamesAreCaseSensitiveSubstrings) {
  EXPECT_TRUE(isPopularName("Google Chrome"));
  EXPECT_TRUE(isPopularName("Visual Studio Code - Insiders"));
  EXPECT_FALSE(isPopularName("google chrome"));
  EXPECT_FALSE(isPopularName(""));
}

}  // namespace
}  // namespace scm::sources
