#pragma once
// The basic build's video frame record: four keys, "width" and "height" (int64) of the pixel
// buffer, "timestamp" (double: the presentation time of the sample the record is built from)
// and "pixelBuffer" (the frame's pixel buffer itself: no lock, no copy). A host that keeps the
// buffer beyond the call takes its own reference. Pure; any thread.

#include <optional>

#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::basic {

// Nothing when the sample carries no pixel buffer.
std::optional<rt::Dictionary> getVideoFrame(const media::SampleBuffer& sample);

}  // namespace scm::basic
