// The live quality update: a stream's configuration is fixed once it runs, so a running
// capture is restarted over the same content with the new size and frame rate.
//
// Gives the strand up while the old stream stops and while the new one starts. The old stream
// is stopped directly, not through stopCapture: no one-second wait and no reset, so the flags
// keep saying "capturing" and samples the old stream still delivers are passed on. When the
// restart fails, whichever way, the engine is left idle, as the old stream no longer runs.

#include <cassert>
#include <exception>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::engine {

tasks::Task<void> CaptureActor::updateCaptureQuality(std::int64_t width, std::int64_t height,
                                                     std::int64_t fps) {
  // Named, not a temporary of the co_await: GCC 12 destroys a closure temporary of an awaited
  // expression twice when the awaited task fails.
  auto body = [self = shared_from_this(), width, height, fps]() -> tasks::Task<void> {
    CaptureActor& actor = *self;
    assert(actor.onStrand());
    co_await actor.waitForStopToFinish();

    if (!actor.isCapturing || !actor.stream) {
      actor.setCaptureQuality(width, height, fps);
      co_return;
    }

    rt::log("📐 Updating capture quality on the fly...");
    sc::ContentFilterRef filter = actor.contentFilter;
    sc::StreamRef running = actor.stream;
    co_await sc::stopCapture(*running);
    assert(actor.onStrand());

    actor.setCaptureQuality(width, height, fps);
    // The restart captures what the stopped stream captured, even if a source was
    // resolved while it stopped.
    actor.contentFilter = filter;
    std::exception_ptr failure;
    try {
      co_await actor.startCapture();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A restart that failed before it made a stream (no permission, no filter) leaves the
      // stopped stream held: the engine must not go on saying it captures. A stream some other
      // start made meanwhile is left as it is.
      if (actor.stream == running) {
        if (actor.isCapturing) actor.captureEnded(running);
        actor.stream = nullptr;
        actor.isCapturing = false;
        actor.isStreaming = false;
      }
      std::rethrow_exception(failure);
    }
    rt::log("📐 Quality updated successfully");
  };
  co_return co_await tasks::enterWith(strand(), std::move(body));
}

}  // namespace scm::engine
