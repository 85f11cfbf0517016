// The system picker request and the picker's observer callbacks.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "tests/support/Fixture.h"

namespace scm::manager {
namespace {

using test::eventually;
using test::onStrand;

using PickerProbe = test::Probe<rt::ErrorRef, std::optional<rt::Dictionary>>;

// An absent dictionary becomes "nothing", so a test can compare an empty answer and a found source
// with the same string check.
std::string resultOf(const PickerProbe::Call& call) {
  const auto& result = std::get<1>(call.arguments);
  return result ? rt::description(*result) : "nothing";
}

// The display and the window share the id 3 on purpose: an answer is right only if its type is
// right too, since the id alone would match either of them.
class PickerRequestsTest : public test::DesktopTest {
 protected:
  PickerRequestsTest() {
    desktop->setDisplays({display});
    desktop->setWindows({window});
    desktop->setApplications({app});
  }
  // Makes a request and waits until the picker is offered with the manager observing it.
  void request(PickerProbe& probe) {
    // An earlier request may have left the picker active and the observer registered, as a start
    // failure does. Clearing the flag first means the wait below can end only once this request
    // has activated the picker again; without it, stale state would satisfy the wait at once.
    desktop->picker()->setActive(false);
    manager->selectSourceWithPicker(probe.callback());
    ASSERT_TRUE(eventually([&] {
      return desktop->picker()->isActive() && desktop->pickerObserverCount() == 1;
    }));
  }
  // Reads the slot on the actor's own strand, so the check is ordered with the actor's other work.
  // It returns false while a request's completion is still stored.
  bool slotEmpty() {
    return !onStrand(manager->captureActor(),
                     [](engine::CaptureActor& a) { return bool(a.getPickerCompletion()); });
  }

  // The declaration order matters: the window's initializer uses app, and the constructor body
  // hands these objects to the desktop, by which time the members have been built.
  sc::RunningApplicationRef app =
      std::make_shared<sc::RunningApplication>("com.example.editor", "Editor");
  sc::DisplayRef display =
      std::make_shared<sc::Display>(3, 1920, 1080, sys::Rect{0, 0, 1920, 1080});
  sc::WindowRef window = std::make_shared<sc::Window>(3, sys::Rect{0, 0, 80, 60}, "Notes", app);
  std::shared_ptr<ScreenCaptureManager> manager = ScreenCaptureManager::create();
};

TEST_F(PickerRequestsTest, PickAnswersWithTheMatchingWindowOrDisplay) {
  struct Case {
    const char* name;
    sc::ContentFilterRef picked;
    std::string result;
  };
  // The application filter covers a display but is neither a plain display nor a single window, so
  // the manager answers it with no dictionary and no error.
  const Case cases[] = {
      {"window", sc::ContentFilter::desktopIndependentWindow(window),
       R"(["id": "3", "type": "window"])"},
      {"display", sc::ContentFilter::displayExcludingWindows(display, {}),
       R"(["id": "3", "type": "display"])"},
      {"application", sc::ContentFilter::displayIncludingApplications(display, {app}, {}),
       "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole log is compared below, so lines from the previous case have to go first.
    log.clear();
    PickerProbe probe;
    request(probe);
    ASSERT_TRUE(desktop->pickerPick(c.picked));
    auto call = probe.wait();
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->onMainThread);
    EXPECT_EQ(std::get<0>(call->arguments), nullptr);
    EXPECT_EQ(resultOf(*call), c.result);
    // An unmatched pick reaches the host as an absent dictionary but is logged as an empty one:
    // the application case expects the line "Source found: [:]".
    std::string found = c.result == "nothing" ? "[:]" : c.result;
    // Polled, because the probe's wait proves only that the completion was called, not that the
    // slot has been emptied.
    EXPECT_TRUE(eventually([&] { return slotEmpty(); }));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"contentSharingPicker didUpdateWith filter",
                                                    "Fetching SCShareableContent.current",
                                                    "Source found: " + found}));
    EXPECT_FALSE(desktop->picker()->isActive());
    EXPECT_EQ(desktop->pickerObserverCount(), 0u);
  }
}

