// The chooser dialog on a real X server, read back from the toolkit's widgets and answered
// through XTest as a person would.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <clocale>
#include <future>
#include <thread>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/system/UserInterface.h"
#include "programs/harness/TestClient.h"
#include "tests/platform/gtk/GtkTestDesktop.h"

namespace scm::gtktest {
namespace {

// Also serves as the window title by which pressKeys and closeWindow find the dialog.
constexpr const char* kMessage = "Select Source to Capture";

// The order of the buttons fixes the answers: Select gives kAlertFirstButtonReturn, Cancel that
// value plus one. Titles may repeat or be empty; the pop-up is 400 wide, which the layout test
// checks as a minimum.
std::shared_ptr<sys::Alert> chooserAlert(std::vector<std::string> titles) {
  auto alert = std::make_shared<sys::Alert>();
  alert->messageText = kMessage;
  alert->informativeText = "Choose a screen, window, or application";
  alert->accessoryView = std::make_shared<sys::PopUpButton>(sys::Rect{0, 0, 400, 24}, false);
  alert->accessoryView->addItemsWithTitles(titles);
  alert->addButtonWithTitle("Select");
  alert->addButtonWithTitle("Cancel");
  return alert;
}

// Runs the dialog from a thread of the test (it goes to the main thread and waits there); the
// answer arrives through the future.
std::future<std::int64_t> runDialog(std::shared_ptr<sys::Alert> alert) {
  // Shared with the detached thread, so the promise outlives this function and a test that gives
  // up early.
  auto answer = std::make_shared<std::promise<std::int64_t>>();
  std::future<std::int64_t> answered = answer->get_future();
  // The alert is captured as a shared pointer because runModal works on it by reference for as
  // long as the dialog is open. desktop() is called here, on the caller's thread, before the new
  // thread starts.
  std::thread([alert, answer, ui = desktop()->userInterface] {
    answer->set_value(ui->runModal(*alert));
  }).detach();
  return answered;
}

// Consumes the future, so it can be called once per dialog. The bound turns a dialog that never
// answers into a failed test.
std::int64_t waitForAnswer(std::future<std::int64_t>& answer) {
  if (answer.wait_for(20s) != std::future_status::ready)
    throw std::runtime_error("the dialog gave no answer within 20 s");
  return answer.get();
}

// The two equal "Notes - Editor" entries must both survive, in place: a pop-up that merged equal
// titles would show four items, not five.
TEST(GtkChooserDialogTest, ShowsTheTextsItemsInOrderAndButtonsOnTheScreen) {
  std::vector<std::string> titles{"Screen 1", "Screen 2", "Notes - Editor", "Notes - Editor",
                                  "Editor"};
  auto alert = chooserAlert(titles);
  auto answer = runDialog(alert);
  waitForActiveWindow("scm-alert");
  auto buttons = waitForWidgets("scm-alert-button-", 2);

  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].text, "Select");
  EXPECT_EQ(buttons[1].text, "Cancel");
  EXPECT_LT(buttons[0].x, buttons[1].x + buttons[1].width);
  auto message = widgets("scm-alert-message");
  auto informative = widgets("scm-alert-informative");
  auto popUp = widgets("scm-alert-popup");
  ASSERT_EQ(message.size(), 1u);
  ASSERT_EQ(informative.size(), 1u);
  ASSERT_EQ(popUp.size(), 1u);
  EXPECT_EQ(message[0].text, kMessage);
  EXPECT_EQ(informative[0].text, "Choose a screen, window, or application");
  EXPECT_EQ(popUp[0].text, "Screen 1");  // the first item starts selected
  EXPECT_EQ(popUpTitles("scm-alert-popup"), titles);
  EXPECT_GE(popUp[0].width, 400);
  // Showing a dialog leaves the host's locale alone.
  std::string locale;
  // With a null second argument setlocale only reports the current locale. It must still be "C",
  // although the environment's LC_ALL names another.
  onMain([&locale] { locale = setlocale(LC_ALL, nullptr); });
  EXPECT_EQ(locale, "C");

  // What a person sees: the module's own capture of the display under the dialog shows it, a
  // light panel on the server's black background.
  Widget dialog = waitForActiveWindow("scm-alert");
  // Samples every fourth pixel in both directions and accepts the frame when more than half are
  // light: of 100 samples, 51 must have blue, green and red all above 200. Root coordinates become
  // frame coordinates by subtracting the display's origin, so x 1300 on a display starting at 1280
  // is column 20. Samples off this display are skipped, and a frame with no samples is rejected.
  auto dialogShown = [&dialog](const Frame& frame) {
    int lit = 0, all = 0;
    for (int y = dialog.y; y < dialog.y + dialog.height; y += 4)
      for (int x = dialog.x; x < dialog.x + dialog.width; x += 4) {
        int fx = x - frame.originX, fy = y - frame.originY;
        if (fx < 0 || fy < 0 || fx >= frame.width || fy >= frame.height) continue;
        const std::uint8_t* p = &frame.bgra[(static_cast<std::size_t>(fy) * frame.width + fx) * 4];
        ++all;
        lit += p[0] > 200 && p[1] > 200 && p[2] > 200;
      }
    return all > 0 && lit * 2 > all;
  };
  Frame frame = captureDisplayAt(dialog.centreX(), dialog.centreY(), dialogShown);
  std::string path = writeScreenshot(frame, "chooser-dialog");
  RecordProperty("screenshot", path);

  pressKeys(kMessage, {"Escape"});
  EXPECT_EQ(waitForAnswer(answer), sys::kAlertFirstButtonReturn + 1);
}

