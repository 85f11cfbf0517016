/*
 * Runs one simulated stream: two timers on the worker pool, one for screen frames and one for
 * audio, each make a sample, queue it for the matching outputs and then set their own next
 * deadline. Start and stop requests pass through the desktop's fault admission first and take
 * effect when that completes without an error. Outputs, deadlines, the running flag and the
 * generation number are shared under one mutex, and the begin, end, schedule and produce steps
 * expect the caller to hold it. Callbacks that wait on a timer or a gate hold the stream weakly,
 * while queued deliveries hold it strongly. Streams have to come from make(), because the weak
 * self reference they rely on is set there.
 */
#include "CaptureModule/platform/sim/SimStreamImpl.h"

#include <algorithm>

#include "CaptureModule/platform/sim/AudioFormat.h"
#include "CaptureModule/platform/sim/Scheduling.h"
#include "CaptureModule/platform/tasks/Clock.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::sim {

namespace {

constexpr std::int64_t kAudioFrames = 1024;

// Multiplies before dividing, so the fraction is cut only once: 1/60 s gives 16666666 ns. An
// invalid, zero or negative interval falls back to 60 frames a second.
std::chrono::nanoseconds frameIntervalOf(const sc::StreamConfiguration& configuration) {
  media::Time interval = configuration.minimumFrameInterval;
  if (interval.isValid() && interval.value > 0 && interval.timescale > 0)
    return std::chrono::nanoseconds(interval.value * 1000000000 / interval.timescale);
  return std::chrono::nanoseconds(1000000000 / 60);
}

// The result is never zero or negative, which the constructor needs because it divides by it: 1024
// frames at 48000 Hz give an audio interval of 21333333 ns.
std::int64_t sampleRateOf(const sc::StreamConfiguration& configuration) {
  return configuration.sampleRate > 0 ? configuration.sampleRate.get() : 48000;
}

std::uint32_t channelsOf(const sc::StreamConfiguration& configuration) {
  return static_cast<std::uint32_t>(std::max<std::int64_t>(configuration.channelCount, 1));
}

// Raises zero and negative values to 1 before the cast, since a negative one would otherwise turn
// into a huge unsigned size. With the cap in the constructor, a queue depth of 0 becomes 1 and one
// of 40 becomes 16.
std::size_t clampedSize(std::int64_t value) {
  return static_cast<std::size_t>(std::max<std::int64_t>(value, 1));
}

rt::ErrorRef outputError(std::string message) {
  return rt::makeError("SCStreamErrorDomain", -3802, std::move(message));
}

}  // namespace

std::shared_ptr<SimStreamImpl> SimStreamImpl::make(std::shared_ptr<DesktopState> desktop,
                                                   sc::ContentFilterRef filter,
                                                   sc::StreamConfigurationRef configuration,
                                                   std::shared_ptr<sc::StreamDelegate> delegate) {
  // The constructor dereferences the configuration while initialising members, so a null one has
  // to be replaced before it runs.
  if (!configuration) configuration = std::make_shared<sc::StreamConfiguration>();
  auto stream = std::make_shared<SimStreamImpl>(std::move(desktop), std::move(filter),
                                                std::move(configuration), std::move(delegate));
  // A constructor cannot know the shared_ptr that will own the object. With self_ left empty,
  // timer ticks, start and stop completions and deliveries would all find no stream and do
  // nothing.
  stream->self_ = stream;
  return stream;
}

// The parameters are moved from, so the intervals, the sample rate and the pool read
// configuration_ instead. Members initialise in declaration order, so configuration_ must stay
// declared ahead of them.
SimStreamImpl::SimStreamImpl(std::shared_ptr<DesktopState> desktop, sc::ContentFilterRef filter,
                             sc::StreamConfigurationRef configuration,
                             std::shared_ptr<sc::StreamDelegate> delegate)
    : desktop_(std::move(desktop)),
      filter_(std::move(filter)),
      configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      frameInterval_(frameIntervalOf(*configuration_)),
      audioInterval_(kAudioFrames * 1000000000LL / sampleRateOf(*configuration_)),
      sampleRate_(sampleRateOf(*configuration_)),
      pool_(clampedSize(configuration_->width), clampedSize(configuration_->height),
            configuration_->pixelFormat,
            std::min<std::size_t>(clampedSize(configuration_->queueDepth), 16)),
      screenTimer_(tasks::pool()),
      audioTimer_(tasks::pool()) {
  if (configuration_->capturesAudio) {
    std::uint32_t channels = channelsOf(*configuration_);
    // Format and tone bytes are built once and reused by every audio buffer, so an audio tick
    // generates no PCM.
    audioFormat_ = makeFloatAudioFormat(channels, static_cast<double>(sampleRate_), true);
    audioData_ = makeToneBytes(kAudioFrames, channels, static_cast<double>(sampleRate_));
  }
}

