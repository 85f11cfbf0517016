// Capture control requests: call lines, failure lines, completions on the main queue, the mode
// starts, the quality request, and requests that meet a start or a stop under way.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/sim/SimStream.h"
#include "tests/support/Fixture.h"

namespace scm::manager {
namespace {

using test::onStrand;
using test::runTask;
using Request = void (ScreenCaptureManager::*)(ScreenCaptureManager::Completion);

// Runs the manager's capture requests against a simulated desktop and checks three things: the
// error given to the completion, the order of the log lines and the state left in the engine. All
// requests share one signature, so tables of member pointers can drive them through the same code.
// The engine's fields are read and set through onStrand. To make two requests meet, a test holds a
// simulated call at a gate, issues the second request, and then opens the gate.
class CaptureRequestsTest : public test::DesktopTest {
 protected:
  // Turned off before any stream exists: these tests are about requests, not about samples.
  CaptureRequestsTest() { desktop->setStreamsProduce(false); }

  std::shared_ptr<engine::CaptureActor> actor() { return manager->captureActor(); }
  // Puts a filter for the first display straight into the engine, without going through the
  // manager's own source request. displays.at(0) throws if the desktop has no display.
  void setMainDisplaySource() {
    auto content = runTask(sc::fetchAllShareableContent(*desktop->services()->screenCapture));
    auto filter = sc::ContentFilter::displayExcludingApplications(content->displays.at(0), {}, {});
    onStrand(actor(), [filter](engine::CaptureActor& a) { a.contentFilter = filter; });
  }
  // Issues a request and waits for its completion; returns the error it was called with.
  rt::ErrorRef complete(Request request) {
    test::Probe<rt::ErrorRef> probe;
    (manager.get()->*request)(probe.callback());
    auto call = probe.wait();
    EXPECT_TRUE(call.has_value());
    // A completion that did not come returns null, just as success does, but the expectation above
    // has already failed the test.
    if (!call) return nullptr;
    EXPECT_TRUE(call->onMainThread);
    return std::get<0>(call->arguments);
  }
  // Gives the first match, or the number of lines if there is none. A missing line thus sorts
  // after all present ones, and "less than" comparisons fail for it on the left-hand side.
  std::size_t indexOf(const std::string& line) {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  }

