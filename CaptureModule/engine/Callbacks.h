#pragma once
// The engine's callback types. An empty std::function means "absent".

#include <functional>
#include <optional>

#include "CaptureModule/platform/media/PixelBuffer.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::engine {

// Raw sample buffers (video, audio); the buffer is lent for the call.
using SampleCallback = std::function<void(const media::SampleBufferRef&)>;
// The video frame record; the callee owns the record.
using RecordCallback = std::function<void(rt::Dictionary)>;
// A pixel buffer with its stream-relative time in seconds.
using DirectVideoCallback = std::function<void(const media::PixelBufferRef&, double)>;
// Completion of a system-picker request: (error or null, picker result or nothing).
using PickerCompletion = std::function<void(rt::ErrorRef, std::optional<rt::Dictionary>)>;

}  // namespace scm::engine
