// Placeholder until the chooser dialog and microphone access land.
#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"

namespace scm::engine {

tasks::Task<CaptureSource> CaptureActor::selectSource() {
  fail("No selection or cancelled");
  co_return CaptureSource{};
}

tasks::Task<void> CaptureActor::requestMicrophoneAccess() {
  fail("Not implemented");
  co_return;
}

}  // namespace scm::engine
