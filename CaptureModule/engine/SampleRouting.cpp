// Placeholder until sample routing lands.
#include "CaptureModule/engine/CaptureActor.h"

namespace scm::engine {

void CaptureActor::handleStreamError(const rt::ErrorRef&) { isStreaming = false; }

tasks::Task<void> CaptureActor::streamDidOutputSampleBuffer(sc::StreamRef, media::SampleBufferRef,
                                                            std::int64_t) {
  co_return;
}

tasks::Task<void> CaptureActor::captureOutputDidOutput(sys::CaptureOutputRef,
                                                       media::SampleBufferRef,
                                                       sys::CaptureConnectionRef) {
  co_return;
}

tasks::Task<void> CaptureActor::streamDidStop(rt::ErrorRef error) {
  handleStreamError(error);
  co_return;
}

}  // namespace scm::engine
