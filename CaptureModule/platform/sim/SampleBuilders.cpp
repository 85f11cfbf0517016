// The sample builders declared with SimStream: frames and audio of any shape for tests and
// benchmarks to push.

#include <vector>

#include "CaptureModule/platform/sim/AudioFormat.h"
#include "CaptureModule/platform/sim/SimStream.h"

namespace scm::sim {

// Makes a single-plane video sample with its own storage, or with none when nullBase is set; the
// size and row length are passed on either way. The sample carries a presentation time but no
// valid duration.
media::SampleBufferRef makeFrameSample(std::size_t width, std::size_t height,
                                       std::size_t bytesPerRow, media::Time pts,
                                       std::uint32_t pixelFormat, bool nullBase) {
  // Zero asks for rows of 4-byte pixels without padding; another value is used as given.
  if (bytesPerRow == 0) bytesPerRow = width * 4;
  std::shared_ptr<std::vector<std::uint8_t>> storage;
  if (!nullBase) {
    storage = std::make_shared<std::vector<std::uint8_t>>(bytesPerRow * height);
    // The pattern covers row padding too and shifts by 31 per row, so a misplaced row shows up:
    // row 2, byte 200 holds 262 & 0xFF = 6.
    for (std::size_t r = 0; r < height; ++r)
      for (std::size_t i = 0; i < bytesPerRow; ++i)
        (*storage)[r * bytesPerRow + i] = static_cast<std::uint8_t>((r * 31 + i) & 0xFF);
  }
  auto buffer = std::make_shared<media::PixelBuffer>(width, height, pixelFormat, bytesPerRow,
                                                     std::move(storage));
  return media::SampleBuffer::makeVideo(std::move(buffer), pts, media::kTimeInvalid);
}

// Lays out both 4:2:0 planes back to back without row padding. For 5 by 3 pixels, luma takes 15
// bytes, then chroma takes 2 rows of 6 from offset 15, 27 in total.
media::SampleBufferRef makePlanarFrameSample(std::size_t width, std::size_t height,
                                             media::Time pts) {
  media::Plane luma{width, height, width, 0};
  std::size_t chromaWidth = (width + 1) / 2;
  media::Plane chroma{chromaWidth, (height + 1) / 2, chromaWidth * 2, width * height};
  std::size_t size = chroma.offset + chroma.bytesPerRow * chroma.height;
  auto storage = std::make_shared<std::vector<std::uint8_t>>(size);
  for (std::size_t i = 0; i < size; ++i) (*storage)[i] = static_cast<std::uint8_t>(i & 0xFF);
  auto buffer = std::make_shared<media::PixelBuffer>(width, height, media::kPixelFormat420v,
                                                     std::vector<media::Plane>{luma, chroma},
                                                     std::move(storage));
  return media::SampleBuffer::makeVideo(std::move(buffer), pts, media::kTimeInvalid);
}

// Pairs a format description with tone data in the same layout: one buffer for all channels when
// interleaved, otherwise one per channel. The format ID changes only the description; the bytes
// are float samples regardless.
media::SampleBufferRef makeAudioSample(std::uint32_t channels, double sampleRate,
                                       std::int64_t frames, media::Time pts, bool interleaved,
                                       std::uint32_t formatID) {
  auto format = makeFloatAudioFormat(channels, sampleRate, interleaved, formatID);
  std::vector<rt::Data> buffers;
  if (interleaved) {
    buffers.push_back(makeToneBytes(frames, channels, sampleRate));
  } else {
    rt::Data mono = makeToneBytes(frames, 1, sampleRate);
    // Each channel gets its own copy, so no two buffers share memory. Zero channels leave the list
    // empty.
    for (std::uint32_t c = 0; c < channels; ++c)
      buffers.push_back(std::make_shared<rt::Bytes>(*mono));
  }
  // The duration is the frame count over the rate, so 480 frames at 48000 last 10 ms. A rate of
  // zero or less has no usable timescale and gives an invalid time.
  auto duration = sampleRate > 0 ? media::makeTime(frames, static_cast<std::int32_t>(sampleRate))
                                 : media::kTimeInvalid;
  return media::SampleBuffer::makeAudio(std::move(format), frames, std::move(buffers), pts,
                                        duration);
}

}  // namespace scm::sim
