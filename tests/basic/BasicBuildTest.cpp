// The basic build: its source handling, its start with the microphone session and the chooser
// dialog, and its routing of re-stamped copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "tests/support/Fixture.h"

// Drives a CaptureActor against a simulated desktop and compares its errors, log lines, stream
// settings and delivered buffers with exact values. One fixture holds an actor directly; the other
// goes through a ScreenCaptureManager and its completion callbacks. Engine operations run to their
// end through failureOf, which turns a throw into a returned error, and actor fields are read
// inside lambdas passed to onStrand. Tests of a running capture set a source before they start,
// because a start without one asks the chooser dialog. The log is cleared wherever setup could add
// lines to a list that is compared whole.
static_assert(SCM_BASIC_BUILD, "these tests run against the basic build");

namespace scm::engine {
namespace {

using test::onStrand;
using test::runTask;

// Runs an engine operation and returns its failure (null on success), read on the task's own
// thread.
rt::ErrorRef failureOf(std::function<tasks::Task<void>()> operation) {
  // A coroutine lambda reads its captures from the closure object, not from the coroutine frame,
  // so wrapped must outlive the task. As a named local it lives until runTask has returned the
  // result.
  auto wrapped = [operation]() -> tasks::Task<rt::ErrorRef> {
    try {
      // The call sits inside the try as well as the await, so a throw while the task is being made
      // is reported like one from its body.
      co_await operation();
    } catch (...) {
      co_return rt::errorFrom(std::current_exception());
    }
    co_return nullptr;
  };
  return runTask(wrapped());
}

// Gives null a text of its own, so a table can hold successes and failures in one message column.
std::string messageOf(const rt::ErrorRef& error) {
  return error ? error->localizedDescription() : "(success)";
}

// Fills the desktop with known displays, windows and one application, so that ids and sizes in the
// tests are exact. A test that needs other contents replaces a whole list before it resolves a
// source.
class BasicBuildTest : public test::DesktopTest {
 protected:
  BasicBuildTest() {
    // With production off, samples reach the callbacks only when a test pushes them, which is what
    // makes exact counts possible. The frozen stream test turns it back on.
    desktop->setStreamsProduce(false);
    // Display 1 (1920x1080), display 2 (2560x1440), a 9x9 window, an application.
    auto app = std::make_shared<sc::RunningApplication>("com.example.Editor", "Editor");
    // Display 1 comes first, and its 1920x1080 is also the size expected for an application
    // capture.
    desktop->setDisplays({std::make_shared<sc::Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080}),
                          std::make_shared<sc::Display>(2, 2560, 1440,
                                                        sys::Rect{1920, 0, 2560, 1440})});
    // The fractional window shows that sizes are cut, not rounded: 640.7 by 480.2 must become 640
    // by 480. The tiny one shows that a 9x9 window still resolves at its own size.
    desktop->setWindows({std::make_shared<sc::Window>(7, sys::Rect{10, 10, 9, 9}, "tiny", app),
                         std::make_shared<sc::Window>(8, sys::Rect{0, 0, 640.7, 480.2}, "Notes",
                                                      app)});
    desktop->setApplications({app});
  }

  // The lambda owns the actor and both strings, and failureOf keeps it until the task ends, so
  // nothing the task uses can expire early.
  rt::ErrorRef resolve(std::string type, std::string id) {
    return failureOf([a = actor, type, id] { return a->setCaptureSource(type, id); });
  }
  struct Source {
    bool filter;
    std::int64_t width, height;
  };
  // Copies the three fields in one visit to the strand, so they belong to the same moment. The
  // filter is reduced to whether one is set.
  Source source() {
    return onStrand(actor, [](CaptureActor& a) {
      return Source{a.contentFilter != nullptr, a.captureWidth, a.captureHeight};
    });
  }
  rt::ErrorRef start() { return failureOf([a = actor] { return a->startCapture(); }); }

  // Initialised after the base fixture but before the constructor body, so the actor already
  // exists when the displays and windows are set.
  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
};

