/*
 * Forwards to the sample's own image accessor, passing null through unchanged.
 */
#include "CaptureModule/delivery/ImageBuffer.h"

namespace scm::delivery {

media::PixelBufferRef getImageBuffer(const media::SampleBuffer& sample) {
  return sample.imageBuffer();
}

}  // namespace scm::delivery
