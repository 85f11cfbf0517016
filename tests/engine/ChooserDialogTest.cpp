// selectSource: the chooser dialog's list, its answers, and the engine staying free.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "tests/support/Fixture.h"

namespace scm::engine {
namespace {

using test::onStrand;
using test::runTask;

// Runs the engine's source chooser on a simulated desktop and compares what the dialog showed with
// what the engine returned. A test queues a dialog answer, calls choose(), then reads the source
// or the error from the Choice that carries both out of the task. The answer must be queued first,
// since the dialog opens and closes inside choose(). An answer is a response code and a position
// in one combined list: displays, then windows, then applications.
struct Choice {
  std::optional<CaptureSource> source;
  rt::ErrorRef error;
};

class ChooserDialogTest : public test::DesktopTest {
 protected:
  // These give the list Screen 1, Screen 2, Notes - Editor, Editor at positions 0 to 3. The editor
  // member is declared further down but is already initialized when this body runs.
  ChooserDialogTest() {
    desktop->setDisplays({std::make_shared<sc::Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080}),
                          std::make_shared<sc::Display>(2, 2560, 1440,
                                                        sys::Rect{1920, 0, 2560, 1440})});
    desktop->setWindows({std::make_shared<sc::Window>(4242, sys::Rect{0, 0, 800, 600}, "Notes",
                                                      editor)});
    desktop->setApplications({editor});
  }

  // The outcome, read on the task's thread.
  Choice choose() {
    // The engine is a parameter and not a capture: a coroutine copies its parameters into its own
    // frame, while captures stay in the lambda object and would tie the task to that object's
    // lifetime.
    auto select = [](std::shared_ptr<CaptureActor> a) -> tasks::Task<Choice> {
      Choice choice;
      try {
        auto selecting = a->selectSource();
        choice.source = co_await std::move(selecting);
      } catch (const rt::Failure& failure) {
        choice.error = failure.error();
      }
      co_return choice;
    };
    return runTask(select(actor));
  }
  // Also expects that no source came along with the failure. A missing error becomes a readable
  // text, so the comparison fails with a message and a null error is not dereferenced.
  std::string failureOf(const Choice& choice) {
    EXPECT_FALSE(choice.source);
    return choice.error ? choice.error->localizedDescription() : "no failure";
  }

  // The window's owner and the application entry share this object, so its name appears both in
  // "Notes - Editor" and as the last entry.
  sc::RunningApplicationRef editor =
      std::make_shared<sc::RunningApplication>("com.example.editor", "Editor");
  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
};

TEST_F(ChooserDialogTest, ShowsEveryCandidateInAModalAlertOnTheMainThread) {
  // 1000 is the response of the first button, Select, and 0 the first position, which is display
  // 1.
  desktop->queueDialogAnswer({1000, 0});
  Choice choice = choose();
  EXPECT_EQ(choice.source, (CaptureSource{"display", "1"}));
  auto dialogs = desktop->shownDialogs();
  // A fatal assertion, because the reference below needs an element to bind to.
  ASSERT_EQ(dialogs.size(), 1u);
  const sim::ShownDialog& dialog = dialogs[0];
  EXPECT_EQ(dialog.messageText, "Select Source to Capture");
  EXPECT_EQ(dialog.informativeText, "Choose a screen, window, or application");
  EXPECT_EQ(dialog.buttonTitles, (std::vector<std::string>{"Select", "Cancel"}));
  EXPECT_EQ(dialog.itemTitles,
            (std::vector<std::string>{"Screen 1", "Screen 2", "Notes - Editor", "Editor"}));
  EXPECT_EQ(dialog.popUpFrame, (sys::Rect{0, 0, 400, 24}));
  EXPECT_FALSE(dialog.popUpPullsDown);
  EXPECT_TRUE(dialog.ranOnMainThread);
  EXPECT_TRUE(logLines().empty()) << "the chooser logs nothing";
}

