#pragma once
// The video frame record: the self-describing form in which a captured frame reaches the
// host's record callback. Nine keys: "width", "height", "bytesPerRow", "dataSize" (int64),
// "timestamp" (double, the sample's own presentation time), "pixelFormat" (the 32-bit code,
// unsigned), "pixelFormatName", "hasData" and "pixelData" (the packed pixel copy, or the
// runtime's null when the buffer's memory was unavailable).
//
// The record is a fresh value owned by whoever receives it: its bytes are a copy that stays
// valid after the sample and its pixel buffer are gone. Builders are pure functions of the
// sample apart from the read-only lock they hold on the pixel buffer while copying; they may
// run on any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "CaptureModule/delivery/BytePool.h"
#include "CaptureModule/delivery/ImageBuffer.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::delivery {

// The record of the sample's frame, or nothing when the sample carries no pixel buffer.
// "pixelData" holds height rows of width × 4 bytes, each from the start of the buffer's
// row. The copy never reads past the buffer's memory: a row that holds fewer bytes than
// width × 4 (a shorter stride, a planar buffer, the end of the memory) contributes what it
// holds and is completed with zeros. A buffer whose width × 4 × height does not fit in
// size_t gets no pixel data. The bytes come from `pool` and return to it when the host drops
// them.
std::optional<rt::Dictionary> getVideoFrame(const media::SampleBuffer& sample,
                                            BytePool& pool = BytePool::shared());

// "BGRA", "YUV420v", "YUV420f", or "Unknown(<decimal code>)".
std::string getPixelFormatName(std::uint32_t code);

}  // namespace scm::delivery