TEST_F(BasicBuildTest, ResolutionOutcomes) {
  struct Case {
    std::string type, id, message;
    std::int64_t width, height;
  };
  // Ids are matched strictly, except that a display number may carry a plus sign: "+1" finds
  // display 1, while " 1" and the prefixed "display:1" do not. Types and application ids are
  // case-sensitive. The zero sizes in the failing rows are placeholders that are not compared.
  const std::vector<Case> table = {
      {"display", "2", "(success)", 2560, 1440},
      {"display", "+1", "(success)", 1920, 1080},
      {"display", "display:1", "Screen not found", 0, 0},
      {"display", " 1", "Screen not found", 0, 0},
      {"display", "3", "Screen not found", 0, 0},
      {"screen", "1", "Unsupported source type", 0, 0},
      {"Display", "1", "Unsupported source type", 0, 0},
      {"window", "7", "(success)", 9, 9},
      {"window", "8", "(success)", 640, 480},
      {"window", "window:8", "Window not found", 0, 0},
      {"window", "99", "Window not found", 0, 0},
      {"application", "com.example.Editor", "(success)", 1920, 1080},
      {"application", "com.example.editor", "Application not found", 0, 0},
  };
  for (const auto& c : table) {
    // A new actor for each row keeps the size set by an earlier success from making a later row
    // pass.
    auto fresh = CaptureActor::create();
    rt::ErrorRef error = failureOf([fresh, c] { return fresh->setCaptureSource(c.type, c.id); });
    EXPECT_EQ(messageOf(error), c.message) << c.type << " " << c.id;
    if (error) {
      EXPECT_TRUE(RecordingError::is(error));
      continue;
    }
    auto size = onStrand(fresh, [](CaptureActor& a) {
      return std::pair(a.captureWidth, a.captureHeight);
    });
    EXPECT_EQ(size, std::pair(c.width, c.height)) << c.type << " " << c.id;
  }
  EXPECT_TRUE(logLines().empty()) << "the basic resolution writes no line";
}

// A failed lookup must not clear or half-replace the source: after the missing window 99, the
// filter and the 2560x1440 of display 2 are still there.
TEST_F(BasicBuildTest, AFailedResolutionLeavesTheEarlierSource) {
  ASSERT_EQ(resolve("display", "2"), nullptr);
  EXPECT_EQ(messageOf(resolve("window", "99")), "Window not found");
  Source s = source();
  EXPECT_TRUE(s.filter);
  EXPECT_EQ(s.width, 2560);
  EXPECT_EQ(s.height, 1440);
}

// The application is still listed, so the failure can only come from the empty display list. An
// application capture needs a display to take its size from.
TEST_F(BasicBuildTest, NoApplicationCaptureWithoutADisplay) {
  desktop->setDisplays({});
  EXPECT_EQ(messageOf(resolve("application", "com.example.Editor")),
            "No display available for application capture");
}

