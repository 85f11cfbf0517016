// System audio of capture streams: the monitor of the default output, recorded for each
// capture on its own connection.

#include <algorithm>
#include <asio/post.hpp>
#include <mutex>

#include "CaptureModule/platform/pulse/PulseAudio.h"
#include "CaptureModule/platform/pulse/Recorder.h"
#include "CaptureModule/platform/pulse/Samples.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::pulse {

namespace {

// A configured count that libpulse cannot take becomes 0, which the recorder refuses with a
// clear error (instead of being truncated into a valid but different value).
std::uint32_t checked(std::int64_t value, std::int64_t most) {
  // The range is tested on the 64-bit value, before narrowing: a bare cast would turn 4294967298
  // into 2.
  return value >= 1 && value <= most ? static_cast<std::uint32_t>(value) : 0;
}

class Capture final : public sc::SystemAudioCapture {
 public:
  Capture(Options options, const sc::StreamConfiguration& configuration,
          std::function<void(media::SampleBufferRef)> onSample)
      : onSample_(std::move(onSample)) {
    recorder_.server = std::move(options.server);
    recorder_.timeout = options.timeout;
    recorder_.target = Target::outputMonitor;
    recorder_.sampleRate = checked(configuration.sampleRate, PA_RATE_MAX);
    recorder_.channels = checked(configuration.channelCount, PA_CHANNELS_MAX);
    recorder_.excludeProcess = configuration.excludesCurrentProcessAudio;
    recorder_.reconnect = true;
    recorder_.name = "System audio";
  }
  ~Capture() override { stop(); }

  void start(WithoutServer withoutServer, std::function<void(rt::ErrorRef)> completion) override {
    std::lock_guard lock(mutex_);
    if (recording_) {
      auto failed = Recorder::error(PA_ERR_BADSTATE, "System audio: the capture already started");
      asio::post(tasks::pool(), [completion, failed] { completion(failed); });
      return;
    }
    RecorderCallbacks callbacks;
    if (recorder_.channels != 0 && recorder_.sampleRate != 0) {
      callbacks.data = [format = floatFormat(recorder_.channels, recorder_.sampleRate),
                        onSample = onSample_](const void* bytes, std::size_t frames,
                                              RecorderCallbacks::Clock::time_point captured) {
        if (onSample) onSample(makeSample(format, bytes, frames, captured));
      };
    }
    callbacks.started = completion;
    callbacks.resumed = onReconnect_;
    RecorderOptions options = recorder_;
    options.waitForServer = withoutServer == WithoutServer::wait;
    try {
      recording_ = std::make_unique<Recorder>(std::move(options), std::move(callbacks));
    } catch (const std::exception& e) {
      auto failed = Recorder::error(PA_ERR_INTERNAL, std::string("System audio: ") + e.what());
      asio::post(tasks::pool(), [completion, failed] { completion(failed); });
      return;
    }
    recording_->start();
  }

  void setReconnectHandler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    onReconnect_ = std::move(handler);
  }

  // Also run by the destructor, so onSample must neither call this nor drop the last reference to
  // the capture: Recorder::stop() may not be called from its data callback.
  void stop() override {
    std::unique_ptr<Recorder> recording;
    {
      std::lock_guard lock(mutex_);
      // Taking the pointer out empties recording_, so a repeated stop() does nothing, and the wait
      // for the recorder happens without holding mutex_.
      recording = std::move(recording_);
    }
    if (recording) recording->stop();
  }

 private:
  const std::function<void(media::SampleBufferRef)> onSample_;
  RecorderOptions recorder_;
  std::mutex mutex_;
  std::function<void()> onReconnect_;  // under mutex_; taken by each start
  std::unique_ptr<Recorder> recording_;
};

class Source final : public sc::SystemAudioSource {
 public:
  explicit Source(Options options) : options_(std::move(options)) {}
  std::shared_ptr<sc::SystemAudioCapture> makeCapture(
      const sc::StreamConfiguration& configuration,
      std::function<void(media::SampleBufferRef)> onSample) override {
    return std::make_shared<Capture>(options_, configuration, std::move(onSample));
  }

 private:
  const Options options_;
};

}  // namespace

std::shared_ptr<sc::SystemAudioSource> makeSystemAudioSource(Options options) {
  return std::make_shared<Source>(std::move(options));
}

}  // namespace scm::pulse