SimStreamImpl::~SimStreamImpl() {
  // Still running here means that no stop took effect before the last reference went away, and the
  // desktop is told which stream it was.
  if (running_)
    desktop_->noteReleasedWhileRunning("a stream of " +
                                       std::to_string(configuration_->width.get()) + "x" +
                                       std::to_string(configuration_->height.get()) +
                                       (configuration_->capturesAudio ? " with audio" : ""));
}

rt::ErrorRef SimStreamImpl::addStreamOutput(std::shared_ptr<sc::StreamOutput> output,
                                            std::int64_t type,
                                            std::shared_ptr<dispatch::Queue> queue) {
  Admission admission = type == sc::kStreamOutputScreen
                            ? desktop_->faults.admit({Call::addStreamOutput, Call::addScreenOutput})
                        : type == sc::kStreamOutputAudio
                            ? desktop_->faults.admit({Call::addStreamOutput, Call::addAudioOutput})
                            : desktop_->faults.admit({Call::addStreamOutput});
  // This may block at a gate or sleep, so it comes before the lock; otherwise ticks and other
  // calls would wait with it. An admission error also takes precedence over the checks for missing
  // arguments.
  if (auto error = passSync(std::move(admission))) return error;
  if (!output) return outputError("The stream output is missing.");
  if (!queue) return outputError("The sample handler queue is missing.");
  std::lock_guard lock(mutex_);
  // Duplicates are not filtered: an output added twice for one type gets each sample of that type
  // twice. Other type values are stored too, and push() can reach them.
  outputs_.push_back(Output{std::move(output), type, std::move(queue)});
  return nullptr;
}

void SimStreamImpl::startCapture(std::function<void(rt::ErrorRef)> completion) {
  ++starts_;
  completeAsync(desktop_->faults.admit({Call::streamStart}),
                [weak = self_, completion = std::move(completion)](rt::ErrorRef error) {
                  // The lock ends with this block, so the completion runs without it and may call
                  // back into the stream. If the stream is already gone, the completion still runs
                  // with the same error value.
                  if (!error) {
                    if (auto self = weak.lock()) {
                      std::lock_guard lock(self->mutex_);
                      self->beginProduction();
                    }
                  }
                  if (completion) completion(error);
                });
}

void SimStreamImpl::stopCapture(std::function<void(rt::ErrorRef)> completion) {
  ++stops_;
  // Production goes on until the stop takes effect, then ends before the completion runs.
  completeAsync(desktop_->faults.admit({Call::streamStop}),
                [weak = self_, completion = std::move(completion)](rt::ErrorRef error) {
                  // A refused stop leaves production running and only reports the error.
                  if (!error) {
                    if (auto self = weak.lock()) {
                      std::lock_guard lock(self->mutex_);
                      self->endProduction();
                    }
                  }
                  if (completion) completion(error);
                });
}

std::vector<std::int64_t> SimStreamImpl::outputTypes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> types;
  for (auto& o : outputs_) types.push_back(o.type);
  return types;
}

bool SimStreamImpl::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool SimStreamImpl::push(media::SampleBufferRef sample, std::int64_t type) {
  std::vector<Output> targets;
  {
    std::lock_guard lock(mutex_);
    // The targets are copied so that delivery happens outside the lock. Nothing here looks at
    // running_, so a sample can be pushed before a start or after a stop.
    targets = outputsOf(type);
    if (targets.empty() && !outputs_.empty()) targets.push_back(outputs_.front());
  }
  if (targets.empty()) return false;
  if (type == sc::kStreamOutputScreen) health().noteFrameHandedOver();
  deliver(targets, sample, type);
  return true;
}

void SimStreamImpl::freeze() {
  std::lock_guard lock(mutex_);
  frozen_ = true;
}

void SimStreamImpl::stopWithError(rt::ErrorRef error) {
  {
    std::lock_guard lock(mutex_);
    endProduction();
  }
  // The delegate is called from the worker pool, never inside this call, and without the mutex
  // held. The captured strong reference keeps the stream alive until the delegate returns.
  runAfter(std::chrono::nanoseconds::zero(), [self = self_.lock(), error = std::move(error)] {
    if (self && self->delegate_) self->delegate_->streamDidStopWithError(self, error);
  });
}

void SimStreamImpl::beginProduction() {
  // A second start while running changes nothing; going on would reset the deadlines and replace
  // the pending waits.
  if (running_) return;
  running_ = true;
  ++generation_;
  // The first deadline is now, so the first sample is due without waiting an interval, and audio
  // starts from the same instant to share its time origin.
  screenDeadline_ = std::chrono::steady_clock::now();
  schedule(Producer::screen);
  if (configuration_->capturesAudio) {
    audioDeadline_ = screenDeadline_;
    schedule(Producer::audio);
  }
}

void SimStreamImpl::endProduction() {
  running_ = false;
  // Cancelling cannot recall a handler that is already queued to run without an error. The new
  // number makes it stale: after a start (1), a stop (2) and another start (3), a late tick
  // carrying 1 returns at once instead of running a second chain beside the new one.
  ++generation_;
  screenTimer_.cancel();
  audioTimer_.cancel();
}

