// The simulated desktop's services: snapshots, faults and gates, permissions and the
// microphone, the scripted user (dialog, settings pages) and the system picker.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/system/UserInterface.h"
#include "tests/support/Fixture.h"

namespace scm::sim {
namespace {

using test::kBound;
using test::Probe;

// Base of the suites in this namespace. It turns the asynchronous snapshot call into a blocking
// one, and is passed to the free helpers and fault table entries so that they can reach the
// simulated desktop.
class SimDesktopTest : public test::DesktopTest {
 public:
  // The table-driven cases below act through the fixture.
  using test::DesktopTest::desktop;

  sc::ScreenCaptureService& capture() { return *desktop->services()->screenCapture; }

  // Fetches a snapshot and returns the completion's arguments and where it ran.
  struct Fetched {
    sc::ShareableContentRef content;
    rt::ErrorRef error;
    // The thread the completion ran on. It stays a default id, which matches no running thread,
    // when the fetch timed out.
    std::thread::id thread;
  };
  // Waits for the completion, so the caller sees a plain return value. A timeout records a test
  // failure and returns an empty result, so check content before using it. ASSERT_TRUE cannot be
  // used here because it needs a function returning void.
  Fetched fetch(bool excludingDesktop, bool onScreenOnly) {
    Probe<sc::ShareableContentRef, rt::ErrorRef, std::thread::id> probe;
    auto cb = probe.callback();
    capture().getShareableContent(excludingDesktop, onScreenOnly,
                                  [cb](sc::ShareableContentRef c, rt::ErrorRef e) {
                                    // The id is taken inside the completion, since fetch itself
                                    // runs on the test's thread.
                                    cb(std::move(c), std::move(e), std::this_thread::get_id());
                                  });
    auto call = probe.wait();
    EXPECT_TRUE(call);
    if (!call) return {};
    return {std::get<0>(call->arguments), std::get<1>(call->arguments),
            std::get<2>(call->arguments)};
  }
};

std::vector<std::uint32_t> windowIDs(const sc::ShareableContent& content) {
  std::vector<std::uint32_t> ids;
  for (auto& w : content.windows) ids.push_back(w->windowID);
  return ids;
}

// Window 1 is an ordinary visible window, 2 is off screen, and 3 belongs to the desktop. Each flag
// removes one of them: {true, true} leaves only 1, {false, true} brings back 3, and {true, false}
// brings back 2.
TEST_F(SimDesktopTest, SnapshotFiltersDesktopAndOffScreenWindows) {
  auto app = std::make_shared<sc::RunningApplication>("com.example.App", "App");
  desktop->setWindows({
      std::make_shared<sc::Window>(1, sys::Rect{}, "on", app),
      std::make_shared<sc::Window>(2, sys::Rect{}, "off", app, /*onScreen=*/false),
      std::make_shared<sc::Window>(3, sys::Rect{}, std::nullopt, app, true, /*isDesktop=*/true),
  });
  struct Case {
    bool excludingDesktop;
    bool onScreenOnly;
    std::vector<std::uint32_t> expected;
  };
  for (const Case& c : {Case{true, true, {1}}, Case{false, true, {1, 3}}, Case{true, false, {1, 2}},
                        Case{false, false, {1, 2, 3}}}) {
    auto fetched = fetch(c.excludingDesktop, c.onScreenOnly);
    ASSERT_TRUE(fetched.content) << c.excludingDesktop << c.onScreenOnly;
    EXPECT_EQ(windowIDs(*fetched.content), c.expected) << c.excludingDesktop << c.onScreenOnly;
    // Window flags filter windows only. Displays and applications stay complete in each case, and
    // setWindows has not added its own app to the list of five.
    EXPECT_EQ(fetched.content->displays.size(), 2u);
    EXPECT_EQ(fetched.content->applications.size(), 5u);
    // The completion must not run on the thread that asked for the snapshot.
    EXPECT_NE(fetched.thread, std::this_thread::get_id());
  }

  Probe<sc::ShareableContentRef, rt::ErrorRef> all;
  // The overload without flags behaves like {false, false} and filters nothing.
  capture().getShareableContent(all.callback());
  auto call = all.wait();
  ASSERT_TRUE(call);
  EXPECT_EQ(windowIDs(*std::get<0>(call->arguments)), (std::vector<std::uint32_t>{1, 2, 3}));
}

// Faults: each kind of call, made through the service the module uses, fails once after
// failNext and every time after failAlways. `attempt` makes one call and returns its error (a
// canAdd... refusal stands for an error).
struct FaultCase {
  const char* name;
  Call call;
  // Takes the fixture as an argument because the table is built at namespace scope, before a test
  // object exists.
  std::function<rt::ErrorRef(SimDesktopTest&)> attempt;
};

// SimDesktopTest is already a gtest Test, so only the parameter interface is mixed in.
// TestWithParam would add a second Test base.
class SimFaultTest : public SimDesktopTest, public ::testing::WithParamInterface<FaultCase> {};

// Null means success to the callers, and a timeout returns null too, so the expectation here is
// what makes a missing completion fail the test.
rt::ErrorRef waitedError(Probe<rt::ErrorRef>& probe) {
  auto call = probe.wait();
  EXPECT_TRUE(call);
  return call ? std::get<0>(call->arguments) : nullptr;
}

// Makes a new stream on each call, so one attempt leaves no outputs or running capture behind on
// the stream used by the next. The null argument means that the stream has no delegate.
sc::StreamRef anyStream(SimDesktopTest& t) {
  auto display = std::make_shared<sc::Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080});
  auto configuration = std::make_shared<sc::StreamConfiguration>();
  configuration->width = 16;
  configuration->height = 16;
  return t.capture().makeStream(sc::ContentFilter::displayExcludingWindows(display, {}),
                                configuration, nullptr);
}

