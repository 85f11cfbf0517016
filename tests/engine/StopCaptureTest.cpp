// Stopping a capture: outcomes, the one-second wait, the reset, and the operations that
// arrive while a stop is under way.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/sim/SimStream.h"
#include "tests/support/Fixture.h"
#include "tests/support/Outcome.h"

namespace scm::engine {
namespace {

using test::onStrand;
using test::runTask;

using test::failureOf;

// Starts the task on the pool and returns at once, so the test can act while the task is still
// under way. An exception from the task is kept in the future and surfaces when failureOf reads
// it.
std::future<void> inBackground(tasks::Task<void> task) {
  return asio::co_spawn(tasks::pool(), std::move(task), asio::use_future);
}

// A copy of the actor's fields taken in one visit to its strand, so that the checks do not mix
// values from different moments.
struct State {
  sc::StreamRef stream;
  bool capturing = false;
  bool streaming = false;
  sys::CaptureSessionRef session;
  // True only if the first sample time and both last times are zero; a single one left over makes
  // it false.
  bool timesZero = false;
  sc::ContentFilterRef filter;
};

// The tests here follow one path: startCapturing brings the actor into a running capture with
// non-zero sample times, a stop is run to its end or caught halfway, and state() shows what
// remains. Completed stops must clear the stream, filter, times and flags, while failed or
// cancelled ones must satisfy expectStreamKept.
class StopCaptureTest : public test::DesktopTest {
 protected:
  // Samples are pushed where a test needs them; the log holds the engine's own lines.
  StopCaptureTest() { desktop->setStreamsProduce(false); }
  sc::ContentFilterRef displayFilter(std::size_t index) {
    auto content = runTask(sc::fetchAllShareableContent(*desktop->services()->screenCapture));
    return sc::ContentFilter::displayExcludingApplications(content->displays.at(index), {}, {});
  }
  // A running capture with sample times as a delivered sample leaves them.
  void startCapturing() {
    auto filter = displayFilter(0);
    onStrand(actor, [filter](CaptureActor& a) { a.contentFilter = filter; });
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
    onStrand(actor, [](CaptureActor& a) {
      // Set by hand because the streams produce no samples here. The values are non-zero and
      // differ, so a reset that misses one of them shows up in `timesZero`.
      a.firstSampleTime = media::makeTime(5, 1);
      a.lastVideoTime = media::makeTime(6, 1);
      a.lastAudioTime = media::makeTime(7, 1);
    });
  }
  // A stop that failed or was cancelled keeps the stream as the one to stop, and its capture
  // goes on without samples.
  void expectStreamKept(const sc::StreamRef& stream) {
    State s = state();
    EXPECT_EQ(s.stream, stream);
    EXPECT_TRUE(s.capturing);
    // Capturing without streaming is the mark of a stop that did not complete: the stream is still
    // owned, so a later stop or start can deal with it.
    EXPECT_FALSE(s.streaming);
    EXPECT_FALSE(s.timesZero);
    EXPECT_NE(s.filter, nullptr);
  }
  State state() {
    return onStrand(actor, [](CaptureActor& a) {
      return State{a.stream,
                   a.isCapturing,
                   a.isStreaming,
                   a.captureSession,
                   a.firstSampleTime == media::kTimeZero && a.lastVideoTime == media::kTimeZero &&
                       a.lastAudioTime == media::kTimeZero,
                   a.contentFilter};
    });
  }
  std::size_t heldBack() {
    // The number of operations parked until the running stop ends. Tests poll it to know that an
    // arrival really is waiting.
    return onStrand(actor, [](CaptureActor& a) { return a.resumeAfterStop.size(); });
  }

  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
};

TEST_F(StopCaptureTest, WithoutStreamFailsAndChangesNothing) {
  // The second attempt shows that the first failure left nothing behind that would change the
  // answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    rt::ErrorRef error = failureOf(actor->stopCapture());
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(RecordingError::is(error));
    EXPECT_EQ(error->localizedDescription(), "Stream not initialized");
    EXPECT_FALSE(state().capturing);
  }
  EXPECT_TRUE(logLines().empty());
}

TEST_F(StopCaptureTest, CompletedStopResetsTheCapture) {
  startCapturing();
  // Kept here because the actor lets go of the stream during the stop, and the test still has to
  // see that it is no longer running.
  auto stream = desktop->streams().back();
  ASSERT_EQ(failureOf(actor->stopCapture()), nullptr);
  State s = state();
  EXPECT_EQ(s.stream, nullptr);
  EXPECT_FALSE(s.capturing);
  EXPECT_FALSE(s.streaming);
  EXPECT_TRUE(s.timesZero);
  EXPECT_EQ(s.filter, nullptr);
  EXPECT_FALSE(stream->isRunning());
  // The session line is written only when a microphone session is held, and this capture has none.
  EXPECT_TRUE(linesStartingWith("AVCaptureSession state before stop: ").empty());

  rt::ErrorRef again = failureOf(actor->stopCapture());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->localizedDescription(), "Stream not initialized");

