// The microphone: the sound server's default input (never the monitor of an output), its
// capture sessions and audio data outputs.

#include <asio/post.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/pulse/PulseAudio.h"
#include "CaptureModule/platform/pulse/Query.h"
#include "CaptureModule/platform/pulse/Recorder.h"
#include "CaptureModule/platform/pulse/Samples.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::pulse {

namespace {

// Both values go into the recorder's options and into the sample format, so the description on
// each sample matches the bytes asked for.
constexpr std::uint32_t kMicrophoneRate = 48000;
constexpr std::uint32_t kMicrophoneChannels = 1;

class Microphone final : public sys::CaptureDevice {
 public:
  Microphone(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string uniqueID() const override { return name_; }  // the source's name: unique per server
  std::string description() const override { return "<AVCaptureDevice " + description_ + ">"; }

 private:
  const std::string name_, description_;
};

class DeviceInput final : public sys::CaptureInput {
 public:
  explicit DeviceInput(std::shared_ptr<const Microphone> device) : device_(std::move(device)) {}

 private:
  const std::shared_ptr<const Microphone> device_;
};

// Hands samples to its delegate on the delegate's queue. Thread-safe.
class AudioDataOutput final : public sys::AudioDataOutput {
 public:
  // Delegate and queue change together under the lock, so deliver() never pairs an old delegate
  // with a new queue. A null for either ends delivery, but samples already queued still go to the
  // delegate they were queued with.
  void setSampleBufferDelegate(std::shared_ptr<sys::AudioSampleBufferDelegate> delegate,
                               std::shared_ptr<dispatch::Queue> queue) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
  }

  void deliver(const media::SampleBufferRef& sample, const sys::CaptureConnectionRef& connection) {
    std::shared_ptr<sys::AudioSampleBufferDelegate> delegate;
    std::shared_ptr<dispatch::Queue> queue;
    {
      std::lock_guard lock(mutex_);
      delegate = delegate_;
      queue = queue_;
    }
    if (!delegate || !queue) return;
    // The queued block owns the output, which therefore lives until the block has run; this needs
    // the output to be held by a shared_ptr, as makeAudioDataOutput() does.
    auto self = std::static_pointer_cast<AudioDataOutput>(shared_from_this());
    queue->async([delegate = std::move(delegate), self = std::move(self), sample, connection] {
      delegate->captureOutputDidOutputSampleBuffer(self, sample, connection);
    });
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<sys::AudioSampleBufferDelegate> delegate_;
  std::shared_ptr<dispatch::Queue> queue_;
};

// Records from the default input while running; a lost server stops it (and says why).
// Thread-safe; startRunning and stopRunning block for at most the server time-out.
class CaptureSession final : public sys::CaptureSession {
 public:
  explicit CaptureSession(Options options)
      : options_(std::move(options)), connection_(std::make_shared<sys::CaptureConnection>()) {}
  ~CaptureSession() override { stopRunning(); }

  // A session has one input: once it is set, further ones are refused here and ignored by
  // addInput().
  bool canAddInput(const sys::CaptureInputRef& input) override {
    std::lock_guard lock(mutex_);
    return std::dynamic_pointer_cast<DeviceInput>(input) && !input_;
  }
  void addInput(sys::CaptureInputRef input) override {
    std::lock_guard lock(mutex_);
    if (!input_) input_ = std::dynamic_pointer_cast<DeviceInput>(input);
  }
  bool canAddOutput(const sys::CaptureOutputRef& output) override {
    return std::dynamic_pointer_cast<AudioDataOutput>(output) != nullptr;
  }
  void addOutput(sys::CaptureOutputRef output) override {
    std::lock_guard lock(mutex_);
    if (auto audio = std::dynamic_pointer_cast<AudioDataOutput>(output))
      outputs_.push_back(std::move(audio));
  }

