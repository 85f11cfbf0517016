// Starting a capture: outcomes, the stream configuration per mode, the log, and replacing a
// running stream.

#include <gtest/gtest.h>

#include <algorithm>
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

// The tests here drive a CaptureActor against the simulated desktop of the base fixture. The
// setters put filter, mode and quality on the actor, startCapture is run to its end through
// failureOf, and the result is then read from four places: the returned error, the actor's fields,
// the streams the desktop recorded and the log. Tests with several starts may swap in a new actor,
// after stopping the old one's capture, so that no filter or mode carries over.
class StartCaptureTest : public test::DesktopTest {
 protected:
  // Samples are pushed where a test needs them; the log holds the engine's own lines.
  StartCaptureTest() { desktop->setStreamsProduce(false); }
  sc::DisplayRef display(std::size_t index) {
    // The list is fetched anew on each call, so a display set changed by a test is seen at once.
    // Index 0 is the one the audio-only tests expect as the main display.
    auto content = runTask(sc::fetchAllShareableContent(*desktop->services()->screenCapture));
    return content->displays.at(index);
  }
  sc::ContentFilterRef displayFilter(std::size_t index) {
    // Empty lists exclude nothing, so the filter covers the whole display. Each call builds
    // another filter, which is why filters made by the engine are compared with isEqual and not by
    // reference.
    return sc::ContentFilter::displayExcludingApplications(display(index), {}, {});
  }
  void setFilter(sc::ContentFilterRef filter) {
    // Writes the field directly instead of going through the source selection of the engine. A
    // null filter is allowed and gives the "no filter" cases.
    onStrand(actor, [filter](CaptureActor& a) { a.contentFilter = filter; });
  }
  void setMode(CaptureMode mode) {
    onStrand(actor, [mode](CaptureActor& a) { a.setCaptureMode(mode); });
  }
  void setQuality(std::int64_t w, std::int64_t h, std::int64_t fps) {
    onStrand(actor, [=](CaptureActor& a) { a.setCaptureQuality(w, h, fps); });
  }
  sc::StreamRef heldStream() {
    // The stream the actor owns, which can differ from `desktop->streams().back()`: after a failed
    // start the actor holds null while the desktop still lists the streams it made.
    return onStrand(actor, [](CaptureActor& a) { return a.stream; });
  }
  // The log from the start line of the latest start on.
  std::vector<std::string> startLines() {
    // The search runs backwards to find the latest start, and `rfind(..., 0) == 0` is a plain
    // prefix test. A start line must already be in the log.
    auto lines = logLines();
    auto from = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.rfind("🚀 startCapture called with mode: ", 0) == 0;
    });
    // The base of a reverse iterator lies one past the element it refers to. With the start line
    // at index 2 of 10, `base()` is index 3, so the step back puts the line itself at the front of
    // the result.
    return {from.base() - 1, lines.end()};
  }

  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
};