class NullOutput : public sc::StreamOutput {
  void streamDidOutputSampleBuffer(const sc::StreamRef&, const media::SampleBufferRef&,
                                   std::int64_t) override {}
};

// The same service call serves four rows of the fault table; only `type` tells a screen output
// from an audio one.
rt::ErrorRef addOutput(SimDesktopTest& t, std::int64_t type) {
  return anyStream(t)->addStreamOutput(std::make_shared<NullOutput>(), type,
                                       dispatch::makeSerialQueue("test.samples"));
}

// canAddInput and canAddOutput return a bool and no error, so this one shared object stands for
// their refusal and can be compared by pointer.
const rt::ErrorRef kRefused = rt::makeError("Refused", 1, "refused");

// The output rows pair the same action with different Call keys: addStreamOutput has to match both
// output types, while addScreenOutput and addAudioOutput each match their own.
const FaultCase kFaultCases[] = {
    {"ShareableContent", Call::shareableContent,
     [](SimDesktopTest& t) { return t.fetch(true, true).error; }},
    {"AddStreamOutputScreen", Call::addStreamOutput,
     [](SimDesktopTest& t) { return addOutput(t, sc::kStreamOutputScreen); }},
    {"AddStreamOutputAudio", Call::addStreamOutput,
     [](SimDesktopTest& t) { return addOutput(t, sc::kStreamOutputAudio); }},
    {"AddScreenOutput", Call::addScreenOutput,
     [](SimDesktopTest& t) { return addOutput(t, sc::kStreamOutputScreen); }},
    {"AddAudioOutput", Call::addAudioOutput,
     [](SimDesktopTest& t) { return addOutput(t, sc::kStreamOutputAudio); }},
    {"StreamStart", Call::streamStart,
     [](SimDesktopTest& t) {
       Probe<rt::ErrorRef> done;
       anyStream(t)->startCapture(done.callback());
       return waitedError(done);
     }},
    {"StreamStop", Call::streamStop,
     [](SimDesktopTest& t) {
       Probe<rt::ErrorRef> done;
       // The stream was never started. Stopping it must still report no error when no fault is
       // set, or the test's success steps would fail.
       anyStream(t)->stopCapture(done.callback());
       return waitedError(done);
     }},
    {"DeviceInput", Call::deviceInput,
     [](SimDesktopTest& t) {
       auto& media = *t.desktop->services()->mediaCapture;
       rt::ErrorRef error;
       auto input = media.makeDeviceInput(media.defaultDevice(sys::kMediaTypeAudio), &error);
       // Exactly one of the two is set: an input without an error, or an error without an input.
       EXPECT_EQ(input == nullptr, error != nullptr);
       return error;
     }},
    {"SessionAddInput", Call::sessionAddInput,
     [](SimDesktopTest& t) {
       auto& media = *t.desktop->services()->mediaCapture;
       // Makes the input without asking for an error. The fault is set on sessionAddInput alone,
       // so this step is not the one that fails.
       auto input = media.makeDeviceInput(media.defaultDevice(sys::kMediaTypeAudio), nullptr);
       return media.makeCaptureSession()->canAddInput(input) ? nullptr : kRefused;
     }},
    {"SessionAddOutput", Call::sessionAddOutput,
     [](SimDesktopTest& t) {
       auto& media = *t.desktop->services()->mediaCapture;
       return media.makeCaptureSession()->canAddOutput(media.makeAudioDataOutput()) ? nullptr
                                                                                    : kRefused;
     }},
};

