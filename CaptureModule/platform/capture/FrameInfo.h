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
// Our own: which run of which stream the frame belongs to (a number no other run of the
// process has) and its place in that run, so that a consumer keeping an older frame of the
// same run knows which frames' changes lie between the two.
inline constexpr std::string_view kFrameInfoRun = "CaptureModuleFrameRun";
inline constexpr std::string_view kFrameInfoNumber = "CaptureModuleFrameNumber";

// A number for a new run of frames, unique in the process (never 0).
std::uint64_t newFrameRun();

// The attachments of a complete frame `number` of `run` with these changed rectangles; each
// rectangle is a dictionary of "X", "Y", "Width" and "Height" (numbers), as the platform
// writes a rectangle.
rt::Dictionary completeFrameInfo(const std::vector<sys::Rect>& dirtyRects, std::uint64_t run,
                                 std::uint64_t number);

// The changed rectangles a sample's attachments list; nothing when they list none.
std::optional<std::vector<sys::Rect>> dirtyRects(const media::SampleBuffer& sample);

// Where a frame stands in its run; nothing for a sample that does not say.
struct FramePlace {
  std::uint64_t run = 0, number = 0;
};
std::optional<FramePlace> framePlace(const media::SampleBuffer& sample);

}  // namespace scm::sc