TEST_F(BasicBuildTest, StartWithoutPermissionOpensThePrivacyPageAndAsksNoMicrophone) {
  desktop->setScreenCapturePermission(false);
  EXPECT_EQ(messageOf(start()), "No screen capture permission");
  // The field on the actor carries a different text from the thrown error and the log line, so the
  // three are checked separately.
  EXPECT_EQ(onStrand(actor, [](CaptureActor& a) { return a.errorMessage; }),
            "Screen capture permission denied.");
  EXPECT_EQ(logLines(), std::vector<std::string>{"No screen capture permission"});
  // The page may open after the start has already failed, so the test waits for it. The assertion
  // also guards the index 0 reads below.
  ASSERT_TRUE(test::eventually([&] { return desktop->openedURLs().size() == 1; }));
  EXPECT_EQ(desktop->openedURLs()[0],
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  EXPECT_TRUE(desktop->openedURLsOnMainThread()[0]);
  // No request at all shows that the screen permission is checked first and ends the start before
  // the microphone is touched.
  EXPECT_EQ(desktop->callCount(sim::Call::microphoneRequest), 0u);
  EXPECT_TRUE(desktop->streams().empty());
}

TEST_F(BasicBuildTest, StartWithoutSourceAsksTheChooserAndCapturesThePickedDisplay) {
  // The answer has to be queued before the start, which shows the dialog and waits for its result.
  // With nothing queued the chooser counts as cancelled, as the next test relies on.
  desktop->queueDialogAnswer(sim::DialogAnswer{1000, 0});
  ASSERT_EQ(start(), nullptr);
  ASSERT_EQ(desktop->shownDialogs().size(), 1u);
  EXPECT_EQ(desktop->shownDialogs()[0].itemTitles.at(0), "Screen 1");
  ASSERT_EQ(desktop->streams().size(), 1u);
  auto stream = desktop->streams()[0];
  auto config = stream->configuration();
  EXPECT_EQ(config->width.get(), 1920);
  EXPECT_EQ(config->height.get(), 1080);
  // One thirtieth of a second between frames, which caps the stream at 30 frames per second.
  EXPECT_EQ(config->minimumFrameInterval.get(), media::makeTime(1, 30));
  EXPECT_EQ(config->channelCount.get(), 1);
  EXPECT_EQ(config->sampleRate.get(), 48000);
  EXPECT_TRUE(config->capturesAudio.get());
  // Checked apart from the value, because a setting that was never written could also read as
  // false.
  EXPECT_TRUE(config->excludesCurrentProcessAudio.isSet());
  EXPECT_FALSE(config->excludesCurrentProcessAudio.get());
  EXPECT_EQ(config->queueDepth.get(), 3);
  EXPECT_EQ(config->pixelFormat.get(), media::kPixelFormat32BGRA);
  EXPECT_TRUE(config->showsCursor.get());
  EXPECT_EQ(stream->outputTypes(), (std::vector<std::int64_t>{0, 1}));
  // The lines also fix the order of a start: microphone permission, session input, session output,
  // running session, and the stream last.
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "Microphone access granted", "Microphone audio input added",
                            "Microphone audio output added", "AVCaptureSession started, state: true",
                            "Video and audio capture started for WebRTC streaming"}));
  auto state = onStrand(actor, [](CaptureActor& a) {
    return std::tuple(a.isCapturing, a.isStreaming, a.captureSession != nullptr);
  });
  EXPECT_EQ(state, std::tuple(true, true, true));
}

// No answer is queued here. The missing session shows that the chooser runs before any microphone
// session is made.
TEST_F(BasicBuildTest, ACancelledChooserEndsTheStartAndChangesNothing) {
  EXPECT_EQ(messageOf(start()), "No selection or cancelled");
  EXPECT_TRUE(desktop->streams().empty());
  EXPECT_FALSE(onStrand(actor, [](CaptureActor& a) { return a.captureSession != nullptr; }));
}

TEST_F(BasicBuildTest, NoMicrophoneFailsAfterBothPermissionChecks) {
  desktop->setMicrophonePresent(false);
  // With a source set the chooser stays out of the way, so the start gets as far as the
  // microphone.
  ASSERT_EQ(resolve("display", "1"), nullptr);
  log.clear();
  EXPECT_EQ(messageOf(start()), "Microphone unavailable");
  auto state = onStrand(actor, [](CaptureActor& a) {
    return std::tuple(a.isCapturing, a.captureSession != nullptr, a.stream != nullptr);
  });
  EXPECT_EQ(state, std::tuple(false, true, false)) << "the session without input stays held";
  EXPECT_TRUE(desktop->streams().empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{"Microphone access granted"});
}

// Each message is both the text of the injected error and the text expected from the start.
// Wherever the start breaks off, even in the stream's own start, the actor must hold no stream and
// both flags must be false.
TEST_F(BasicBuildTest, SessionAndStreamFailuresAreTheirErrors) {
  struct Case {
    sim::Call call;
    std::string message;
  };
  const std::vector<Case> table = {
      {sim::Call::deviceInput, "input refused"},
      {sim::Call::sessionAddInput, "Failed to add audio input"},
      {sim::Call::sessionAddOutput, "Failed to add audio output"},
      {sim::Call::addScreenOutput, "screen output refused"},
      {sim::Call::addAudioOutput, "audio output refused"},
      {sim::Call::streamStart, "start refused"},
  };
  for (const auto& c : table) {
    auto fresh = CaptureActor::create();
    ASSERT_EQ(failureOf([fresh] { return fresh->setCaptureSource("display", "1"); }), nullptr);
    // Armed only after the source is set, so that the start is what meets the failure.
    desktop->failNext(c.call, rt::makeError("SimDomain", 9, c.message));
    rt::ErrorRef error = failureOf([fresh] { return fresh->startCapture(); });
    EXPECT_EQ(messageOf(error), c.message);
    auto state = onStrand(fresh, [](CaptureActor& a) {
      return std::tuple(a.isCapturing, a.isStreaming, a.stream != nullptr);
    });
    EXPECT_EQ(state, std::tuple(false, false, false)) << c.message;
    // Drops a failure that was not used up, so it cannot spill into the next row.
    desktop->clearFailures();
  }
}