TEST_F(PickerRequestsTest, ContentFailureAfterAPickIsPassedOn) {
  auto error = rt::makeError("SCStreamErrorDomain", -3801, "Failed to get shareable content");
  // The failure applies to the next content fetch, which is the one the pick sets off; request()
  // has not needed a fetch before that.
  desktop->failNext(sim::Call::shareableContent, error);
  PickerProbe probe;
  request(probe);
  ASSERT_TRUE(desktop->pickerPick(sc::ContentFilter::desktopIndependentWindow(window)));
  auto call = probe.wait();
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<0>(call->arguments), error);
  EXPECT_EQ(resultOf(*call), "nothing");
  EXPECT_TRUE(eventually([&] { return slotEmpty(); }));
  // The missing "Source found" line shows that the answer stopped at the failed fetch.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"contentSharingPicker didUpdateWith filter",
                                                  "Fetching SCShareableContent.current"}));
}

TEST_F(PickerRequestsTest, CancelAnswersCancelledAndStopsObserving) {
  PickerProbe probe;
  request(probe);
  ASSERT_TRUE(desktop->pickerCancel());
  auto call = probe.wait();
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->onMainThread);
  const rt::ErrorRef& error = std::get<0>(call->arguments);
  ASSERT_TRUE(error);
  // The simulated cancel carries no error of its own, so domain, code and empty user info come
  // from the code under test. Hosts see a cancel as this error, not as an empty result.
  EXPECT_EQ(error->domain(), "Cancelled");
  EXPECT_EQ(error->code(), 2);
  EXPECT_TRUE(error->userInfo().empty());
  EXPECT_EQ(resultOf(*call), "nothing");
  // A single line means that cancelling fetched no content.
  EXPECT_EQ(logLines(), std::vector<std::string>{"contentSharingPicker didCancel"});
  EXPECT_FALSE(desktop->picker()->isActive());
  EXPECT_EQ(desktop->pickerObserverCount(), 0u);
  // A new request registers again.
  PickerProbe again;
  // This passes only if the observer count climbs from 0 back to 1.
  request(again);
}

TEST_F(PickerRequestsTest, StartFailureAnswersTheErrorAndKeepsThePickerOffered) {
  auto error = rt::makeError("SCContentSharingPickerErrorDomain", -1, "Picker unavailable");
  PickerProbe probe;
  request(probe);
  ASSERT_TRUE(desktop->pickerFailStart(error));
  auto call = probe.wait();
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<0>(call->arguments), error);
  EXPECT_EQ(logLines(), std::vector<std::string>{"contentSharingPickerStartDidFailWithError: " +
                                                 error->description()});
  // Unlike a pick or a cancel, a failed start leaves the picker active and the observer in place,
  // which is why the second failure below can still be delivered.
  EXPECT_TRUE(desktop->picker()->isActive());
  EXPECT_EQ(desktop->pickerObserverCount(), 1u);
  // A later callback finds no pending completion and calls nothing.
  EXPECT_TRUE(eventually([&] { return slotEmpty(); }));
  ASSERT_TRUE(desktop->pickerFailStart(error));
  // The order of these waits makes the final count meaningful: the second callback has logged, the
  // slot is empty, and the main queue is drained, so a repeated answer would have shown up by now.
  EXPECT_TRUE(eventually([&] { return linesStartingWith("contentSharingPickerStart").size() == 2; }));
  EXPECT_TRUE(eventually([&] { return slotEmpty(); }));
  ASSERT_TRUE(test::drainMainQueue());
  EXPECT_EQ(probe.count(), 1u);
}