// Makes five attempts per row: fail, succeed, fail, fail, succeed. The first failure uses up
// failNext, so the second attempt shows that nothing lingers, and the last one shows that
// clearFailures ends failAlways.
TEST_P(SimFaultTest, FailNextFailsOnceAndFailAlwaysUntilCleared) {
  const FaultCase& c = GetParam();
  const bool refusal = c.call == Call::sessionAddInput || c.call == Call::sessionAddOutput;
  auto error = rt::makeError("SimulatedFault", 7, c.name);
  // Taken as a baseline, so the final check does not depend on calls made before the test body.
  const std::size_t before = desktop->callCount(c.call);

  desktop->failNext(c.call, error);
  auto first = c.attempt(*this);
  // A pointer comparison: the service hands back the injected error object itself. A refusal has
  // no way to carry it, so kRefused is expected instead.
  EXPECT_EQ(first, refusal ? kRefused : error);
  EXPECT_EQ(c.attempt(*this), nullptr);

  desktop->failAlways(c.call, error);
  EXPECT_NE(c.attempt(*this), nullptr);
  EXPECT_NE(c.attempt(*this), nullptr);
  desktop->clearFailures();
  EXPECT_EQ(c.attempt(*this), nullptr);
  // Failed attempts count as calls too, hence 5 and not 2.
  EXPECT_EQ(desktop->callCount(c.call), before + 5);
}