void SimStreamImpl::schedule(Producer producer) {
  auto& timer = producer == Producer::screen ? screenTimer_ : audioTimer_;
  timer.expires_at(producer == Producer::screen ? screenDeadline_ : audioDeadline_);
  timer.async_wait([weak = self_, producer, generation = generation_](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->tick(producer, generation);
  });
}

std::vector<SimStreamImpl::Output> SimStreamImpl::outputsOf(std::int64_t type) const {
  std::vector<Output> targets;
  for (auto& o : outputs_)
    if (o.type == type) targets.push_back(o);
  return targets;
}

void SimStreamImpl::tick(Producer producer, std::uint64_t generation) {
  // What a frame shows: the world as it is now, read before the stream's own lock is taken.
  scene::World world;
  if (producer == Producer::screen) {
    std::lock_guard lock(desktop_->mutex);
    world.displays = desktop_->displays;
    world.windows = desktop_->windows;
  }
  // The sample is made under the lock, so once a stop has ended production no sample is made
  // any more. Making one is cheap (a pooled buffer, the frame number rewritten, a queued
  // delivery; the picture is painted again only when the world changed).
  std::lock_guard lock(mutex_);
  if (!running_ || generation != generation_) return;
  // The due time, not the current time, becomes the presentation time, so a late timer does not
  // disturb the spacing of timestamps.
  const TimePoint at = producer == Producer::screen ? screenDeadline_ : audioDeadline_;
  std::vector<Output> targets =
      outputsOf(producer == Producer::screen ? sc::kStreamOutputScreen : sc::kStreamOutputAudio);
  // Without a matching output, or with production switched off, the tick makes and counts nothing
  // but still reschedules, so samples begin once that changes.
  if (!targets.empty() && desktop_->produce.load()) {
    // The simulated source always has a new frame due; a frozen stream hears of it and makes
    // nothing (a working one counts it once the frame is made: painting is no stall).
    if (frozen_) {
      if (producer == Producer::screen) health().noteSourceChange();
    } else if (producer == Producer::screen) {
      produceFrame(at, targets, world);
    } else {
      produceAudio(at, targets);
    }
  }
  // The next sample is scheduled only now, so samples of a kind are made one at a time and
  // handed over in order.
  auto interval = std::max<std::chrono::nanoseconds>(
      tasks::Clock::scaled(producer == Producer::screen ? frameInterval_ : audioInterval_),
      kRealIntervalFloor);
  // Keep the cadence; after falling behind, start afresh from now. Either way two samples are
  // never closer than one interval.
  TimePoint& deadline = producer == Producer::screen ? screenDeadline_ : audioDeadline_;
  // With a 16 ms interval, a tick due at 100 and run at 105 sets 116. One run at 130 sets 130,
  // dropping the missed ticks rather than making them in a burst.
  deadline = std::max(at + interval, std::chrono::steady_clock::now());
  schedule(producer);
}

void SimStreamImpl::produceFrame(TimePoint at, const std::vector<Output>& targets,
                                 const scene::World& world) {
  // The frame number is used up even when no buffer is free, so a skipped frame shows as a gap in
  // the numbers written into the pixels.
  auto buffer = pool_.acquire(frameNumber_.fetch_add(1), world, filter_.get());
  health().noteSourceChange();
  if (!buffer) {
    ++framesSkipped_;
    health().noteNoFreeBuffer();
    return;
  }
  auto sample =
      media::SampleBuffer::makeVideo(std::move(buffer), hostTime(at), media::kTimeInvalid);
  ++framesProduced_;
  health().noteFrameHandedOver();
  deliver(targets, sample, sc::kStreamOutputScreen);
}

void SimStreamImpl::produceAudio(TimePoint at, const std::vector<Output>& targets) {
  // The buffer's length is given as 1024 over the sample rate, which is exact, while the timer
  // interval is cut to whole nanoseconds.
  auto sample = media::SampleBuffer::makeAudio(
      audioFormat_, kAudioFrames, {audioData_}, hostTime(at),
      media::makeTime(kAudioFrames, static_cast<std::int32_t>(sampleRate_)));
  ++audioProduced_;
  deliver(targets, sample, sc::kStreamOutputAudio);
}

void SimStreamImpl::deliver(const std::vector<Output>& targets,
                            const media::SampleBufferRef& sample, std::int64_t type) {
  // Ticks call this with the mutex held and push() without it, so it must not lock. Each queued
  // call keeps its own references to stream, output and sample, so they outlive a release by the
  // caller.
  auto self = self_.lock();
  if (!self) return;
  for (auto& target : targets)
    target.queue->async([self, output = target.output, sample, type] {
      output->streamDidOutputSampleBuffer(self, sample, type);
    });
}

}  // namespace scm::sim