  // The filter is gone: a video start needs a source again.
  rt::ErrorRef restart = failureOf(actor->startCapture());
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->localizedDescription(), "No content filter available");
}

TEST_F(StopCaptureTest, StopsAHeldMicrophoneSession) {
  startCapturing();
  auto session = desktop->services()->mediaCapture->makeCaptureSession();
  session->startRunning();
  // The session is put on the actor directly, already running, so the test depends only on how the
  // stop treats it.
  onStrand(actor, [session](CaptureActor& a) { a.captureSession = session; });
  ASSERT_EQ(failureOf(actor->stopCapture()), nullptr);
  EXPECT_FALSE(session->isRunning());
  EXPECT_EQ(state().session, nullptr);
  auto lines = logLines();
  // The value "true" shows that the session's state is read before the session is stopped.
  auto at = std::find(lines.begin(), lines.end(), "AVCaptureSession state before stop: true");
  ASSERT_NE(at, lines.end());
  // Guards the dereference below in case the session line is the last one in the log.
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "Capture stopped");
}

TEST_F(StopCaptureTest, RefusedStopKeepsTheStream) {
  startCapturing();
  auto stream = desktop->streams().back();
  auto refusal = rt::makeError("SCStreamErrorDomain", -3808, "simulated refusal");
  desktop->failNext(sim::Call::streamStop, refusal);
  // The platform's own error is expected back, not one wrapped in a RecordingError.
  EXPECT_EQ(failureOf(actor->stopCapture()), refusal);
  expectStreamKept(stream);
}

