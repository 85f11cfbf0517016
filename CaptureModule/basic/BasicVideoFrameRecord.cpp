/*
 * Describes one video frame as a dictionary that shares the pixel buffer, ending early when the
 * sample has no image.
 */
#include "CaptureModule/basic/BasicVideoFrameRecord.h"

#include "CaptureModule/delivery/ImageBuffer.h"

namespace scm::basic {

std::optional<rt::Dictionary> getVideoFrame(const media::SampleBuffer& sample) {
  media::PixelBufferRef pixelBuffer = delivery::getImageBuffer(sample);
  if (!pixelBuffer) return std::nullopt;
  // The basic routing passes in its re-stamped copy, so this timestamp is stream-relative.
  return rt::Dictionary{
      {"width", static_cast<std::int64_t>(pixelBuffer->width())},
      {"height", static_cast<std::int64_t>(pixelBuffer->height())},
      {"timestamp", media::seconds(sample.presentationTimeStamp())},
      {"pixelBuffer", rt::Value(pixelBuffer)},
  };
}

}  // namespace scm::basic
