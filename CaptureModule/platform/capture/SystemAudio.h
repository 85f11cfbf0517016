#pragma once
// Where a real desktop's capture streams get their system audio from: the sound that the
// shared screen plays, as the desktop's sound server mixes it. A stream whose configuration
// captures audio makes one capture from the source when it starts and stops it when it stops;
// the source belongs to the platform (one per desktop) and outlives its captures.
//
// Samples are linear-PCM float buffers at the configured sample rate and channel count, with
// presentation times on the monotonic clock (std::chrono::steady_clock, nanosecond timescale),
// the same clock that the video frames of a real stream carry.

#include <functional>
#include <memory>

#include "CaptureModule/platform/capture/StreamConfiguration.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Error.h"

namespace scm::sc {

// One stream's system-audio capture. Thread-safe.
class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
  // How a start treats a desktop where no sound server answers (none runs, or it hangs).
  enum class WithoutServer {
    fail,  // the start fails with the reason: a capture of audio alone has nothing else
    wait,  // the start succeeds without audio: the capture says once in the log why there is
           // none, keeps trying as it does after losing a server, and delivers once one answers
  };
  // Starts delivery; the completion is called once, on a backend thread, with null or the
  // error that kept audio from starting (no sound server unless `withoutServer` is wait, no
  // output to monitor, an unsupported format). It never waits past a bounded time.
  virtual void start(WithoutServer withoutServer, std::function<void(rt::ErrorRef)> completion) = 0;
  // Ends delivery: once it returns, no sample callback runs or begins. Idempotent.
  virtual void stop() = 0;
  // Called on a backend thread, without blocking, each time the audio comes back after the
  // sound server was lost (not when a server first answers a start that went on without one).
  // Set before start(). A capture that never reconnects never calls it.
  virtual void setReconnectHandler(std::function<void()> handler) { (void)handler; }
};

class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;
  // A capture for a stream with this configuration (capturesAudio, sampleRate, channelCount,
  // excludesCurrentProcessAudio). `onSample` is called on a backend thread for every buffer
  // and must not block; it is dropped when the capture is released.
  virtual std::shared_ptr<SystemAudioCapture> makeCapture(
      const StreamConfiguration& configuration,
      std::function<void(media::SampleBufferRef)> onSample) = 0;
};

}  // namespace scm::sc