  // Starts a recorder and waits for its answer without holding mutex_, so stopRunning() and
  // isRunning() stay usable meanwhile. The session counts as running only once recording_ is set
  // at the end; a failure before that is logged and leaves it stopped.
  void startRunning() override {
    std::lock_guard order(startMutex_);
    std::vector<std::shared_ptr<AudioDataOutput>> outputs;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (recording_ || !input_) return;  // running already, or nothing to record from
      // The recording delivers to this copy, so an output added later gets samples only after the
      // next start.
      outputs = outputs_;
      generation = ++generation_;
    }
    RecorderOptions options;
    options.server = options_.server;
    options.timeout = options_.timeout;
    options.target = Target::input;
    options.sampleRate = kMicrophoneRate;
    options.channels = kMicrophoneChannels;
    options.name = "Microphone";
    // Shared with the callback, so the promise still exists if an answer comes after the wait
    // below gave up.
    auto started = std::make_shared<std::promise<rt::ErrorRef>>();
    RecorderCallbacks callbacks;
    callbacks.data = [format = floatFormat(kMicrophoneChannels, kMicrophoneRate), outputs,
                      connection = connection_](const void* bytes, std::size_t frames,
                                                RecorderCallbacks::Clock::time_point captured) {
      auto sample = makeSample(format, bytes, frames, captured);
      for (auto& output : outputs) output->deliver(sample, connection);
    };
    callbacks.started = [started](rt::ErrorRef error) { started->set_value(std::move(error)); };
    // A strong reference would form a cycle, session to recorder to callback to session, and the
    // destructor that stops the recording would not run.
    auto weak =
        std::weak_ptr<CaptureSession>(std::static_pointer_cast<CaptureSession>(shared_from_this()));
    callbacks.ended = [weak, generation](rt::ErrorRef error) {
      if (auto self = weak.lock()) self->lost(generation, error);
    };
    std::unique_ptr<Recorder> recording;
    try {
      recording = std::make_unique<Recorder>(std::move(options), std::move(callbacks));
    } catch (const std::exception& e) {
      rt::log(std::string("⚠️ Microphone session could not start: ") + e.what());
      return;
    }
    auto answer = started->get_future();
    recording->start();
    // The recorder answers within its own time-out; the margin only guards against a stuck loop.
    rt::ErrorRef failure;
    if (answer.wait_for(options_.timeout * 2) != std::future_status::ready)
      failure = Recorder::error(PA_ERR_TIMEOUT, "Microphone: the sound server did not answer");
    else
      failure = answer.get();
    if (failure) {
      recording->stop();
      rt::log("⚠️ Microphone session could not start: " + failure->localizedDescription());
      return;
    }
    std::lock_guard lock(mutex_);
    // A stopRunning() during the wait has raised generation_, say from 1 to 2, so this start no
    // longer counts: the recorder stays in the local pointer and is destroyed after the lock is
    // released.
    if (generation == generation_) recording_ = std::move(recording);
  }

  // Raising the number even when nothing records cancels a start still waiting for the server. The
  // recorder is moved out and stopped without mutex_, so isRunning() already says false and does
  // not wait for it.
  void stopRunning() override {
    std::unique_ptr<Recorder> recording;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      recording = std::move(recording_);
    }
    if (recording) recording->stop();
  }

  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return recording_ != nullptr;
  }

 private:
  // Ends the recording the report belongs to. If recording 3 was stopped, generation_ is 4 or more
  // and its late report is dropped, so it cannot end a newer one. This runs inside the recorder's
  // own callback and destroys the recorder on return; error must not be null.
  void lost(std::uint64_t generation, const rt::ErrorRef& error) {
    std::unique_ptr<Recorder> recording;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_ || !recording_) return;
      recording = std::move(recording_);
    }
    recording->stop();
    rt::log("⚠️ Microphone session stopped: " + error->localizedDescription());
  }

  const Options options_;
  const sys::CaptureConnectionRef connection_;
  // Taken before mutex_ and held through the wait; after a successful start, a second one finds
  // recording_ set and returns. stopRunning() does not take it, so it can cut in.
  std::mutex startMutex_;  // one start at a time
  mutable std::mutex mutex_;
  std::shared_ptr<DeviceInput> input_;
  std::vector<std::shared_ptr<AudioDataOutput>> outputs_;
  std::unique_ptr<Recorder> recording_;  // set while running
  std::uint64_t generation_ = 0;
};

class MediaCapture final : public sys::MediaCapture {
 public:
  explicit MediaCapture(Options options) : options_(std::move(options)) {}

  // The media type plays no part: a probe without error means authorized, an error means
  // restricted.
  std::int64_t authorizationStatus(std::string_view) override {
    return probe(options_) ? sys::kAuthorizationRestricted : sys::kAuthorizationAuthorized;
  }

  void requestAccess(std::string_view, std::function<void(bool)> completion) override {
    // The probe runs on the pool so the caller does not wait, and completion is called there too.
    // The options are copied because this object may be gone by then.
    asio::post(tasks::pool(), [options = options_, completion = std::move(completion)] {
      if (completion) completion(probe(options) == nullptr);
    });
  }

  // Null means another media type, an error, or a default input that is not a microphone.
  sys::CaptureDeviceRef defaultDevice(std::string_view mediaType) override {
    if (mediaType != sys::kMediaTypeAudio) return nullptr;
    auto answer = askServer(options_);
    if (answer.error || !answer.inputIsMicrophone) return nullptr;
    return std::make_shared<Microphone>(answer.defaultInput, answer.inputDescription);
  }

  sys::CaptureInputRef makeDeviceInput(const sys::CaptureDeviceRef& device,
                                       rt::ErrorRef* error) override {
    // A null device or one of another class fails this cast and gets the error.
    if (auto microphone = std::dynamic_pointer_cast<const Microphone>(device))
      return std::make_shared<DeviceInput>(std::move(microphone));
    if (error) *error = Recorder::error(PA_ERR_NOENTITY, "Not a microphone of this sound server");
    return nullptr;
  }

  sys::CaptureSessionRef makeCaptureSession() override {
    return std::make_shared<CaptureSession>(options_);
  }
  sys::AudioDataOutputRef makeAudioDataOutput() override {
    return std::make_shared<AudioDataOutput>();
  }

 private:
  const Options options_;
};

}  // namespace

std::shared_ptr<sys::MediaCapture> makeMediaCapture(Options options) {
  return std::make_shared<MediaCapture>(std::move(options));
}

}  // namespace scm::pulse