TEST_F(StopCaptureTest, CancelledWaitKeepsTheStream) {
  // At scale 1.0 the wait lasts its full second, which leaves time for the cancellation to arrive
  // within it.
  tasks::ScopedTimeScale slow(1.0);
  startCapturing();
  auto stream = desktop->streams().back();
  asio::cancellation_signal cancel;
  auto future = asio::co_spawn(tasks::pool(), actor->stopCapture(),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Once the stream has stopped the stop is in (or about to enter) its one-second wait.
  ASSERT_TRUE(test::eventually([&] { return !stream->isRunning(); }));
  std::promise<void> emitted;
  // A cancellation signal is not thread-safe, so it is emitted on the actor's strand, in turn with
  // the actor's own work.
  asio::post(actor->strand(), [&] {
    cancel.emit(asio::cancellation_type::all);
    emitted.set_value();
  });
  // The posted handler refers to `cancel` and `emitted` on this stack, so the test must not go on
  // before it has run.
  emitted.get_future().wait();
  rt::ErrorRef error = failureOf(future);
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(RecordingError::is(error));
  // The stream itself has stopped by now, but the actor must still hold it since the reset was not
  // reached.
  expectStreamKept(stream);
}

TEST_F(StopCaptureTest, TakesAtLeastOneSecondAtRealTime) {
  startCapturing();
  // Set after the capture has started, so only the stop runs at real time and is measured.
  tasks::ScopedTimeScale real(1.0);
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(failureOf(actor->stopCapture()), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}

TEST_F(StopCaptureTest, StreamTimeStartsAtZeroAgainAfterStopAndStart) {
  desktop->setStreamsProduce(false);
  // The callback shares ownership of the list and its mutex, so both stay valid for as long as the
  // actor keeps the callback. The mutex is needed because frames arrive on another thread than the
  // one that reads the list.
  auto times = std::make_shared<std::vector<double>>();
  auto mutex = std::make_shared<std::mutex>();
  onStrand(actor, [times, mutex](CaptureActor& a) {
    a.setDirectVideoCallback([times, mutex](const media::PixelBufferRef&, double t) {
      std::lock_guard lock(*mutex);
      times->push_back(t);
    });
  });
  auto seen = [&] {
    std::lock_guard lock(*mutex);
    return times->size();
  };
  auto push = [&](std::int64_t seconds) {
    // Looked up on each push, so the push after the restart goes to the new stream.
    auto stream = desktop->streams().back();
    ASSERT_TRUE(stream->push(sim::makeFrameSample(64, 32, 0, media::makeTime(seconds, 1)),
                             sc::kStreamOutputScreen));
  };

  auto filter = displayFilter(0);
  onStrand(actor, [filter](CaptureActor& a) { a.contentFilter = filter; });
  ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
  push(100);
  ASSERT_TRUE(test::eventually([&] { return seen() == 1; }));
  push(101);
  // The second frame has to arrive before the stop begins, or it could be lost to the stop.
  ASSERT_TRUE(test::eventually([&] { return seen() == 2; }));
  ASSERT_EQ(failureOf(actor->stopCapture()), nullptr);

  // The stop cleared the filter, and a video start fails without one.
  onStrand(actor, [filter](CaptureActor& a) { a.contentFilter = filter; });
  ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
  push(300);
  ASSERT_TRUE(test::eventually([&] { return seen() == 3; }));
  std::lock_guard lock(*mutex);
  // Times count from the first frame of each capture: 100 gives 0, 101 gives 1, and 300 after the
  // restart gives 0 again. A first sample time left at 100 would have given 200.
  EXPECT_EQ(*times, (std::vector<double>{0.0, 1.0, 0.0}));
}

// What reaches the engine during a stop waits for the stop's reset, so the reset cannot wipe
// it; the stop ends the same way whether it succeeds or fails.
TEST_F(StopCaptureTest, OperationsArrivingDuringAStopWaitForIt) {
  enum class Arrival { sourceThenStart, audioOnlyStart, stop, qualityUpdate };
  struct Case {
    const char* name;
    Arrival arrival;
    bool stopFails;
  };
  const std::vector<Case> cases = {
      {"source then start", Arrival::sourceThenStart, false},
      {"audio-only start", Arrival::audioOnlyStart, false},
      {"audio-only start after a failed stop", Arrival::audioOnlyStart, true},
      {"second stop", Arrival::stop, false},
      {"quality update", Arrival::qualityUpdate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop for each row makes the stream list start empty, so the counts of one and two
    // streams below hold.
    desktop = sim::SimulatedDesktop::create();
    desktop->populateDefaultWorld();
    desktop->setStreamsProduce(false);
    platform::install(desktop->services());
    actor = CaptureActor::create();
    startCapturing();
    auto first = desktop->streams().back();
    // Fetched before the gate is set, so that only the stop and the arrival are under way while it
    // is closed.
    auto secondDisplay = displayFilter(1);
    auto refusal = rt::makeError("SCStreamErrorDomain", -3808, "simulated refusal");
    if (c.stopFails) desktop->failNext(sim::Call::streamStop, refusal);
    // The gate must exist before the stop begins. It keeps the stop inside its platform call until
    // the arrival is in place.
    auto gate = desktop->hold(sim::Call::streamStop);
    auto stop = inBackground(actor->stopCapture());
    ASSERT_TRUE(gate->waitUntilHeld());

    std::future<void> arrival;
    switch (c.arrival) {
      case Arrival::sourceThenStart:
        // The actor and the id are parameters, not captures: a coroutine copies its parameters
        // into its frame, while captures would vanish with the temporary lambda.
        arrival =
            inBackground([](std::shared_ptr<CaptureActor> a, std::string id) -> tasks::Task<void> {
              co_await a->setCaptureSource("display", id);
              co_await a->startCapture();
            }(actor, std::to_string(secondDisplay->displayID())));
        break;
      case Arrival::audioOnlyStart:
        // setCaptureMode is a plain call on the actor's state, so the task has to enter the strand
        // before making it.
        arrival =
            inBackground(tasks::enterWith(actor->strand(), [a = actor]() -> tasks::Task<void> {
              a->setCaptureMode(CaptureMode::audioOnly);
              co_await a->startCapture();
            }));
        break;
      case Arrival::stop:
        arrival = inBackground(actor->stopCapture());
        break;
      case Arrival::qualityUpdate:
        arrival = inBackground(actor->updateCaptureQuality(800, 600, 24));
        break;
    }
    // Opening the gate before the arrival is parked could let the stop finish first, and the row
    // would then test an ordinary sequence. One entry is enough for "source then start", as its
    // start follows only after the source is set.
    ASSERT_TRUE(test::eventually([&] { return heldBack() == 1; }));
    gate->open();
    EXPECT_EQ(failureOf(stop), c.stopFails ? refusal : nullptr);
    rt::ErrorRef arrived = failureOf(arrival);

    State s = state();
    switch (c.arrival) {
      case Arrival::sourceThenStart:
      case Arrival::audioOnlyStart: {
        EXPECT_EQ(arrived, nullptr);
        auto streams = desktop->streams();
        // One stream from the first capture and one from the start that waited.
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(s.stream, streams[1]);
        EXPECT_TRUE(s.capturing);
        EXPECT_TRUE(s.streaming);
        EXPECT_TRUE(streams[1]->isRunning());
        // Holds after the failed stop as well, where the waiting start replaces the stream that
        // was kept and so stops it.
        EXPECT_FALSE(first->isRunning());
        auto expected = c.arrival == Arrival::audioOnlyStart ? displayFilter(0) : secondDisplay;
        ASSERT_NE(s.filter, nullptr);
        EXPECT_TRUE(s.filter->isEqual(*expected));
        break;
      }
      case Arrival::stop:
        ASSERT_NE(arrived, nullptr);
        EXPECT_EQ(arrived->localizedDescription(), "Stream not initialized");
        // The second stop finds the stream already gone after its wait, so it never reaches the
        // platform.
        EXPECT_EQ(first->stopCount(), 1u);
        break;
      case Arrival::qualityUpdate: {
        EXPECT_EQ(arrived, nullptr);
        EXPECT_EQ(desktop->streams().size(), 1u);
        EXPECT_FALSE(s.capturing);
        auto quality = onStrand(actor, [](CaptureActor& a) {
          return std::vector<std::int64_t>{a.requestedWidth, a.requestedHeight, a.requestedFPS};
        });
        // The new quality outlives the stop's reset because it is applied after it. No stream is
        // created for it, as the capture has ended by then.
        EXPECT_EQ(quality, (std::vector<std::int64_t>{800, 600, 24}));
        break;
      }
    }
    // Nothing may stay parked once the stop is over, whether it succeeded or failed.
    EXPECT_EQ(heldBack(), 0u);
  }
}

}  // namespace
}  // namespace scm::engine