// Video and audio share one zero point, taken from the first frame. The frame is stamped 900/30 =
// 30 s and comes out as 0.0; the system audio at 31 s comes out as 1.0. The microphone sample at
// 40 s would come out as 10.0, but it is dropped.
TEST_F(BasicBuildTest, RoutingHandsOverReStampedCopiesAndTheFourKeyRecord) {
  ASSERT_EQ(resolve("display", "1"), nullptr);
  ASSERT_EQ(start(), nullptr);
  std::vector<media::SampleBufferRef> video, audio, webrtcAudio;
  std::vector<rt::Dictionary> records;
  onStrand(actor, [&](CaptureActor& a) {
    a.setVideoCallback([&](const media::SampleBufferRef& s) { video.push_back(s); });
    a.setAudioCallback([&](const media::SampleBufferRef& s) { audio.push_back(s); });
    a.setWebRTCAudioCallback([&](const media::SampleBufferRef& s) { webrtcAudio.push_back(s); });
    a.setWebRTCVideoCallback([&](rt::Dictionary r) { records.push_back(std::move(r)); });
  });
  log.clear();
  auto stream = desktop->streams().at(0);
  auto frame = sim::makeFrameSample(8, 4, 0, media::makeTime(900, 30));
  auto systemAudio = sim::makeAudioSample(1, 48000, 1024, media::makeTime(31, 1));
  auto microphone = sim::makeAudioSample(1, 48000, 1024, media::makeTime(40, 1));
  ASSERT_TRUE(stream->push(frame, sc::kStreamOutputScreen));
  ASSERT_TRUE(stream->push(microphone, sc::kStreamOutputMicrophone));
  ASSERT_TRUE(stream->push(systemAudio, sc::kStreamOutputAudio));
  // The system audio is pushed last, so its arrival is taken to mean that the earlier samples have
  // been handled too. The size is read on the strand because the callbacks fill these lists while
  // the test waits.
  ASSERT_TRUE(test::eventually([&] {
    return onStrand(actor, [&](CaptureActor&) { return audio.size() == 1; });
  }));

  ASSERT_EQ(video.size(), 1u);
  EXPECT_NE(video[0], frame) << "the host gets a copy";
  EXPECT_EQ(video[0]->imageBuffer(), frame->imageBuffer()) << "that shares the frame";
  EXPECT_EQ(media::seconds(video[0]->presentationTimeStamp()), 0.0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size(), 4u);
  EXPECT_EQ(records[0].at("width"), rt::Value(std::int64_t{8}));
  EXPECT_EQ(records[0].at("height"), rt::Value(std::int64_t{4}));
  EXPECT_EQ(records[0].at("timestamp"), rt::Value(0.0));
  EXPECT_EQ(records[0].at("pixelBuffer").object<media::PixelBuffer>(), frame->imageBuffer());

  EXPECT_EQ(audio[0]->audioBuffers(), systemAudio->audioBuffers());
  EXPECT_EQ(media::seconds(audio[0]->presentationTimeStamp()), 1.0);
  EXPECT_EQ(webrtcAudio.size(), 1u);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Video buffer for WebRTC, time: 0.0",
                                                  "Audio buffer for WebRTC, time: 1.0"}))
      << "the microphone stream sample is ignored without a line";
  // The actor remembers the shifted times, 0.0 and 1.0, not the 30 and 31 seconds of the incoming
  // samples.
  auto times = onStrand(actor, [](CaptureActor& a) {
    return std::pair(media::seconds(a.lastVideoTime), media::seconds(a.lastAudioTime));
  });
  EXPECT_EQ(times, std::pair(0.0, 1.0));
}

