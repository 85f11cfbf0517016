// The live quality update: restart of a running capture with the new size and frame rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "tests/support/Fixture.h"
#include "tests/support/Outcome.h"

namespace scm::engine {
namespace {

using test::onStrand;
using test::runTask;

using test::failureOf;

using Quality = std::vector<std::int64_t>;

// Changes the quality of a running capture and follows the restart through the old stream, the new
// stream, the engine's state and the log. An update stops the old stream, stores the clamped
// quality and starts again over the filter it began with; tests let one of these steps fail, or
// hold it, and look at what is left. startCapturing() comes first and clears the log, so later
// assertions see the update's lines alone. Loops stop the former engine's capture before they make
// the next engine.
class QualityUpdateTest : public test::DesktopTest {
 protected:
  // Samples are pushed where a test needs them; the log holds the engine's own lines.
  QualityUpdateTest() { desktop->setStreamsProduce(false); }
  // Fetches the content anew on each call, and at() throws if there is no display at the index.
  // The two empty lists mean that nothing is excluded.
  sc::ContentFilterRef displayFilter(std::size_t index) {
    auto content = runTask(sc::fetchAllShareableContent(*desktop->services()->screenCapture));
    return sc::ContentFilter::displayExcludingApplications(content->displays.at(index), {}, {});
  }
  void startCapturing(CaptureMode mode = CaptureMode::audioAndVideo) {
    // The filter is made before the strand is entered, because runTask waits for its task and
    // would keep the strand busy meanwhile.
    auto filter = displayFilter(0);
    onStrand(actor, [filter, mode](CaptureActor& a) {
      // Setting the filter directly avoids a source resolution, which one test needs to start on
      // its own at a chosen moment.
      a.contentFilter = filter;
      a.setCaptureMode(mode);
    });
    // A fatal assertion returns from this helper and not from the calling test, and it requires
    // the helper to return void.
    ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
    log.clear();
  }
  Quality quality() {
    return onStrand(actor, [](CaptureActor& a) {
      return Quality{a.requestedWidth, a.requestedHeight, a.requestedFPS};
    });
  }
  struct State {
    // Stream and filter are kept as references and not as flags, so a test can tell a replaced
    // object from the same one.
    sc::StreamRef stream;
    bool capturing, streaming;
    sc::ContentFilterRef filter;
  };
  State state() {
    return onStrand(actor, [](CaptureActor& a) {
      return State{a.stream, a.isCapturing, a.isStreaming, a.contentFilter};
    });
  }

  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
};

// With nothing to restart, the update acts like the plain setter: 5000 becomes 3840, 100 becomes
// 240 and 0 becomes 5. There is no "Updating" line and no stream.
TEST_F(QualityUpdateTest, WithoutCaptureOnlyStoresTheQuality) {
  EXPECT_EQ(failureOf(actor->updateCaptureQuality(5000, 100, 0)), nullptr);
  EXPECT_EQ(quality(), (Quality{3840, 240, 5}));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"📐 Setting capture quality: 5000x100 @ 0 fps",
                                                  "📐 Validated quality: 3840x240 @ 5 fps"}));
  EXPECT_TRUE(desktop->streams().empty());
}

