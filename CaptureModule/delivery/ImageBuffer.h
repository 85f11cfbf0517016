#pragma once
// The pixel buffer of a sample, as both builds' video frame records start from it.

#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::delivery {

// The sample's pixel buffer, or null for a sample without an image.
media::PixelBufferRef getImageBuffer(const media::SampleBuffer& sample);

}  // namespace scm::delivery