TEST_F(ChooserDialogTest, SelectedPositionNamesTheCandidate) {
  // Positions run on across the kinds: 1 is the second display, 2 the one window and 3 the
  // application behind it. Numeric ids come back as decimal text, an application as its bundle
  // identifier.
  const std::pair<std::int64_t, CaptureSource> cases[] = {
      {1, {"display", "2"}},
      {2, {"window", "4242"}},
      {3, {"application", "com.example.editor"}},
  };
  for (const auto& [position, expected] : cases) {
    desktop->queueDialogAnswer({1000, position});
    EXPECT_EQ(choose().source, expected) << position;
  }
}

// Windows without a title both read "Untitled - Editor". The screens take positions 0 and 1, so
// position 3 is window 11; finding the choice by title, or merging equal titles, would give
// another source.
TEST_F(ChooserDialogTest, DuplicateTitlesStaySeparateEntries) {
  desktop->setWindows(
      {std::make_shared<sc::Window>(10, sys::Rect{0, 0, 80, 60}, std::nullopt, editor),
       std::make_shared<sc::Window>(11, sys::Rect{0, 0, 80, 60}, std::nullopt, editor)});
  desktop->queueDialogAnswer({1000, 3});
  EXPECT_EQ(choose().source, (CaptureSource{"window", "11"}));
  EXPECT_EQ(desktop->shownDialogs().back().itemTitles,
            (std::vector<std::string>{"Screen 1", "Screen 2", "Untitled - Editor",
                                      "Untitled - Editor", "Editor"}));
}

TEST_F(ChooserDialogTest, NoChoiceFailsWithNoSelection) {
  struct Case {
    const char* name;
    sim::DialogAnswer answer;
    bool emptyDesktop;
  };
  // The row with the empty desktop must stay last, because it clears the shared desktop's lists
  // and the loop does not restore them. Its answer is Select at position 0, where no entry exists.
  const Case cases[] = {
      {"cancel", {1001, 0}, false},
      {"other response", {1002, 0}, false},
      {"select without a selected item", {1000, -1}, false},
      {"select with an empty list", {1000, 0}, true},
  };
  for (const Case& c : cases) {
    if (c.emptyDesktop) {
      desktop->setDisplays({});
      desktop->setWindows({});
      desktop->setApplications({});
    }
    desktop->queueDialogAnswer(c.answer);
    Choice choice = choose();
    EXPECT_TRUE(RecordingError::is(choice.error)) << c.name;
    EXPECT_EQ(failureOf(choice), "No selection or cancelled") << c.name;
  }
}

TEST_F(ChooserDialogTest, ContentFailureIsPassedOnWithoutADialog) {
  // The error has a foreign domain and must come back unchanged, not turned into a RecordingError.
  // No answer is queued, since the list cannot be built and no dialog opens.
  auto error = rt::makeError("SCStreamErrorDomain", -3801, "Failed to get shareable content");
  desktop->failNext(sim::Call::shareableContent, error);
  EXPECT_EQ(choose().error, error);
  EXPECT_TRUE(desktop->shownDialogs().empty());
}

TEST_F(ChooserDialogTest, EngineStaysFreeWhileTheDialogIsOpen) {
  auto user = desktop->hold(sim::Call::dialog);
  desktop->queueDialogAnswer({1000, 2});
  // choose() blocks its caller until the task ends, so it gets its own thread and this one can act
  // as another user of the engine.
  auto choice = std::async(std::launch::async, [this] { return choose(); });
  // Without this wait the read below could run before the dialog opens and show nothing. If the
  // open dialog occupied the strand, that read would not return.
  ASSERT_TRUE(user->waitUntilHeld());
  EXPECT_FALSE(onStrand(actor, [](CaptureActor& a) { return a.isCapturing; }));
  user->open();
  ASSERT_EQ(choice.wait_for(test::kBound), std::future_status::ready);
  EXPECT_EQ(choice.get().source, (CaptureSource{"window", "4242"}));
}

}  // namespace
}  // namespace scm::engine
