/*
 * Describes interleaved float32 audio and wraps each chunk of frames in a timed sample buffer. A
 * caller can build the format once and pass it with every chunk, since the buffer's byte size and
 * duration are worked out from that description.
 */
#include "CaptureModule/platform/pulse/Samples.h"

namespace scm::pulse {

namespace {
constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr std::int32_t kNanoseconds = 1000000000;
}  // namespace

media::FormatDescriptionRef floatFormat(std::uint32_t channels, std::uint32_t sampleRate) {
  media::AudioStreamBasicDescription asbd;
  asbd.mSampleRate = sampleRate;
  asbd.mFormatID = media::kAudioFormatLinearPCM;
  asbd.mFormatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
  // One frame holds a 4-byte float per channel, so stereo takes 8 bytes; a packet is a single
  // frame, so both sizes agree.
  asbd.mBytesPerPacket = 4 * channels;
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = 4 * channels;
  asbd.mChannelsPerFrame = channels;
  asbd.mBitsPerChannel = 32;
  return std::make_shared<media::FormatDescription>(asbd);
}

media::SampleBufferRef makeSample(const media::FormatDescriptionRef& format, const void* bytes,
                                  std::size_t frames,
                                  std::chrono::steady_clock::time_point captured) {
  const auto& asbd = *format->streamBasicDescription();
  const std::size_t size = frames * asbd.mBytesPerFrame;
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  auto data = std::make_shared<rt::Bytes>(first, first + size);  // one pass: no zeroing first
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(captured.time_since_epoch()).count();
  const auto rate = static_cast<std::int64_t>(asbd.mSampleRate);
  const auto frameCount = static_cast<std::int64_t>(frames);
  // Multiplying before dividing keeps the fraction: 480 frames at 48000 Hz give 480000000000 /
  // 48000 = 10000000 ns, while 480 / 48000 alone would be 0. The rate must not be zero.
  return media::SampleBuffer::makeAudio(
      format, frameCount, {std::move(data)}, media::makeTime(ns, kNanoseconds),
      media::makeTime(frameCount * kNanoseconds / rate, kNanoseconds));
}

}  // namespace scm::pulse
