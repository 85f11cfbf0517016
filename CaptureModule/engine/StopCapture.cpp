// Stopping a capture, and the hold-back that keeps other lifecycle operations out of a stop.
//
// A stop gives the strand up twice (the stream's stop completion, then a one-second wait) and
// then resets the capture state wholesale. Anything another operation set in between (a source
// resolved, a stream started) would be wiped by that reset, or a started stream would be left
// running with nothing referring to it. So starts, stops, source resolutions and quality
// updates that reach the engine during a stop wait until the stop has ended.

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <cassert>
#include <chrono>
#include <memory>
#include <utility>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Clock.h"

namespace scm::engine {
namespace {

// Marks a stop in progress for as long as it lives; ending it (success, failure or
// cancellation alike) resumes every operation held back meanwhile, oldest first.
class StopInProgress {
 public:
  explicit StopInProgress(CaptureActor& actor) : actor_(actor) { actor_.stopInProgress = true; }
  ~StopInProgress() {
    actor_.stopInProgress = false;
    for (auto& resume : std::exchange(actor_.resumeAfterStop, {})) resume();
  }
  StopInProgress(const StopInProgress&) = delete;
  StopInProgress& operator=(const StopInProgress&) = delete;

 private:
  CaptureActor& actor_;
};

}  // namespace

tasks::Task<void> CaptureActor::waitForStopToFinish() {
  assert(onStrand());
  // A loop, because a held-back stop may run first and start another stop in progress.
  while (stopInProgress) {
    // A timer that never fires on its own: the stop's end cancels it, which resumes this task
    // through the strand. A cancellation of this task ends the wait too; the flag is then
    // still set and the next wait throws the cancellation.
    auto wakeUp =
        std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    resumeAfterStop.push_back([wakeUp] { wakeUp->cancel(); });
    asio::error_code ended;
    co_await wakeUp->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    assert(onStrand());
  }
}

tasks::Task<void> CaptureActor::stopCapture() {
  // Named, not a temporary of the co_await: GCC 12 destroys a closure temporary of an awaited
  // expression twice when the awaited task fails.
  auto body = [self = shared_from_this()]() -> tasks::Task<void> {
    CaptureActor& actor = *self;
    assert(actor.onStrand());
    co_await actor.waitForStopToFinish();

    if (!actor.stream) fail("Stream not initialized");
    StopInProgress holdBack(actor);

    actor.isStreaming = false;
    // Held locally: the stream must outlive its own stop even if the field changes.
    sc::StreamRef stopping = actor.stream;
    co_await sc::stopCapture(*stopping);
    assert(actor.onStrand());

    if (actor.captureSession) {
      rt::log(std::string("AVCaptureSession state before stop: ") +
              (actor.captureSession->isRunning() ? "true" : "false"));
      actor.captureSession->stopRunning();
      rt::log("Capture stopped");
    }

    co_await tasks::sleepFor(std::chrono::seconds(1));
    assert(actor.onStrand());

    if (actor.isCapturing) actor.captureEnded(actor.stream);
    actor.isCapturing = false;
    actor.stream = nullptr;
    actor.captureSession = nullptr;
    actor.firstSampleTime = media::kTimeZero;
    actor.lastVideoTime = media::kTimeZero;
    actor.lastAudioTime = media::kTimeZero;
    actor.contentFilter = nullptr;
  };
  co_return co_await tasks::enterWith(strand(), std::move(body));
}

}  // namespace scm::engine