TEST_F(QualityUpdateTest, RestartsTheRunningCaptureWithTheClampedQuality) {
  struct Case {
    const char* name;
    CaptureMode mode;
    std::int64_t streamWidth, streamHeight;
    media::Time interval;
  };
  // At 60 fps the shortest frame interval is 1/60 s. An audio-only stream is configured as 1x1
  // with one frame per second, even though the engine stores 320x240 at 60 in both rows.
  const std::vector<Case> cases = {
      {"audio and video", CaptureMode::audioAndVideo, 320, 240, media::makeTime(1, 60)},
      {"audio only", CaptureMode::audioOnly, 1, 1, media::makeTime(1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::stopCapturing(actor);
    actor = CaptureActor::create();
    startCapturing(c.mode);
    // New streams are added at the end of the desktop's list, so back() gives the old stream here
    // and its replacement after the update.
    auto old = desktop->streams().back();
    auto filter = state().filter;

    ASSERT_EQ(failureOf(actor->updateCaptureQuality(200, 100, 90)), nullptr);

    EXPECT_EQ(quality(), (Quality{320, 240, 60}));
    auto fresh = desktop->streams().back();
    ASSERT_NE(fresh, old);
    EXPECT_FALSE(old->isRunning());
    EXPECT_TRUE(fresh->isRunning());
    EXPECT_EQ(fresh->configuration()->width.get(), c.streamWidth);
    EXPECT_EQ(fresh->configuration()->height.get(), c.streamHeight);
    EXPECT_EQ(fresh->configuration()->minimumFrameInterval.get(), c.interval);
    State s = state();
    EXPECT_EQ(s.stream, fresh);
    EXPECT_TRUE(s.capturing);
    EXPECT_TRUE(s.streaming);
    EXPECT_TRUE(s.filter->isEqual(*filter));

    auto lines = logLines();
    // Guards the fixed positions 0 to 3. Later lines are searched for, because their positions are
    // not pinned here.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "📐 Updating capture quality on the fly...");
    EXPECT_EQ(lines[1], "📐 Setting capture quality: 200x100 @ 90 fps");
    EXPECT_EQ(lines[2], "📐 Validated quality: 320x240 @ 60 fps");
    // rfind from position 0 can match at the very start and nowhere else, which makes it a prefix
    // test; the mode's name after the prefix is not compared.
    EXPECT_EQ(lines[3].rfind("🚀 startCapture called with mode: ", 0), 0u);
    auto success = std::find(lines.begin(), lines.end(), "📐 Quality updated successfully");
    auto started = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("✅ Capture started successfully in ", 0) == 0;
    });
    ASSERT_NE(success, lines.end());
    // Iterator order stands for log order. If the start line is missing, started is end(), which
    // is not less than success, so that case fails too.
    EXPECT_LT(started, success);
  }
}

