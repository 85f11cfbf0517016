/*
 * Checks the text form of a rectangle and the way a pop-up button's selected index follows
 * additions and selections, where -1 means that nothing is selected.
 */
#include <gtest/gtest.h>

#include <string>

#include "CaptureModule/platform/system/Geometry.h"
#include "CaptureModule/platform/system/UserInterface.h"

namespace scm::sys {
namespace {

struct RectCase {
  Rect rect;
  std::string text;
};

class RectDescriptionTest : public ::testing::TestWithParam<RectCase> {};

TEST_P(RectDescriptionTest, WritesShortestExactNumbers) {
  EXPECT_EQ(description(GetParam().rect), GetParam().text);
}

// Whole numbers keep one decimal, so 800 becomes 800.0, while 640.7 and 0.1 must come out without
// the extra digits of their binary values.
INSTANTIATE_TEST_SUITE_P(
    Rects, RectDescriptionTest,
    ::testing::Values(RectCase{{0, 0, 800, 600}, "(0.0, 0.0, 800.0, 600.0)"},
                      RectCase{{-1920, 0, 1920, 1080}, "(-1920.0, 0.0, 1920.0, 1080.0)"},
                      RectCase{{-10.5, -0.25, 9.5, 640.7}, "(-10.5, -0.25, 9.5, 640.7)"},
                      RectCase{{0.1, 0, 0, 0}, "(0.1, 0.0, 0.0, 0.0)"}));

TEST(PopUpButtonTest, FirstItemAddedIsSelected) {
  PopUpButton popUp({0, 0, 400, 24}, false);
  EXPECT_EQ(popUp.indexOfSelectedItem(), -1);
  popUp.addItemsWithTitles({});
  EXPECT_EQ(popUp.indexOfSelectedItem(), -1);
  popUp.addItemsWithTitles({"Screen 1", "Screen 2"});
  EXPECT_EQ(popUp.indexOfSelectedItem(), 0);
  // Moves off index 0 so that the next addition can show that it keeps the current selection
  // instead of going back to the first item.
  popUp.selectItemAtIndex(1);
  popUp.addItemsWithTitles({"Notes - Editor", "Notes - Editor"});  // duplicates kept
  EXPECT_EQ(popUp.indexOfSelectedItem(), 1);
  EXPECT_EQ(popUp.itemTitles(), (std::vector<std::string>{"Screen 1", "Screen 2",
                                                           "Notes - Editor", "Notes - Editor"}));
}

TEST(PopUpButtonTest, SelectionOutOfRangeSelectsNothing) {
  PopUpButton popUp({0, 0, 400, 24}, false);
  popUp.addItemsWithTitles({"a", "b", "c"});
  for (std::int64_t index : {3, 100, -2}) {
    // Selects a valid item each round, so the -1 below can only come from the bad index. With
    // three items, 3 is the first index past the end.
    popUp.selectItemAtIndex(1);
    popUp.selectItemAtIndex(index);
    EXPECT_EQ(popUp.indexOfSelectedItem(), -1) << index;
  }
  popUp.selectItemAtIndex(2);
  EXPECT_EQ(popUp.indexOfSelectedItem(), 2);
  popUp.selectItemAtIndex(-1);
  EXPECT_EQ(popUp.indexOfSelectedItem(), -1);
}

}  // namespace
}  // namespace scm::sys