INSTANTIATE_TEST_SUITE_P(Calls, SimFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A screen fault must be selective: both calls go through addStreamOutput and differ only in the
// output type.
TEST_F(SimDesktopTest, AScreenOutputFaultLeavesAudioOutputsAlone) {
  desktop->failAlways(Call::addScreenOutput, rt::makeError("SimulatedFault", 1, "screen"));
  EXPECT_NE(addOutput(*this, sc::kStreamOutputScreen), nullptr);
  EXPECT_EQ(addOutput(*this, sc::kStreamOutputAudio), nullptr);
}

TEST_F(SimDesktopTest, GateHoldsAnAsynchronousCallUntilOpenedAndSnapshotsAtCallTime) {
  // The gate must be in place before the call, as it catches calls when they arrive.
  auto gate = desktop->hold(Call::shareableContent);
  Probe<sc::ShareableContentRef, rt::ErrorRef> fetched;
  capture().getShareableContent(true, true, fetched.callback());  // returns while held
  // Waiting for the arrival gives the zero count below its meaning. Without it, the completion
  // might be missing just because the call had not got that far.
  ASSERT_TRUE(gate->waitUntilHeld(1));
  EXPECT_EQ(gate->heldCount(), 1u);
  EXPECT_EQ(fetched.count(), 0u);

  desktop->setDisplays({});  // too late for the held call
  gate->open();
  auto call = fetched.wait();
  ASSERT_TRUE(call);
  // Still two displays, although the list was emptied while the call was held: the contents were
  // fixed when the call was made, not when the gate opened.
  EXPECT_EQ(std::get<0>(call->arguments)->displays.size(), 2u);
  EXPECT_EQ(gate->heldCount(), 0u);

  // An open gate lets later calls through.
  EXPECT_TRUE(fetch(true, true).content->displays.empty());
}

TEST_F(SimDesktopTest, GateBlocksASynchronousCallUntilOpened) {
  auto gate = desktop->hold(Call::addStreamOutput);
  std::atomic<bool> returned{false};
  // Starts as an error so that the null at the end proves the call returned and stored its result.
  rt::ErrorRef result = rt::makeError("unset", 0, "unset");
  // The call blocks inside the gate, so it needs its own thread; made from the test's thread, it
  // would leave nobody to open the gate.
  std::thread caller([&] {
    result = addOutput(*this, sc::kStreamOutputScreen);
    returned = true;
  });
  ASSERT_TRUE(gate->waitUntilHeld(1));
  EXPECT_FALSE(returned.load());
  gate->open();
  // The join also makes it valid to read `result`, which is not atomic.
  caller.join();
  EXPECT_EQ(result, nullptr);
}

// The weak pointer watches the completion through the counter it captures. Once the local pointer
// is reset, the lambda is the counter's only owner, so expiry proves that the held completion was
// destroyed.
TEST_F(SimDesktopTest, AGateNobodyHoldsAnyMoreDropsItsCalls) {
  auto completion = std::make_shared<int>(0);
  std::weak_ptr<int> alive = completion;
  auto gate = desktop->hold(Call::streamStart);
  anyStream(*this)->startCapture([completion](rt::ErrorRef) { ++*completion; });
  completion.reset();
  ASSERT_TRUE(gate->waitUntilHeld(1));
  desktop->hold(Call::streamStart)->open();  // the desktop lets go of the first gate
  // Drops the last reference to the first gate. The desktop had to let go of it first, or this
  // reset would free nothing.
  gate.reset();
  EXPECT_TRUE(alive.expired());  // the held completion went away uncalled
}

// One thread makes the calls in the order 0, 1, 2, and all three must be held before the gate
// opens. Otherwise a late call could pass the open gate without testing the order of release.
TEST_F(SimDesktopTest, HeldCallsGoOnInArrivalOrder) {
  auto gate = desktop->hold(Call::streamStart);
  auto stream = anyStream(*this);
  // Guards `order`, which the completions fill from outside this thread.
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    stream->startCapture([&, i](rt::ErrorRef) {
      std::lock_guard lock(m);
      order.push_back(i);
    });
  ASSERT_TRUE(gate->waitUntilHeld(3));
  gate->open();
  // Each poll takes and frees the lock, so the completions can get in between polls.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return order.size() == 3;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Microphone authorization: a decided status answers at once; an undecided one prompts, and
// the scripted answer becomes the status.
struct MicrophoneCase {
  std::int64_t status;
  // Used only when the status leads to a prompt.
  bool promptAnswer;
  bool granted;
  std::int64_t statusAfter;
  // How many prompts the request must have shown: one for an undecided status, none otherwise.
  std::size_t prompts;
};

class SimMicrophoneTest : public SimDesktopTest,
                          public ::testing::WithParamInterface<MicrophoneCase> {};

TEST_P(SimMicrophoneTest, RequestAccessAnswersFromThePlatformThread) {
  const MicrophoneCase c = GetParam();
  auto& media = *desktop->services()->mediaCapture;
  // Both settings have to be in place before requestAccess, which acts on them.
  desktop->setMicrophoneAuthorization(c.status);
  desktop->setMicrophonePromptAnswer(c.promptAnswer);
  Probe<bool> answer;
  media.requestAccess(sys::kMediaTypeAudio, answer.callback());
  auto call = answer.wait();
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<0>(call->arguments), c.granted);
  EXPECT_FALSE(call->onMainThread);
  EXPECT_EQ(media.authorizationStatus(sys::kMediaTypeAudio), c.statusAfter);
  EXPECT_EQ(desktop->microphonePromptCount(), c.prompts);
}

// Only status 0 prompts: a yes turns it into 3, a no into 2. In the other rows the scripted answer
// is the opposite of the expected result, so a prompt consulted by mistake would show up. The row
// with 7 checks that a status outside 0 to 3 refuses and is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Statuses, SimMicrophoneTest,
    ::testing::Values(MicrophoneCase{0, true, true, 3, 1}, MicrophoneCase{0, false, false, 2, 1},
                      MicrophoneCase{3, false, true, 3, 0}, MicrophoneCase{2, true, false, 2, 0},
                      MicrophoneCase{1, true, false, 1, 0}, MicrophoneCase{7, true, false, 7, 0}));