// The module's own chooser (the engine's selectSource) on this desktop: every display, window
// and application of the listing, in order, and the chosen window comes back by its id.
TEST(GtkChooserDialogTest, TheEnginesChooserListsTheDesktopAndAnswersTheChosenWindow) {
  // Declared outside the try block so that the client, and with it the window to be chosen, lives
  // until the test ends.
  std::unique_ptr<harness::TestClient> client;
  try {
    client = std::make_unique<harness::TestClient>(xServer());
  } catch (const std::exception& e) {
    FAIL() << "cannot start the test client: " << e.what();
  }
  harness::WindowSpec wanted;
  wanted.title = "Chooser Notes";
  std::uint32_t notes = client->open(wanted);
  auto manager = manager::ScreenCaptureManager::create(desktop());
  std::shared_ptr<engine::CaptureActor> actor = manager->captureActor();
  // Handed to co_spawn as a callable rather than as a started task, so that the lambda and the
  // actor it captures stay alive while the coroutine runs.
  auto select = [actor]() -> tasks::Task<engine::CaptureSource> {
    auto selecting = actor->selectSource();
    co_return co_await std::move(selecting);
  };
  std::future<engine::CaptureSource> chosen =
      asio::co_spawn(actor->strand(), std::move(select), asio::use_future);
  waitForActiveWindow("scm-alert");
  std::vector<std::string> titles = popUpTitles("scm-alert-popup");
  // Two screens, the client's window and its application make at least four entries.
  ASSERT_GE(titles.size(), 4u);
  EXPECT_EQ(titles[0], "Screen 1");
  EXPECT_EQ(titles[1], "Screen 2");
  // A window entry reads "title - application", so the prefix finds the window and the rest of the
  // text, after 16 characters, is the application's name expected as the last entry.
  std::size_t at = 0;
  while (at < titles.size() && !titles[at].starts_with("Chooser Notes - ")) ++at;
  ASSERT_LT(at, titles.size()) << "the client's window is not listed";
  EXPECT_EQ(titles.back(), titles[at].substr(std::string("Chooser Notes - ").size()))
      << "its application closes the list";
  // The first entry starts selected, so an entry at index `at` takes that many Down presses: for
  // index 2, Down, Down, Return.
  std::vector<std::string> keys(at, "Down");
  keys.push_back("Return");
  pressKeys("Select Source to Capture", keys);
  ASSERT_EQ(chosen.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(chosen.get(), (engine::CaptureSource{"window", std::to_string(notes)}));
}

// One way of answering: `act` runs once the dialog has the focus, `response` is what runModal must
// return, and `selected` is the pop-up's index afterwards, -1 when nothing is selected.
struct AnswerCase {
  std::string name;
  std::vector<std::string> titles;
  std::function<void()> act;
  std::int64_t response;
  std::int64_t selected;  // written back to the pop-up
};

class GtkChooserAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(GtkChooserAnswerTest, AnswersAsTheAlertContractSays) {
  const AnswerCase& c = GetParam();
  auto alert = chooserAlert(c.titles);
  auto answer = runDialog(alert);
  waitForActiveWindow("scm-alert");
  c.act();
  EXPECT_EQ(waitForAnswer(answer), c.response);
  EXPECT_EQ(alert->accessoryView->indexOfSelectedItem(), c.selected);
  // The dialog is gone once it has answered.
  EXPECT_TRUE(widgets("scm-alert").empty());
}

// Index 0 is Select and 1 is Cancel, from left to right, because widgets come back in reading
// order.
void clickButton(int index) {
  click(waitForWidgets("scm-alert-button-", 2).at(static_cast<std::size_t>(index)));
}

// Equal titles at 1 and 2 can be told apart by index alone, so a selection written back by title
// would be caught.
const std::vector<std::string> kThree{"Screen 1", "Untitled - Unknown", "Untitled - Unknown"};
constexpr std::int64_t kFirst = sys::kAlertFirstButtonReturn;

INSTANTIATE_TEST_SUITE_P(
    Answers, GtkChooserAnswerTest,
    ::testing::Values(
        AnswerCase{"FirstButton", kThree, [] { clickButton(0); }, kFirst, 0},
        AnswerCase{"SecondButton", kThree, [] { clickButton(1); }, kFirst + 1, 0},
        AnswerCase{"ArrowsReachTheSecondOfTwoEqualTitlesAndReturnSelects", kThree,
                   [] {
                     // The selection goes 0, 1, 2. Index 1 would mean that the first of the equal
                     // titles was taken instead.
                     pressKeys(kMessage, {"Down", "Down", "Return"});
                   },
                   kFirst, 2},
        AnswerCase{"ArrowsStopAtTheEnds", kThree,
                   [] {
                     // The selection goes 0, 1, 2, 2, 1. If the list wrapped round, the third Down
                     // would lead to 0 and Up to 2.
                     pressKeys(kMessage, {"Down", "Down", "Down", "Up", "Return"});
                   },
                   kFirst, 1},
        AnswerCase{"UpStopsAtTheFirst", kThree,
                   [] {
                     // Stays at 0; a wrapping list would answer 2.
                     pressKeys(kMessage, {"Up", "Return"});
                   },
                   kFirst, 0},
        AnswerCase{"EscapeCancels", kThree, [] { pressKeys(kMessage, {"Escape"}); }, kFirst + 1, 0},
        AnswerCase{"ClosingTheWindowCancels", kThree, [] { closeWindow(kMessage); }, kFirst + 1, 0},
        AnswerCase{"FirstButtonWithNoItemsSelectsNothing", {}, [] { clickButton(0); }, kFirst, -1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace scm::gtktest
