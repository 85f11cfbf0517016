// Routing shared by both builds: capture-session microphone samples and the stream's stop
// with an error. (Stream samples are routed in StreamRouting.cpp, or by the basic build's own
// routing.) Every routing body runs on the strand and is synchronous, so the host's data
// callbacks run one at a time, on a pool thread, never during another engine operation.
// Routing drops every sample unless a capture is both capturing and streaming.
#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/platform/runtime/Format.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::engine {

namespace {

// Microphone samples of a capture session: they share the stream's time origin but never set
// it, so before the first stream sample their relative time is their own presentation time.
void routeSessionMicrophone(CaptureActor& actor, const media::SampleBufferRef& sample) {
  assert(actor.onStrand());
  if (!actor.routingSamples()) return;
  const media::Time rel = media::subtract(sample->presentationTimeStamp(), actor.firstSampleTime);
  actor.lastAudioTime = rel;
  rt::log(rt::LogLine().text("Microphone buffer for WebRTC, time: ").number(media::seconds(rel)));
  if (actor.audioBufferCallback) actor.audioBufferCallback(sample);
  if (actor.webrtcAudioCallback) actor.webrtcAudioCallback(sample);
}

}  // namespace

void CaptureActor::handleStreamError(const rt::ErrorRef& error) {
  assert(onStrand());
  rt::log("Stream stopped with error: " + (error ? error->localizedDescription() : std::string()));
  isStreaming = false;
}

void CaptureActor::deliverSessionSample(const sys::CaptureOutputRef&,
                                        const media::SampleBufferRef& sample,
                                        const sys::CaptureConnectionRef&) {
  routeSessionMicrophone(*this, sample);
}

tasks::Task<void> CaptureActor::streamDidStop(sc::StreamRef stopped, rt::ErrorRef error) {
  // Named before it is awaited: GCC 12 destroys a closure temporary inside a co_await
  // expression twice.
  auto body = [self = shared_from_this(), stopped = std::move(stopped),
               error = std::move(error)]() mutable -> tasks::Task<void> {
    CaptureActor& actor = *self;
    assert(actor.onStrand());
    const bool replaced = std::any_of(
        actor.replacedByHealing.begin(), actor.replacedByHealing.end(),
        [&](const std::weak_ptr<sc::Stream>& old) { return old.lock() == stopped; });
    const bool isTheCapture = stopped && stopped == actor.stream;
    if (replaced || (isTheCapture && actor.healing)) {
      // A stream the engine is replacing, or has replaced, is no longer what the host sees.
      rt::log("A replaced stream stopped: " +
              (error ? error->localizedDescription() : std::string()));
      co_return;
    }
    if (isTheCapture && actor.extensions.followWindow && actor.routingSamples() &&
        actor.streamRecipe.filter &&
        actor.streamRecipe.filter->kind() == sc::ContentFilter::Kind::window) {
      co_await actor.followWindow(std::move(stopped), std::move(error));
      co_return;
    }
    actor.handleStreamError(error);
  };
  if (onStrand()) {
    co_await body();
  } else {
    co_await tasks::enterWith(strand(), std::move(body));
  }
}

}  // namespace scm::engine