TEST_F(SimDesktopTest, HeldPromptWaitsForTheUser) {
  // An undecided status is needed here, because a decided one would be answered without asking the
  // user.
  desktop->setMicrophoneAuthorization(sys::kAuthorizationNotDetermined);
  auto gate = desktop->hold(Call::microphoneRequest);
  Probe<bool> answer;
  desktop->services()->mediaCapture->requestAccess(sys::kMediaTypeAudio, answer.callback());
  ASSERT_TRUE(gate->waitUntilHeld(1));
  EXPECT_EQ(answer.count(), 0u);
  gate->open();
  auto call = answer.wait();
  ASSERT_TRUE(call);
  // No answer was scripted in this test, so this also pins the default: the simulated user agrees.
  EXPECT_TRUE(std::get<0>(call->arguments));
}

TEST_F(SimDesktopTest, MicrophonePresenceDecidesTheDefaultDevice) {
  auto& media = *desktop->services()->mediaCapture;
  EXPECT_NE(media.defaultDevice(sys::kMediaTypeAudio), nullptr);
  desktop->setMicrophonePresent(false);
  EXPECT_EQ(media.defaultDevice(sys::kMediaTypeAudio), nullptr);
  rt::ErrorRef error;
  // A null device is reported through the error argument, with a null input as the result. This is
  // what a caller gets when it passes on the missing default device.
  EXPECT_EQ(media.makeDeviceInput(nullptr, &error), nullptr);
  EXPECT_NE(error, nullptr);
}

// The chooser dialog, run on the main thread as the module does.
struct DialogCase {
  // Empty means that no answer is queued, which tests how the dialog behaves when the script has
  // run out.
  std::optional<DialogAnswer> answer;
  std::int64_t response;
  // Index of the chosen item, or -1 when nothing is selected.
  std::int64_t selected;
};

class SimDialogTest : public SimDesktopTest, public ::testing::WithParamInterface<DialogCase> {};

