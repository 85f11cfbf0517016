#pragma once
// The frame information a capture stream attaches to each video sample (the sample's
// attachments): whether the frame is complete, and the rectangles of the frame that changed
// since the stream's previous frame, in the frame's own pixels, so that an encoder can spend
// its work where the picture changed. A frame whose predecessor is unknown or of another
// size lists one rectangle over the whole frame. Plain functions; any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/system/Geometry.h"

namespace scm::sc {

// The keys, as the platform's capture service names them.
inline constexpr std::string_view kStreamFrameInfoStatus = "SCStreamFrameInfoStatus";
inline constexpr std::string_view kStreamFrameInfoDirtyRects = "SCStreamFrameInfoDirtyRects";
// Status values (SCFrameStatus).
inline constexpr std::int64_t kFrameStatusComplete = 0;

// The attachments of a complete frame with these changed rectangles; each rectangle is a
// dictionary of "X", "Y", "Width" and "Height" (numbers), as the platform writes a rectangle.
rt::Dictionary completeFrameInfo(const std::vector<sys::Rect>& dirtyRects);

// The changed rectangles a sample's attachments list; nothing when they list none.
std::optional<std::vector<sys::Rect>> dirtyRects(const media::SampleBuffer& sample);

}  // namespace scm::sc
