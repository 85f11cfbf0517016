// The chooser's candidate list: titles and the sources they stand for.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/selection/SourceCandidates.h"

namespace scm::selection {
namespace {

// The size is fixed because the candidates checked here carry only a title, a type and an id.
sc::DisplayRef display(std::uint32_t id) {
  return std::make_shared<sc::Display>(id, 1920, 1080, sys::Rect{0, 0, 1920, 1080});
}
sc::RunningApplicationRef application(std::string bundle, std::string name) {
  return std::make_shared<sc::RunningApplication>(std::move(bundle), std::move(name));
}
// A null owner is allowed and stands for a window whose application is unknown.
sc::WindowRef window(std::uint32_t id, std::optional<std::string> title,
                     sc::RunningApplicationRef owner) {
  return std::make_shared<sc::Window>(id, sys::Rect{0, 0, 800, 600}, std::move(title),
                                      std::move(owner));
}

TEST(SourceCandidatesTest, ListsDisplaysThenWindowsThenApplications) {
  auto editor = application("com.example.editor", "Editor");
  sc::ShareableContent content;
  content.displays = {display(69733382), display(2)};
  content.windows = {window(4242, "Notes", editor)};
  content.applications = {editor};

  // Screens are numbered by their place in the snapshot, counted from 1, and not by id: display
  // 69733382 comes first and is "Screen 1". An application's id is its bundle identifier, while
  // displays and windows give their number as text.
  std::vector<SourceCandidate> expected = {
      {"Screen 1", "display", "69733382"},
      {"Screen 2", "display", "2"},
      {"Notes - Editor", "window", "4242"},
      {"Editor", "application", "com.example.editor"},
  };
  EXPECT_EQ(sourceCandidates(content), expected);
  // Takes the hand-written list and not the result above, so a fault in sourceCandidates can't
  // hide one in candidateTitles.
  EXPECT_EQ(candidateTitles(expected),
            (std::vector<std::string>{"Screen 1", "Screen 2", "Notes - Editor", "Editor"}));
}

TEST(SourceCandidatesTest, WindowTitles) {
  struct Case {
    std::optional<std::string> title;
    bool owned;
    std::string expected;
  };
  const Case cases[] = {
      {"Notes", true, "Notes - Editor"},
      {std::nullopt, true, "Untitled - Editor"},
      {"Notes", false, "Notes - Unknown"},
      {std::nullopt, false, "Untitled - Unknown"},
      {"", true, " - Editor"},  // an empty title is not absent
  };
  for (const Case& c : cases) {
    sc::ShareableContent content;
    // No application is put in the snapshot, so the window's entry is the only one and index 0 is
    // certain to be it.
    content.windows = {window(7, c.title, c.owned ? application("e", "Editor") : nullptr)};
    auto candidates = sourceCandidates(content);
    // Must stop the test on a wrong count, since the next line reads the first element.
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].title, c.expected) << c.title.value_or("<absent>");
  }
}

// Equal titles must not be merged: windows 10 and 11 differ only in their id, and merging would
// make one of them impossible to choose. The same application listed twice also stays twice, even
// though its two entries are equal in every field.
TEST(SourceCandidatesTest, KeepsDuplicateTitlesAsSeparateEntries) {
  auto editor = application("com.example.editor", "Editor");
  sc::ShareableContent content;
  content.windows = {window(10, std::nullopt, editor), window(11, std::nullopt, editor)};
  content.applications = {editor, editor};

  std::vector<SourceCandidate> expected = {
      {"Untitled - Editor", "window", "10"},
      {"Untitled - Editor", "window", "11"},
      {"Editor", "application", "com.example.editor"},
      {"Editor", "application", "com.example.editor"},
  };
  EXPECT_EQ(sourceCandidates(content), expected);
}

}  // namespace
}  // namespace scm::selection
