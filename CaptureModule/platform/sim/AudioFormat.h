#pragma once
// Linear PCM float32 audio as the simulated devices produce it: the format description and a
// quiet tone to fill buffers with.

#include <cstddef>
#include <cstdint>

#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::sim {

media::FormatDescriptionRef makeFloatAudioFormat(
    std::uint32_t channels, double sampleRate, bool interleaved,
    std::uint32_t formatID = media::kAudioFormatLinearPCM);

// `frames` frames of a 440 Hz tone in `channels` interleaved channels (one channel: mono).
rt::Data makeToneBytes(std::int64_t frames, std::uint32_t channels, double sampleRate);

}  // namespace scm::sim