// Unlike stream samples, a session microphone buffer is neither copied nor shifted: both callbacks
// get the very same object, and the log shows its own time of 5.0.
TEST_F(BasicBuildTest, SessionMicrophoneBuffersReachBothAudioCallbacksUnchanged) {
  ASSERT_EQ(resolve("display", "1"), nullptr);
  ASSERT_EQ(start(), nullptr);
  std::vector<media::SampleBufferRef> audio, webrtcAudio;
  onStrand(actor, [&](CaptureActor& a) {
    a.setAudioCallback([&](const media::SampleBufferRef& s) { audio.push_back(s); });
    a.setWebRTCAudioCallback([&](const media::SampleBufferRef& s) { webrtcAudio.push_back(s); });
  });
  auto buffer = sim::makeAudioSample(1, 48000, 1024, media::makeTime(5, 1));
  desktop->pushMicrophoneSample(buffer);
  ASSERT_TRUE(test::eventually([&] {
    return onStrand(actor, [&](CaptureActor&) { return webrtcAudio.size() == 1; });
  }));
  EXPECT_EQ(audio.at(0), buffer);
  EXPECT_EQ(webrtcAudio.at(0), buffer);
  EXPECT_TRUE(logged("Microphone buffer for WebRTC, time: 5.0"));
}

TEST_F(BasicBuildTest, AStartWhileCapturingStopsTheReplacedStreamAndSession) {
  ASSERT_EQ(resolve("display", "1"), nullptr);
  ASSERT_EQ(start(), nullptr);
  auto firstSession = onStrand(actor, [](CaptureActor& a) { return a.captureSession; });
  // This reference, like the one to the first session, lets the test ask after the second start
  // whether the replaced object was really stopped and not merely released.
  std::shared_ptr<sim::SimStream> firstStream = desktop->streams().at(0);
  ASSERT_EQ(start(), nullptr);
  EXPECT_EQ(desktop->streamsCreated(), 2u);
  EXPECT_FALSE(firstStream->isRunning()) << "the replaced stream was stopped";
  ASSERT_EQ(desktop->streams().size(), 2u) << "the test keeps the first stream alive";
  EXPECT_TRUE(desktop->streams()[1]->isRunning());
  EXPECT_FALSE(firstSession->isRunning()) << "the replaced session was stopped";
  auto held = onStrand(actor, [](CaptureActor& a) { return std::pair(a.captureSession, a.stream); });
  EXPECT_NE(held.first, firstSession);
  EXPECT_TRUE(held.first->isRunning());
}

// The basic build heals a frozen stream as the full build does: a new stream of the same
// configuration, the session left as it runs, one notice.
TEST_F(BasicBuildTest, AFrozenStreamIsRestartedWithItsConfiguration) {
  desktop->setDisplays({std::make_shared<sc::Display>(1, 320, 180, sys::Rect{0, 0, 320, 180})});
  desktop->setStreamsProduce(true);
  // The stream produces frames by itself and may still do so when the test body ends. The callback
  // therefore shares ownership of the counter and the probe instead of referring to locals.
  auto counted = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t>& frames = *counted;
  auto notices = std::make_shared<test::Probe<CaptureNotice>>();
  onStrand(actor, [counted, notices](CaptureActor& a) {
    // Set before the start, and short enough for the restart to happen within the test's waiting
    // time.
    a.extensions.watchdogSeconds = 0.2;
    a.setVideoCallback([counted](const media::SampleBufferRef&) { ++*counted; });
    a.noticeCallback = [notices](const CaptureNotice& n) { notices->callback()(n); };
  });
  ASSERT_EQ(resolve("display", "1"), nullptr);
  ASSERT_EQ(start(), nullptr);
  // Frames must be flowing before the freeze, otherwise the test would not show a working stream
  // that stalls.
  ASSERT_TRUE(test::eventually([&] { return frames.load() > 5; }));
  auto frozen = desktop->streams().at(0);
  auto session = onStrand(actor, [](CaptureActor& a) { return a.captureSession; });
  frozen->freeze();
  ASSERT_TRUE(test::eventually([&] { return desktop->streamsCreated() == 2; }));
  // Read once the second stream exists. The frozen one delivers nothing more, so over five further
  // frames must come from its replacement.
  const std::size_t before = frames.load();
  ASSERT_TRUE(test::eventually([&] { return frames.load() > before + 5; }));
  auto call = notices->wait();
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<0>(call->arguments).kind, CaptureNoticeKind::restarted);
  auto replacement = desktop->streams().back();
  EXPECT_EQ(replacement->configuration(), frozen->configuration());
  EXPECT_EQ(replacement->outputTypes(), frozen->outputTypes());
  EXPECT_EQ(onStrand(actor, [](CaptureActor& a) { return a.captureSession; }), session);
  EXPECT_TRUE(session->isRunning());
  // Lets a second notice that is already queued arrive, so the count proves there was exactly one.
  test::drainMainQueue();
  EXPECT_EQ(notices->count(), 1u);
}