// Builds an alert with a pop-up, runs it on the main queue while the test waits for the response,
// then checks both what the caller gets back and what the desktop recorded about the dialog.
TEST_P(SimDialogTest, TheScriptedUserAnswersAndIsRecorded) {
  const DialogCase c = GetParam();
  if (c.answer) desktop->queueDialogAnswer(*c.answer);
  sys::Alert alert;
  alert.messageText = "Pick one";
  alert.informativeText = "Any of them";
  alert.accessoryView = std::make_shared<sys::PopUpButton>(sys::Rect{0, 0, 400, 24}, false);
  alert.accessoryView->addItemsWithTitles({"a", "b", "c"});
  alert.addButtonWithTitle("Select");
  alert.addButtonWithTitle("Cancel");
  Probe<std::int64_t> response;
  auto respond = response.callback();
  // The alert is captured by reference, so it must outlive the modal run; the wait below keeps it
  // in scope. The response callback is copied into the block.
  dispatch::mainQueue().async(
      [&, respond] { respond(desktop->services()->userInterface->runModal(alert)); });
  auto call = response.wait();
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<0>(call->arguments), c.response);
  EXPECT_EQ(alert.accessoryView->indexOfSelectedItem(), c.selected);

  auto shown = desktop->shownDialogs();
  // One run must leave exactly one record, and the checks below index into it.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].messageText, "Pick one");
  EXPECT_EQ(shown[0].informativeText, "Any of them");
  EXPECT_EQ(shown[0].buttonTitles, (std::vector<std::string>{"Select", "Cancel"}));
  EXPECT_EQ(shown[0].itemTitles, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(shown[0].popUpFrame, (sys::Rect{0, 0, 400, 24}));
  EXPECT_FALSE(shown[0].popUpPullsDown);
  EXPECT_TRUE(shown[0].ranOnMainThread);
}

// The pop-up has three items, so index 2 picks "c", while 9 is out of range and leaves nothing
// selected, though the response stays 1000. With no answer queued the dialog returns 1001, the
// same as the row that answers with the second button, but with no selection.
INSTANTIATE_TEST_SUITE_P(Answers, SimDialogTest,
                         ::testing::Values(DialogCase{DialogAnswer{1000, 2}, 1000, 2},
                                           DialogCase{DialogAnswer{1001, 0}, 1001, 0},
                                           DialogCase{DialogAnswer{1000, -1}, 1000, -1},
                                           DialogCase{DialogAnswer{1000, 9}, 1000, -1},
                                           DialogCase{std::nullopt, 1001, -1}));

TEST_F(SimDesktopTest, OpenedURLsAreRecordedWithTheirThread) {
  auto& ui = *desktop->services()->userInterface;
  // Called straight from the test, which does not run on the main thread, hence the false in the
  // second list.
  ui.openURL("first");
  dispatch::mainQueue().async([&ui] { ui.openURL("second"); });
  // Waits until the main queue has run the block above; reading the records earlier could miss
  // "second".
  ASSERT_TRUE(test::drainMainQueue());
  EXPECT_EQ(desktop->openedURLs(), (std::vector<std::string>{"first", "second"}));
  // Runs parallel to openedURLs: entry i tells where URL i was opened.
  EXPECT_EQ(desktop->openedURLsOnMainThread(), (std::vector<bool>{false, true}));
}

// The system picker.
class RecordingObserver : public sc::ContentSharingPickerObserver {
 public:
  void contentSharingPickerDidUpdate(sc::ContentSharingPicker&, const sc::ContentFilterRef& filter,
                                     const sc::StreamRef&) override {
    // Notes the thread along with the filter, because it can be told only from inside the
    // callback.
    picks.callback()(filter, dispatch::isMainThread());
  }
  void contentSharingPickerDidCancel(sc::ContentSharingPicker& picker,
                                     const sc::StreamRef&) override {
    // The picker has to cope with its observer list changing while it is still calling the
    // observers.
    picker.removeObserver(this);  // as the module does, from inside the callback
    // Reported after the removal, so a test that has waited for the cancel can count on the
    // observer being gone.
    cancels.callback()(true);
  }
  void contentSharingPickerStartDidFail(const rt::ErrorRef& error) override {
    failures.callback()(error);
  }
  Probe<sc::ContentFilterRef, bool> picks;
  Probe<bool> cancels;
  Probe<rt::ErrorRef> failures;
};

