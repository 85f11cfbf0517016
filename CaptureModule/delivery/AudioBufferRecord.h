#pragma once
// The audio buffer record: a description of one audio sample, with ten keys: "sampleRate"
// and "timestamp" (double; the time is the sample's own presentation time), "channels",
// "format", "bitsPerChannel", "bytesPerFrame", "framesPerPacket" (unsigned), "numSamples"
// (frames, int64), "hasData" and "dataSize" (whether the sample's first data buffer could be
// read and holds bytes, and its size). It carries no sample bytes.
//
// A pure function of the sample; any thread.

#include <optional>

#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::delivery {

// The record, or nothing when the sample has no audio stream description (a video sample).
// The data is read through a buffer list with room for one buffer: audio that needs more
// (one buffer per channel) reports no data, with every format field still filled.
std::optional<rt::Dictionary> getAudioData(const media::SampleBuffer& sample);

}  // namespace scm::delivery