// What remains depends on the step that fails. A refused stop leaves the old stream running and
// the quality at 1920x1080 at 30. A failed start comes after the new quality is stored, so the
// engine keeps 1280x720 at 24 but has no stream.
TEST_F(QualityUpdateTest, FailuresLeaveTheStateAsDescribed) {
  struct Case {
    const char* name;
    sim::Call fault;
    bool qualityStored;
    bool newStream;
  };
  const std::vector<Case> cases = {
      {"old stream refused to stop", sim::Call::streamStop, false, false},
      {"new stream failed to start", sim::Call::streamStart, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::stopCapturing(actor);
    actor = CaptureActor::create();
    startCapturing();
    auto old = desktop->streams().back();
    // Counted after startCapturing(), which made a start of its own, so the difference belongs to
    // the update.
    const std::size_t startsBefore = desktop->callCount(sim::Call::streamStart);
    auto refusal = rt::makeError("SCStreamErrorDomain", -3802, "simulated refusal");
    // Armed after startCapturing(), since the fault hits the next call of its kind and would
    // otherwise spoil the first start.
    desktop->failNext(c.fault, refusal);

    EXPECT_EQ(failureOf(actor->updateCaptureQuality(1280, 720, 24)), refusal);

    EXPECT_EQ(quality(), (c.qualityStored ? Quality{1280, 720, 24} : Quality{1920, 1080, 30}));
    EXPECT_EQ(desktop->callCount(sim::Call::streamStart), startsBefore + (c.newStream ? 1 : 0));
    State s = state();
    if (c.newStream) {
      EXPECT_EQ(s.stream, nullptr);
      EXPECT_FALSE(s.capturing);
      EXPECT_FALSE(s.streaming);
      EXPECT_TRUE(logged("❌ Failed to start capture: " + refusal->description()));
    } else {
      EXPECT_EQ(s.stream, old);
      EXPECT_TRUE(s.capturing);
      EXPECT_TRUE(s.streaming);
      // A single line shows that the update ended before it reached the quality setter, which
      // would have logged two more.
      EXPECT_EQ(logLines(), std::vector<std::string>{"📐 Updating capture quality on the fly..."});
    }
  }
}

// A source change made while the old stream stops is discarded for the restart.
TEST_F(QualityUpdateTest, RestartsOverTheFilterItStartedWith) {
  startCapturing();
  auto filter = state().filter;
  auto gate = desktop->hold(sim::Call::streamStop);
  // co_spawn returns at once with a future, so this thread can act while the update waits; runTask
  // would block until its end.
  auto update =
      asio::co_spawn(tasks::pool(), actor->updateCaptureQuality(1280, 720, 30), asio::use_future);
  // Once the stop is held, the update has begun and has taken its filter. A change made earlier
  // could become the filter it restarts over.
  ASSERT_TRUE(gate->waitUntilHeld());
  auto other = displayFilter(1);
  onStrand(actor, [other](CaptureActor& a) { a.contentFilter = other; });
  gate->open();
  ASSERT_EQ(failureOf(update), nullptr);
  // The same object is expected, so the update has put its own filter back over the one set during
  // the stop.
  EXPECT_EQ(state().filter, filter);
  EXPECT_TRUE(desktop->streams().back()->filter()->isEqual(*filter));
}

// A restart that fails before it makes a stream leaves the engine idle, not "capturing" with
// the stream it stopped: when the permission is withdrawn while the old stream stops, and when
// a source resolution under way had cleared the filter the update restarts over.
TEST_F(QualityUpdateTest, ARestartThatMakesNoStreamLeavesTheEngineIdle) {
  struct Case {
    const char* name;
    sim::Call held;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"permission withdrawn", sim::Call::streamStop, "No screen capture permission"},
      {"resolution under way", sim::Call::shareableContent, "No content filter available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::stopCapturing(actor);
    actor = CaptureActor::create();
    // The first row withdraws the permission on the desktop that the rows share, so it must be
    // granted again before the next start.
    desktop->setScreenCapturePermission(true);
    startCapturing();
    auto old = desktop->streams().back();
    // Set after startCapturing(), because displayFilter() inside it fetches the shareable content
    // and would wait at the second row's gate.
    auto gate = desktop->hold(c.held);
    std::future<void> resolution;
    std::future<void> update;
    if (c.held == sim::Call::streamStop) {
      update = asio::co_spawn(tasks::pool(), actor->updateCaptureQuality(1280, 720, 30),
                              asio::use_future);
      ASSERT_TRUE(gate->waitUntilHeld());
      // Withdrawn after the update has begun and before it restarts, so the old stream stops but
      // the new start is refused.
      desktop->setScreenCapturePermission(false);
      gate->open();
    } else {
      // The resolution clears the filter before it waits for the content. While it is held, the
      // update finds no filter to start over again.
      resolution =
          asio::co_spawn(tasks::pool(), actor->setCaptureSource("display", "2"), asio::use_future);
      ASSERT_TRUE(gate->waitUntilHeld());
      update = asio::co_spawn(tasks::pool(), actor->updateCaptureQuality(1280, 720, 30),
                              asio::use_future);
    }
    rt::ErrorRef error = failureOf(update);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), c.message);
    // In the resolution row this lets the resolution finish, after the update has already failed;
    // in the other row the gate is open by now.
    gate->open();
    // The future stays default-constructed, and so not valid, in the row that starts no
    // resolution.
    if (resolution.valid()) {
      EXPECT_EQ(failureOf(resolution), nullptr);
    }
    EXPECT_FALSE(old->isRunning());
    State s = state();
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_FALSE(s.capturing);
    EXPECT_FALSE(s.streaming);
  }
}

}  // namespace
}  // namespace scm::engine
