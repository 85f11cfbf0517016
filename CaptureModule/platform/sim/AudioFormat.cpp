/*
 * Describes float32 PCM and generates a matching sine tone. The two functions share no state, so
 * the caller must pass both the same channel count and rate, and ask for one-channel tone data per
 * buffer when the format is non-interleaved.
 */
#include "CaptureModule/platform/sim/AudioFormat.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace scm::sim {

namespace {
constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;
}  // namespace

media::FormatDescriptionRef makeFloatAudioFormat(std::uint32_t channels, double sampleRate,
                                                 bool interleaved, std::uint32_t formatID) {
  media::AudioStreamBasicDescription asbd;
  asbd.mSampleRate = sampleRate;
  asbd.mFormatID = formatID;
  asbd.mFormatFlags =
      kFormatFlagIsFloat | kFormatFlagIsPacked | (interleaved ? 0u : kFormatFlagIsNonInterleaved);
  // A non-interleaved frame is counted within one channel's buffer: stereo takes 8 bytes per frame
  // interleaved, but 4 otherwise.
  std::uint32_t bytesPerFrame = interleaved ? 4 * channels : 4;
  asbd.mBytesPerPacket = bytesPerFrame;
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = bytesPerFrame;
  asbd.mChannelsPerFrame = channels;
  asbd.mBitsPerChannel = 32;
  return std::make_shared<media::FormatDescription>(asbd);
}

rt::Data makeToneBytes(std::int64_t frames, std::uint32_t channels, double sampleRate) {
  constexpr double kPi = 3.14159265358979323846;
  // A negative frame count gives empty data instead of wrapping to a huge size. 480 stereo frames
  // take 480 * 2 * 4 = 3840 bytes.
  std::size_t count = static_cast<std::size_t>(frames < 0 ? 0 : frames);
  auto bytes = std::make_shared<rt::Bytes>(count * channels * sizeof(float));
  for (std::size_t f = 0; f < count; ++f) {
    float value =
        static_cast<float>(0.1 * std::sin(2 * kPi * 440.0 * static_cast<double>(f) / sampleRate));
    for (std::uint32_t c = 0; c < channels; ++c)
      std::memcpy(bytes->data() + (f * channels + c) * sizeof(float), &value, sizeof value);
  }
  return bytes;
}

}  // namespace scm::sim