// Every outcome of a start, with the engine's state afterwards.
TEST_F(StartCaptureTest, OutcomesLeaveTheStateAsDescribed) {
  // `previous` only makes sense for a row with `runningBefore`, since it is compared with the
  // stream held before the start under test.
  enum class StreamAfter { none, previous, fresh };
  struct Case {
    const char* name;
    CaptureMode mode;
    bool permission;
    bool filter;
    bool runningBefore;
    // The platform call that is made to refuse once during the start under test; empty means that
    // the platform cooperates.
    std::optional<sim::Call> fault;
    const char* message;  // RecordingError message, or null for the platform's error
    StreamAfter stream;
    bool capturing;
    // Empty means that the start must have cleared the "stale" text planted before it.
    std::optional<std::string> errorMessage;
    const char* logLine;
  };
  // The rows also fix the order of the checks. A start without permission and without filter
  // reports the permission, so that is checked first. A missing permission leaves a running stream
  // in place, whereas a start that fails at the stream itself has already given up the old one and
  // ends with none.
  const std::vector<Case> cases = {
      {"permission missing", CaptureMode::audioAndVideo, false, true, false, std::nullopt,
       "No screen capture permission", StreamAfter::none, false,
       "Screen capture permission denied.", "❌ No screen capture permission"},
      {"permission missing, audio only", CaptureMode::audioOnly, false, false, false, std::nullopt,
       "No screen capture permission", StreamAfter::none, false,
       "Screen capture permission denied.", "❌ No screen capture permission"},
      {"permission missing while capturing", CaptureMode::audioAndVideo, false, true, true,
       std::nullopt, "No screen capture permission", StreamAfter::previous, true,
       "Screen capture permission denied.", "❌ No screen capture permission"},
      {"no filter, video only", CaptureMode::videoOnly, true, false, false, std::nullopt,
       "No content filter available", StreamAfter::none, false, std::nullopt,
       "❌ No content filter set"},
      {"no filter, audio and video", CaptureMode::audioAndVideo, true, false, false, std::nullopt,
       "No content filter available", StreamAfter::none, false, std::nullopt,
       "❌ No content filter set"},
      {"screen output failed", CaptureMode::videoOnly, true, true, false,
       sim::Call::addScreenOutput, nullptr, StreamAfter::none, false, std::nullopt, nullptr},
      {"stream start failed", CaptureMode::audioAndVideo, true, true, false, sim::Call::streamStart,
       nullptr, StreamAfter::none, false, std::nullopt, nullptr},
      {"stream start failed while capturing", CaptureMode::audioAndVideo, true, true, true,
       sim::Call::streamStart, nullptr, StreamAfter::none, false, std::nullopt, nullptr},
      {"started", CaptureMode::videoOnly, true, true, false, std::nullopt, nullptr,
       StreamAfter::fresh, true, std::nullopt, "✅ Capture started successfully in videoOnly mode!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the capture of the preceding row while its actor is still at hand; the next line drops
    // that actor.
    test::stopCapturing(actor);
    actor = CaptureActor::create();
    // The preceding row may have withdrawn the permission, and the preparatory start below needs
    // it. The row's own value is set only after that start.
    desktop->setScreenCapturePermission(true);
    desktop->clearFailures();
    log.clear();
    auto filter = c.filter ? displayFilter(1) : nullptr;
    setFilter(filter);
    sc::StreamRef previous;
    if (c.runningBefore) {
      // This start comes before setMode and so runs in the actor's default mode. It also needs a
      // filter, so a row with `runningBefore` must have `filter` set too.
      ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
      previous = heldStream();
    }
    setMode(c.mode);
    // Planted after the preparatory start so that only the start under test can change it: a
    // denied permission overwrites it, the other outcomes clear it.
    onStrand(actor, [](CaptureActor& a) { a.errorMessage = "stale"; });
    desktop->setScreenCapturePermission(c.permission);
    auto platformError = rt::makeError("SCStreamErrorDomain", -3802, "simulated refusal");
    // Armed last, because an earlier start would use up the refusal.
    if (c.fault) desktop->failNext(*c.fault, platformError);

    rt::ErrorRef error = failureOf(actor->startCapture());

    // `fresh` doubles as the mark of success, so `message` is not looked at for such a row.
    // Otherwise a message calls for a RecordingError, and its absence for the injected error
    // handed through unchanged.
    if (c.stream == StreamAfter::fresh) {
      EXPECT_EQ(error, nullptr);
    } else if (c.message) {
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(RecordingError::is(error));
      EXPECT_EQ(error->localizedDescription(), c.message);
    } else {
      EXPECT_EQ(error, platformError);
      EXPECT_TRUE(logged("❌ Failed to start capture: " + platformError->description()));
    }
    if (c.logLine) {
      EXPECT_TRUE(logged(c.logLine));
    }
    struct State {
      sc::StreamRef stream;
      bool capturing, streaming;
      std::optional<std::string> message;
      sc::ContentFilterRef filter;
    };
    // All fields are copied in one visit to the strand, so they describe the same moment.
    State s = onStrand(actor, [](CaptureActor& a) {
      return State{a.stream, a.isCapturing, a.isStreaming, a.errorMessage, a.contentFilter};
    });
    switch (c.stream) {
      case StreamAfter::none:
        EXPECT_EQ(s.stream, nullptr);
        break;
      case StreamAfter::previous:
        EXPECT_EQ(s.stream, previous);
        break;
      case StreamAfter::fresh:
        // The held stream must be the one created last, not merely some running stream.
        EXPECT_EQ(s.stream, desktop->streams().back());
        EXPECT_TRUE(desktop->streams().back()->isRunning());
        break;
    }
    EXPECT_EQ(s.capturing, c.capturing);
    // After a start both flags agree, so one expected value serves for the two. They part only
    // when a stop does not complete.
    EXPECT_EQ(s.streaming, c.capturing);
    EXPECT_EQ(s.message, c.errorMessage);
    // The filter survives each of these outcomes, including the failures, so a caller can try
    // again without choosing a source anew.
    EXPECT_EQ(s.filter, filter);
  }
}

TEST_F(StartCaptureTest, ConfigurationFollowsModeAndQuality) {
  struct Case {
    const char* name;
    CaptureMode mode;
    std::int64_t width, height, fps;  // requested
    std::int64_t streamWidth, streamHeight;
    // The time of one frame, 1/fps: 29 fps gives 1/29. Audio only expects 1/1 whatever rate was
    // requested.
    media::Time interval;
    bool video;  // pixel format, cursor and queue depth set
    // Read only when `video` is true. The 640 wide row at 60 fps expects 2 and the 641 wide row at
    // 29 fps expects 3.
    std::int64_t queueDepth;
    bool audio;
    // Compared as a sequence, so the screen output has to be added before the audio output.
    std::vector<std::int64_t> outputs;
  };
  const std::vector<Case> cases = {
      {"audio and video, 640 wide",
       CaptureMode::audioAndVideo,
       640,
       480,
       60,
       640,
       480,
       media::makeTime(1, 60),
       true,
       2,
       true,
       {sc::kStreamOutputScreen, sc::kStreamOutputAudio}},
      {"video only, 641 wide",
       CaptureMode::videoOnly,
       641,
       481,
       29,
       641,
       481,
       media::makeTime(1, 29),
       true,
       3,
       false,
       {sc::kStreamOutputScreen}},
      {"audio only ignores the quality",
       CaptureMode::audioOnly,
       2560,
       1440,
       60,
       1,
       1,
       media::makeTime(1, 1),
       false,
       0,
       true,
       {sc::kStreamOutputAudio}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::stopCapturing(actor);
    actor = CaptureActor::create();
    setFilter(displayFilter(0));
    setMode(c.mode);
    // Mode and quality have to be in place before the start, since the configuration examined
    // below belongs to the stream which that start creates.
    setQuality(c.width, c.height, c.fps);
    ASSERT_EQ(failureOf(actor->startCapture()), nullptr);

    auto stream = desktop->streams().back();
    auto config = stream->configuration();
    EXPECT_EQ(config->width.get(), c.streamWidth);
    EXPECT_EQ(config->height.get(), c.streamHeight);
    EXPECT_EQ(config->minimumFrameInterval.get(), c.interval);
    // The timescale is checked on its own so that an equal duration written differently, such as
    // 2/120 for 1/60, does not pass.
    EXPECT_EQ(config->minimumFrameInterval.get().timescale, c.interval.timescale);
    // `isSet` tells a property that was left alone from one that was assigned its default value. A
    // mode must not touch the properties of the medium it does not capture.
    EXPECT_EQ(config->pixelFormat.isSet(), c.video);
    EXPECT_EQ(config->showsCursor.isSet(), c.video);
    EXPECT_EQ(config->queueDepth.isSet(), c.video);
    if (c.video) {
      EXPECT_EQ(config->pixelFormat.get(), 0x42475241u);
      EXPECT_TRUE(config->showsCursor.get());
      EXPECT_EQ(config->queueDepth.get(), c.queueDepth);
    }
    EXPECT_EQ(config->capturesAudio.isSet(), c.audio);
    EXPECT_EQ(config->excludesCurrentProcessAudio.isSet(), c.audio);
    EXPECT_EQ(config->sampleRate.isSet(), c.audio);
    EXPECT_EQ(config->channelCount.isSet(), c.audio);
    if (c.audio) {
      EXPECT_TRUE(config->capturesAudio.get());
      EXPECT_TRUE(config->excludesCurrentProcessAudio.get());
      EXPECT_EQ(config->sampleRate.get(), 48000);
      EXPECT_EQ(config->channelCount.get(), 2);
    }
    EXPECT_EQ(stream->outputTypes(), c.outputs);
  }
}

TEST_F(StartCaptureTest, AudioOnlyCapturesTheWholeMainDisplay) {
  auto windowFilter = sc::ContentFilter::displayIncludingApplications(display(1), {}, {});
  // Neither a missing filter nor one for another display may influence an audio-only start; both
  // must end with the filter of display 0.
  for (sc::ContentFilterRef before : {sc::ContentFilterRef{}, windowFilter}) {
    test::stopCapturing(actor);
    actor = CaptureActor::create();
    setFilter(before);
    setMode(CaptureMode::audioOnly);
    ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
    auto mainDisplay = displayFilter(0);
    auto filter = onStrand(actor, [](CaptureActor& a) { return a.contentFilter; });
    ASSERT_NE(filter, nullptr);
    // The engine builds this filter itself, so it is compared by content. The next check makes
    // sure that the stream got the same choice and not only the actor's field.
    EXPECT_TRUE(filter->isEqual(*mainDisplay));
    EXPECT_TRUE(desktop->streams().back()->filter()->isEqual(*mainDisplay));
  }
}

// With no display there is nothing to build the audio-only filter from. The error is the same as
// for a video start without a filter, but no "❌" line is written here, and the failure comes
// before a stream is created.
TEST_F(StartCaptureTest, AudioOnlyWithoutDisplayOrSourceFails) {
  desktop->setDisplays({});
  setMode(CaptureMode::audioOnly);
  rt::ErrorRef error = failureOf(actor->startCapture());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->localizedDescription(), "No content filter available");
  EXPECT_TRUE(linesStartingWith("❌").empty());
  EXPECT_TRUE(desktop->streams().empty());
}

TEST_F(StartCaptureTest, WritesTheStartLinesInOrder) {
  // No mode is set, so the expected lines also fix audioAndVideo as the mode of a new actor.
  setFilter(displayFilter(0));
  setQuality(1280, 720, 30);
  ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
  const std::vector<std::string> expected = {
      "🚀 startCapture called with mode: audioAndVideo",
      "📹 Video configured: 1280x720 @ 30 fps",
      "🎵 Audio configured: 48kHz, 2 channels",
      "📋 Creating SCStream with configuration",
      "📹 Adding video output handler",
      "🎵 Adding audio output handler",
      "📋 Starting capture...",
      "✅ Capture started successfully in audioAndVideo mode!",
  };
  auto lines = startLines();
  // Lines written after the start are cut off. Taking the smaller size keeps `resize` from padding
  // a short log: 5 lines stay 5 and fail against the expected 8.
  lines.resize(std::min(lines.size(), expected.size()));
  EXPECT_EQ(lines, expected);

  test::stopCapturing(actor);
  actor = CaptureActor::create();
  // The new actor gets no filter, as audio only finds its own. The log still holds the first
  // start, which startLines skips.
  setMode(CaptureMode::audioOnly);
  ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
  const std::vector<std::string> audioOnly = {
      "🚀 startCapture called with mode: audioOnly",
      "🎵 Audio-only mode - skipping video setup",
      "🎵 Audio-only mode: minimal video config",
      "🎵 Audio configured: 48kHz, 2 channels",
      "📋 Creating SCStream with configuration",
      "🎵 Adding audio output handler",
      "📋 Starting capture...",
      "✅ Capture started successfully in audioOnly mode!",
  };
  lines = startLines();
  lines.resize(std::min(lines.size(), audioOnly.size()));
  EXPECT_EQ(lines, audioOnly);
}

// A refused audio output is only a warning and the capture goes on with the screen alone, unlike a
// refused screen output, which fails the start.
TEST_F(StartCaptureTest, StartsWithoutAudioWhenTheAudioOutputIsRefused) {
  setFilter(displayFilter(0));
  auto refusal = rt::makeError("SCStreamErrorDomain", -3805, "no audio output");
  desktop->failNext(sim::Call::addAudioOutput, refusal);
  EXPECT_EQ(failureOf(actor->startCapture()), nullptr);
  EXPECT_TRUE(logged("⚠️ Audio not added: " + refusal->description()));
  EXPECT_EQ(desktop->streams().back()->outputTypes(),
            std::vector<std::int64_t>{sc::kStreamOutputScreen});
  EXPECT_TRUE(onStrand(actor, [](CaptureActor& a) { return a.isCapturing && a.isStreaming; }));
}

// A stream replaced by a new start must not run on unreferenced.
TEST_F(StartCaptureTest, StopsTheStreamItReplaces) {
  setFilter(displayFilter(0));
  ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
  auto first = desktop->streams().back();
  // No stop in between: the start itself has to stop the first stream, and exactly once.
  ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
  auto second = desktop->streams().back();
  ASSERT_NE(first, second);
  EXPECT_FALSE(first->isRunning());
  EXPECT_EQ(first->stopCount(), 1u);
  EXPECT_TRUE(second->isRunning());
  EXPECT_EQ(heldStream(), second);

  // The replaced stream's refusal to stop changes nothing for the new capture.
  desktop->failNext(sim::Call::streamStop, rt::makeError("SCStreamErrorDomain", -3808, "no"));
  EXPECT_EQ(failureOf(actor->startCapture()), nullptr);
  EXPECT_EQ(heldStream(), desktop->streams().back());
  // The refusal left `second` running with no owner; the test ends it itself.
  ASSERT_TRUE(second->isRunning());
  runTask(sc::stopCapture(*second));

  // A failed start releases the held stream; it is stopped too.
  desktop->failNext(sim::Call::streamStart, rt::makeError("SCStreamErrorDomain", -3802, "no"));
  // Taken before the failing start, because that start may add a stream of its own and `back()`
  // would then name a different one.
  auto running = desktop->streams().back();
  ASSERT_EQ(heldStream(), running);
  ASSERT_TRUE(running->isRunning());
  EXPECT_NE(failureOf(actor->startCapture()), nullptr);
  EXPECT_EQ(heldStream(), nullptr);
  EXPECT_FALSE(running->isRunning());
}

}  // namespace
}  // namespace scm::engine
