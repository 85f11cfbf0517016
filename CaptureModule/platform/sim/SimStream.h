#pragma once
// A stream of the simulated desktop. Once started it produces screen frames at the configured
// size and pixel format, one per minimum frame interval (platform clock), from a pool of
// queueDepth pixel buffers; when every buffer is still held (by the module or the host) it
// skips the frame, as a real capture service does. With audio configured it produces linear
// PCM at the configured rate and channel count (interleaved float32, 1024 frames a buffer).
// Tests may also push any single sample of their choosing.
//
// Its health counters (Stream::health()): a frame is due every interval, so each frame made or
// skipped counts as a source change; a frozen stream (freeze()) counts them and makes none.
// Frames carry host-clock presentation times (nanosecond timescale) and no duration; two
// samples of a kind are never closer than their interval, and, at a very small time scale,
// never closer than 2 ms of real time, so a fast test is not flooded. The delegate is held
// strongly; the desktop holds the stream only weakly, so releasing it ends production.
// startCount/stopCount count the calls made.

#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureModule/platform/capture/Stream.h"

namespace scm::sim {

class SimStream : public sc::Stream {
 public:
  virtual sc::ContentFilterRef filter() const = 0;
  virtual sc::StreamConfigurationRef configuration() const = 0;
  // The output types added, in order.
  virtual std::vector<std::int64_t> outputTypes() const = 0;
  virtual bool isRunning() const = 0;
  virtual std::size_t startCount() const = 0;
  virtual std::size_t stopCount() const = 0;

  // Delivers one sample on the queue of the output registered for `type`; when no output has
  // that type, through the first output added (still reporting `type`). False without outputs.
  virtual bool push(media::SampleBufferRef sample, std::int64_t type) = 0;
  // Ends the stream as the service would on a failure: production stops and the delegate is
  // told through streamDidStopWithError.
  virtual void stopWithError(rt::ErrorRef error) = 0;
  // A fault that fails nothing: the stream goes on claiming to run, its source keeps having
  // frames due (health().sourceChanges grows), and it makes no sample any more, for good.
  virtual void freeze() = 0;

  // Production counters.
  virtual std::uint64_t framesProduced() const = 0;  // handed to the screen output
  virtual std::uint64_t framesSkipped() const = 0;   // skipped: no free pixel buffer
  virtual std::uint64_t audioBuffersProduced() const = 0;
};

// Sample builders for tests and benchmarks.
// A single-plane frame; bytesPerRow 0 means width × 4. Pixels hold a recognisable pattern:
// byte i of row r is (r * 31 + i) & 0xFF. `nullBase` gives a buffer without memory.
media::SampleBufferRef makeFrameSample(std::size_t width, std::size_t height,
                                       std::size_t bytesPerRow, media::Time pts,
                                       std::uint32_t pixelFormat = 0x42475241,
                                       bool nullBase = false);
// A bi-planar 4:2:0 frame ('420v').
media::SampleBufferRef makePlanarFrameSample(std::size_t width, std::size_t height,
                                             media::Time pts);
// Linear PCM float32 audio; `interleaved` false gives one buffer per channel.
media::SampleBufferRef makeAudioSample(std::uint32_t channels, double sampleRate,
                                       std::int64_t frames, media::Time pts,
                                       bool interleaved = true,
                                       std::uint32_t formatID = 0x6C70636D);

}  // namespace scm::sim
