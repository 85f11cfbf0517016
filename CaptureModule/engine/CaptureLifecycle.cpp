// Placeholder until starting, stopping and the live quality update land.
#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"

namespace scm::engine {

tasks::Task<void> CaptureActor::startCapture() {
  fail("Not implemented");
  co_return;
}

tasks::Task<void> CaptureActor::stopCapture() {
  fail("Stream not initialized");
  co_return;
}

tasks::Task<void> CaptureActor::updateCaptureQuality(std::int64_t, std::int64_t, std::int64_t) {
  fail("Not implemented");
  co_return;
}

tasks::Task<void> CaptureActor::waitForStopToFinish() { co_return; }

}  // namespace scm::engine