// A stop also forgets the source. With the filter gone and no answer queued, the next start
// reaches the chooser and ends as cancelled.
TEST_F(BasicBuildTest, StopWritesTheSessionLinesAndTheNextStartAsksAgain) {
  ASSERT_EQ(resolve("display", "1"), nullptr);
  ASSERT_EQ(start(), nullptr);
  auto session = onStrand(actor, [](CaptureActor& a) { return a.captureSession; });
  log.clear();
  ASSERT_EQ(failureOf([a = actor] { return a->stopCapture(); }), nullptr);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"AVCaptureSession state before stop: true",
                                                  "Capture stopped"}));
  EXPECT_FALSE(session->isRunning());
  EXPECT_FALSE(source().filter);
  EXPECT_EQ(messageOf(start()), "No selection or cancelled") << "the chooser is asked again";
}

class BasicManagerTest : public test::DesktopTest {
 protected:
  std::shared_ptr<manager::ScreenCaptureManager> manager = manager::ScreenCaptureManager::create();
};

// The content lookup takes eight seconds and the completion must still report success, so no
// shorter time limit may apply.
TEST_F(BasicManagerTest, SettingASourceNeverTimesOut) {
  desktop->setLatency(sim::Call::shareableContent, std::chrono::seconds(8));
  test::Probe<rt::ErrorRef> completion;
  manager->setCaptureSource({{"type", "display"}, {"id", "1"}}, completion.callback());
  auto call = completion.wait();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(std::get<0>(call->arguments), nullptr);
  EXPECT_TRUE(call->onMainThread);
  // The keys are logged in sorted order, id before type, although the dictionary was given the
  // other way round. A success adds no further line.
  EXPECT_EQ(logLines(), std::vector<std::string>{
                            "setCaptureSource called with source: [\"id\": \"1\", \"type\": "
                            "\"display\"]"});
  // Gives a wrongly repeated completion the chance to run before the calls are counted.
  test::drainMainQueue();
  EXPECT_EQ(completion.count(), 1u);
}

// Covers two routes to the same completion: an error thrown by the engine and passed on, and a
// dictionary the manager turns down with an error of its own.
TEST_F(BasicManagerTest, FailuresAndBadDictionaries) {
  test::Probe<rt::ErrorRef> failed;
  manager->setCaptureSource({{"type", "screen"}, {"id", "1"}}, failed.callback());
  auto call = failed.wait();
  ASSERT_TRUE(call.has_value());
  rt::ErrorRef error = std::get<0>(call->arguments);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(RecordingError::is(error));
  EXPECT_EQ(error->localizedDescription(), "Unsupported source type");
  EXPECT_TRUE(logged("setCaptureSource error: " + error->description()));

  test::Probe<rt::ErrorRef> refused;
  // The id is the number 1, not the string "1". A value of the wrong type is treated like a
  // missing one.
  manager->setCaptureSource({{"type", "display"}, {"id", 1}}, refused.callback());
  call = refused.wait();
  ASSERT_TRUE(call.has_value());
  error = std::get<0>(call->arguments);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "CaptureManager");
  EXPECT_EQ(error->code(), -1);
  EXPECT_EQ(error->localizedDescription(), "Invalid source: missing type or id");
  EXPECT_TRUE(logged("❌ Invalid source dictionary - missing type or id"));
}

}  // namespace
}  // namespace scm::engine