TEST_F(PickerRequestsTest, SecondRequestReplacesTheFirstCompletion) {
  PickerProbe first, second;
  request(first);
  request(second);
  ASSERT_TRUE(desktop->pickerPick(sc::ContentFilter::desktopIndependentWindow(window)));
  ASSERT_TRUE(second.wait());
  ASSERT_TRUE(test::drainMainQueue());
  // The replaced completion is dropped without a call, not even with a cancel error.
  EXPECT_EQ(first.count(), 0u);
  EXPECT_EQ(second.count(), 1u);
}

TEST_F(PickerRequestsTest, RequestMadeWhileAnAnswerIsDeliveredKeepsItsCompletion) {
  PickerProbe first, second;
  request(first);
  // The gate stops the first answer between fetching its completion and delivering it, which is
  // the moment when a new request can overwrite the slot.
  auto content = desktop->hold(sim::Call::shareableContent);
  ASSERT_TRUE(desktop->pickerPick(sc::ContentFilter::desktopIndependentWindow(window)));
  ASSERT_TRUE(content->waitUntilHeld());  // the first answer has fetched its completion
  request(second);
  content->open();
  ASSERT_TRUE(first.wait());
  EXPECT_TRUE(eventually([&] { return linesStartingWith("Source found: ").size() == 1; }));
  // The second request is still pending and is answered by the next pick.
  EXPECT_FALSE(slotEmpty());
  ASSERT_TRUE(desktop->pickerPick(sc::ContentFilter::displayExcludingWindows(display, {})));
  auto call = second.wait();
  ASSERT_TRUE(call);
  EXPECT_EQ(resultOf(*call), R"(["id": "3", "type": "display"])");
  EXPECT_EQ(first.count(), 1u);
}

TEST_F(PickerRequestsTest, TwoCallbacksForOnePendingRequestAnswerItOnce) {
  PickerProbe probe;
  request(probe);
  auto content = desktop->hold(sim::Call::shareableContent);
  ASSERT_TRUE(desktop->pickerPick(sc::ContentFilter::desktopIndependentWindow(window)));
  ASSERT_TRUE(content->waitUntilHeld());  // the pick's answer holds the completion
  auto error = rt::makeError("SCContentSharingPickerErrorDomain", -1, "Picker unavailable");
  // Called on the manager directly while the pick's answer is parked at the gate, so two answers
  // hold the same completion at once.
  manager->contentSharingPickerStartDidFail(error);
  auto call = probe.wait();
  ASSERT_TRUE(call);
  // The first answer to arrive wins. The pick still runs to its end and logs its source, but its
  // result is not delivered.
  EXPECT_EQ(std::get<0>(call->arguments), error);
  content->open();
  EXPECT_TRUE(eventually([&] { return linesStartingWith("Source found: ").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return slotEmpty(); }));
  ASSERT_TRUE(test::drainMainQueue());
  EXPECT_EQ(probe.count(), 1u);
}

TEST_F(PickerRequestsTest, ReleasedManagerIsNotRegistered) {
  std::binary_semaphore mainHeld(0);
  // Blocks the main queue so that the request can store its completion on the actor but cannot yet
  // reach the picker.
  dispatch::mainQueue().async([&] { mainHeld.acquire(); });
  PickerProbe probe;
  auto actor = manager->captureActor();
  manager->selectSourceWithPicker(probe.callback());
  ASSERT_TRUE(eventually([&] {
    return onStrand(actor, [](engine::CaptureActor& a) { return bool(a.getPickerCompletion()); });
  }));
  // The manager has to go before the main queue is freed; otherwise registration could run while
  // it is still alive.
  manager.reset();
  mainHeld.release();
  ASSERT_TRUE(test::drainMainQueue());
  // The second drain covers work that blocks run during the first one may have queued in turn.
  ASSERT_TRUE(test::drainMainQueue());
  EXPECT_EQ(desktop->pickerObserverCount(), 0u);
  EXPECT_FALSE(desktop->picker()->isActive());
  EXPECT_EQ(probe.count(), 0u);
}

}  // namespace
}  // namespace scm::manager
