#pragma once
// Sample buffers of the sound server's audio: interleaved linear-PCM float32 with the stream
// description that the module's audio record reads, stamped on the steady clock in
// nanoseconds.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::pulse {

media::FormatDescriptionRef floatFormat(std::uint32_t channels, std::uint32_t sampleRate);

// One buffer of `frames` frames copied from `bytes`, whose first frame was captured at
// `captured`.
media::SampleBufferRef makeSample(const media::FormatDescriptionRef& format, const void* bytes,
                                  std::size_t frames,
                                  std::chrono::steady_clock::time_point captured);

}  // namespace scm::pulse