  // Held through a shared pointer so that tests can replace the manager or let go of it midway.
  std::shared_ptr<ScreenCaptureManager> manager = ScreenCaptureManager::create();
};

TEST_F(CaptureRequestsTest, FailuresReachTheCompletionWithTheirLabel) {
  struct Case {
    const char* name;
    Request request;
    const char* callLine;
    const char* label;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"plain start", &ScreenCaptureManager::startCapture, "startCaptureWithCompletion called",
       "startCapture", "No screen capture permission"},
      {"stop", &ScreenCaptureManager::stopCapture, "stopCaptureWithCompletion called",
       "stopCapture", "Stream not initialized"},
      {"audio-only start", &ScreenCaptureManager::startAudioOnlyCapture,
       "🎵 startAudioOnlyCapture called", "startAudioOnlyCapture", "No screen capture permission"},
      {"audio-and-video start", &ScreenCaptureManager::startAudioVideoCapture,
       "📹🎵 startAudioVideoCapture called", "startAudioVideoCapture",
       "No screen capture permission"},
  };
  // Makes the three starts fail. The stop needs no help: it fails because no stream was ever
  // started.
  desktop->setScreenCapturePermission(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the first line in the log belongs to this request.
    log.clear();
    test::Probe<rt::ErrorRef> probe;
    (manager.get()->*c.request)(probe.callback());
    // The call line is written before the method returns.
    ASSERT_FALSE(logLines().empty());
    EXPECT_EQ(logLines().front(), c.callLine);

    auto call = probe.wait();
    ASSERT_TRUE(call.has_value());
    EXPECT_TRUE(call->onMainThread);
    rt::ErrorRef error = std::get<0>(call->arguments);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(engine::RecordingError::is(error));
    EXPECT_EQ(error->localizedDescription(), c.message);
    // The log has the error's full description, while the completion's text is checked through the
    // shorter localized one.
    EXPECT_TRUE(logged(std::string(c.label) + " error: " + error->description()));
    EXPECT_FALSE(manager->isCapturing());
  }
  // The message kept by the manager is worded differently from the error handed to the completion,
  // and it is still there after the last case.
  EXPECT_EQ(manager->errorMessage(), "Screen capture permission denied.");
}

TEST_F(CaptureRequestsTest, ModeStartsSetTheModeThenStart) {
  struct Case {
    const char* name;
    Request request;
    const char* modeLine;  // null: the plain start sets no mode
    engine::CaptureMode mode;
  };
  const std::vector<Case> cases = {
      {"plain start on a new manager", &ScreenCaptureManager::startCapture, nullptr,
       engine::CaptureMode::audioAndVideo},
      {"audio only", &ScreenCaptureManager::startAudioOnlyCapture,
       "📹 Capture mode set to: audioOnly", engine::CaptureMode::audioOnly},
      {"audio and video", &ScreenCaptureManager::startAudioVideoCapture,
       "📹 Capture mode set to: audioAndVideo", engine::CaptureMode::audioAndVideo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Letting go of a manager does not end its capture, so the previous case's capture is stopped
    // before the manager is replaced.
    if (manager) test::stopCapturing(actor());
    // A new manager for each case: the plain start has to show the initial mode, not one left by
    // another case.
    manager = ScreenCaptureManager::create();
    log.clear();
    setMainDisplaySource();
    EXPECT_EQ(complete(c.request), nullptr);
    EXPECT_TRUE(manager->isCapturing());
    const std::string startLine =
        "🚀 startCapture called with mode: " + std::string(engine::caseName(c.mode));
    // An index below the line count means that the line is there.
    EXPECT_LT(indexOf(startLine), logLines().size());
    if (c.modeLine) {
      // The mode line must come directly before the start line, with nothing between them. If it
      // were missing, its index plus 1 would exceed the line count and could not match.
      EXPECT_EQ(indexOf(c.modeLine) + 1, indexOf(startLine));
    } else {
      EXPECT_TRUE(linesStartingWith("📹 Capture mode set to: ").empty());
    }
  }
}

TEST_F(CaptureRequestsTest, ThePlainStartKeepsTheLastMode) {
  ASSERT_EQ(complete(&ScreenCaptureManager::startAudioOnlyCapture), nullptr);
  // The mode has to survive the stop, as the next start does not set one.
  ASSERT_EQ(complete(&ScreenCaptureManager::stopCapture), nullptr);
  EXPECT_FALSE(manager->isCapturing());
  ASSERT_EQ(complete(&ScreenCaptureManager::startCapture), nullptr);
  auto config = desktop->streams().back()->configuration();
  // The newest stream belongs to the plain start. Audio only shows in its width of 1 and in audio
  // being its sole output type.
  EXPECT_EQ(config->width.get(), 1);
  EXPECT_EQ(desktop->streams().back()->outputTypes(),
            std::vector<std::int64_t>{sc::kStreamOutputAudio});
  // The log is not cleared in between, so each of the two starts adds one such line.
  EXPECT_EQ(linesStartingWith("🚀 startCapture called with mode: audioOnly").size(), 2u);
}

TEST_F(CaptureRequestsTest, QualityRequestLogsOnTheCallerThreadAndStoresClampedValues) {
  struct Case {
    std::int32_t width, height, fps;
    std::vector<std::string> lines;
    std::vector<std::int64_t> stored;
  };
  // The log lines carry the raw numbers and the engine stores the clamped ones: 100x100 at 1
  // becomes 320x240 at 5, and a width of 2147483647 becomes 3840. The smallest int is written as a
  // subtraction because 2147483648 does not fit in an int.
  const std::vector<Case> cases = {
      {100, 100, 1, {"   Width: 100", "   Height: 100", "   FPS: 1"}, {320, 240, 5}},
      {2147483647,
       720,
       30,
       {"   Width: 2147483647", "   Height: 720", "   FPS: 30"},
       {3840, 720, 30}},
      {-5,
       -2147483647 - 1,
       0,
       {"   Width: -5", "   Height: -2147483648", "   FPS: 0"},
       {320, 240, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    log.clear();
    manager->setCaptureQuality(c.width, c.height, c.fps);
    // Read without waiting, so the four lines must be written before the method returns. The
    // engine may have added more by now, hence "at least four".
    auto lines = logLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "📐 ScreenCaptureManager.setCaptureQuality called");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4), c.lines);
    // The values are stored later, inside the engine; reading them before this line appears could
    // give the old ones.
    ASSERT_TRUE(test::eventually([&] { return logged("📐 Quality set in actor"); }));
    EXPECT_LT(indexOf("📐 Validated quality: " + std::to_string(c.stored[0]) + "x" +
                      std::to_string(c.stored[1]) + " @ " + std::to_string(c.stored[2]) + " fps"),
              indexOf("📐 Quality set in actor"));
    auto stored = onStrand(actor(), [](engine::CaptureActor& a) {
      return std::vector<std::int64_t>{a.requestedWidth, a.requestedHeight, a.requestedFPS};
    });
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(CaptureRequestsTest, QualityRequestLeavesARunningStreamAlone) {
  setMainDisplaySource();
  ASSERT_EQ(complete(&ScreenCaptureManager::startCapture), nullptr);
  auto running = desktop->streams().back();
  manager->setCaptureQuality(1280, 720, 24);
  // Without this wait the checks below could pass simply because the request had not run yet.
  ASSERT_TRUE(test::eventually([&] { return logged("📐 Quality set in actor"); }));
  EXPECT_TRUE(running->isRunning());
  EXPECT_EQ(running->configuration()->width.get(), 1920);
  // The same stream object, so the capture was not restarted behind the scenes.
  EXPECT_EQ(onStrand(actor(), [](engine::CaptureActor& a) { return a.stream; }), running);
}

TEST_F(CaptureRequestsTest, IsCapturingAnswersOnTheMainThreadWhileAStartWaits) {
  setMainDisplaySource();
  auto gate = desktop->hold(sim::Call::streamStart);
  test::Probe<rt::ErrorRef> started;
  manager->startCapture(started.callback());
  // From here on the start is known to be stuck in the middle, which is the moment the query has
  // to cope with.
  ASSERT_TRUE(gate->waitUntilHeld());

  test::Probe<bool> answered;
  // If the query waited for the start to finish, it would block the main queue and the probe would
  // get no answer.
  dispatch::mainQueue().async(
      [manager = manager, answer = answered.callback()] { answer(manager->isCapturing()); });
  auto answer = answered.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(std::get<0>(answer->arguments));

  // Must come before the wait below, since the start cannot complete while the gate is closed.
  gate->open();
  auto call = started.wait();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(std::get<0>(call->arguments), nullptr);
  EXPECT_TRUE(manager->isCapturing());
}

TEST_F(CaptureRequestsTest, AReleasedManagerStillCompletes) {
  setMainDisplaySource();
  test::Probe<rt::ErrorRef> started;
  std::weak_ptr<ScreenCaptureManager> weak = manager;
  // Kept to end the capture afterwards: the released manager leaves nobody else to stop it.
  auto engine = actor();
  manager->startCapture(started.callback());
  // Drops the test's reference at once, while the request may still be running; the weak pointer
  // then shows whether the request kept one of its own.
  manager.reset();
  EXPECT_TRUE(weak.expired()) << "the request's task holds the engine, not the manager";
  auto call = started.wait();
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->onMainThread);
  EXPECT_EQ(std::get<0>(call->arguments), nullptr);
  test::stopCapturing(engine);
}

// A mode start that meets a stop waits for the stop, as a whole: the mode is set right before
// its start, inside the engine, without deadlocking on the hold-back.
TEST_F(CaptureRequestsTest, ModeStartDuringAStopRunsAfterIt) {
  setMainDisplaySource();
  ASSERT_EQ(complete(&ScreenCaptureManager::startCapture), nullptr);
  // Set up after the first start has completed, so it catches only the stop.
  auto gate = desktop->hold(sim::Call::streamStop);
  test::Probe<rt::ErrorRef> stopped;
  test::Probe<rt::ErrorRef> started;
  manager->stopCapture(stopped.callback());
  // Makes sure that the stop is under way; otherwise the audio-only start could overtake it.
  ASSERT_TRUE(gate->waitUntilHeld());
  manager->startAudioOnlyCapture(started.callback());
  // One entry in resumeAfterStop means that the new start has reached the engine and is parked
  // there.
  ASSERT_TRUE(test::eventually([&] {
    return onStrand(actor(), [](engine::CaptureActor& a) { return a.resumeAfterStop.size(); }) == 1;
  }));
  // The parked start must not have changed the mode yet, as the stop is still working.
  EXPECT_FALSE(logged("📹 Capture mode set to: audioOnly"));
  gate->open();

  auto stop = stopped.wait();
  auto start = started.wait();
  ASSERT_TRUE(stop && start);
  EXPECT_EQ(std::get<0>(stop->arguments), nullptr);
  EXPECT_EQ(std::get<0>(start->arguments), nullptr);
  EXPECT_TRUE(manager->isCapturing());
  // Mode and start run as one step after the stop, so their lines are neighbours.
  EXPECT_EQ(indexOf("📹 Capture mode set to: audioOnly") + 1,
            indexOf("🚀 startCapture called with mode: audioOnly"));
  EXPECT_TRUE(desktop->streams().back()->isRunning());
}

}  // namespace
}  // namespace scm::manager