TEST_F(SimDesktopTest, PickerCallsItsObserversOnlyWhileActive) {
  auto picker = capture().sharedPicker();
  EXPECT_EQ(picker, desktop->picker());
  auto observer = std::make_shared<RecordingObserver>();
  picker->addObserver(observer);
  // Adding the same observer again has no effect, so it is counted once and one pick reaches it
  // once.
  picker->addObserver(observer);
  EXPECT_EQ(desktop->pickerObserverCount(), 1u);

  auto display = std::make_shared<sc::Display>(2, 2560, 1440, sys::Rect{1920, 0, 2560, 1440});
  auto filter = sc::ContentFilter::displayExcludingWindows(display, {});
  // While the picker is inactive, the desktop's actions return false and deliver nothing.
  EXPECT_FALSE(desktop->pickerPick(filter));
  EXPECT_FALSE(desktop->pickerCancel());

  picker->setActive(true);
  EXPECT_TRUE(picker->isActive());
  ASSERT_TRUE(desktop->pickerPick(filter));
  auto pick = observer->picks.wait();
  ASSERT_TRUE(pick);
  EXPECT_EQ(std::get<0>(pick->arguments), filter);
  // Picks arrive off the main thread, so an observer that needs the main thread has to switch to
  // it itself.
  EXPECT_FALSE(std::get<1>(pick->arguments));

  auto error = rt::makeError("SCStreamErrorDomain", -3801, "no picker");
  ASSERT_TRUE(desktop->pickerFailStart(error));
  auto failure = observer->failures.wait();
  ASSERT_TRUE(failure);
  EXPECT_EQ(std::get<0>(failure->arguments), error);

  ASSERT_TRUE(desktop->pickerCancel());
  ASSERT_TRUE(observer->cancels.wait());
  // Holds without further waiting, because the observer removes itself before it signals the
  // cancel.
  EXPECT_EQ(desktop->pickerObserverCount(), 0u);
  EXPECT_EQ(observer->picks.count(), 1u);  // the inactive pick reached nobody
}

// The observer's only strong reference ends with the inner scope. The count must then fall to zero
// without a call to removeObserver, so adding an observer does not keep it alive.
TEST_F(SimDesktopTest, PickerHoldsObserversWeakly) {
  auto picker = desktop->picker();
  {
    auto observer = std::make_shared<RecordingObserver>();
    picker->addObserver(observer);
    EXPECT_EQ(desktop->pickerObserverCount(), 1u);
  }
  EXPECT_EQ(desktop->pickerObserverCount(), 0u);
  picker->setActive(true);
  // The result reports that the picker was active, not that somebody was told.
  EXPECT_TRUE(desktop->pickerCancel());  // nobody to tell, nothing to crash
}

// Pins the starting state that tests rely on when they set nothing up, such as the two displays
// and five applications expected by the snapshot test.
TEST_F(SimDesktopTest, DefaultWorld) {
  auto content = fetch(false, false).content;
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 2u);
  EXPECT_EQ(content->displays[0]->displayID, 1u);
  EXPECT_EQ(content->displays[0]->frame, (sys::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(content->displays[1]->displayID, 2u);
  // The second display begins at x = 1920, the right edge of the first, so the two sit side by
  // side without overlap.
  EXPECT_EQ(content->displays[1]->frame, (sys::Rect{1920, 0, 2560, 1440}));
  std::vector<std::string> bundles;
  for (auto& a : content->applications) bundles.push_back(a->bundleIdentifier);
  EXPECT_EQ(bundles,
            (std::vector<std::string>{"com.apple.Safari", "com.tinyspeck.slackmacgap",
                                      "com.apple.Notes", "com.apple.finder", "com.apple.dock"}));
  EXPECT_EQ(windowIDs(*content), (std::vector<std::uint32_t>{101, 102, 103, 104, 105}));
  // With both filters on, only window 104 drops out of the default five.
  EXPECT_EQ(windowIDs(*fetch(true, true).content),
            (std::vector<std::uint32_t>{101, 102, 103, 105}));
  EXPECT_TRUE(desktop->services()->screenCaptureAccess->preflight());
  // preflight reads the current setting on each call, so the change shows at once through the same
  // service.
  desktop->setScreenCapturePermission(false);
  EXPECT_FALSE(desktop->services()->screenCaptureAccess->preflight());
}

}  // namespace
}  // namespace scm::sim
