/*
 * Produces a steady stream of audio from a timer that re-arms itself. Starting sets a deadline and
 * arms the timer; each tick wraps the same tone bytes in a sample stamped with that deadline,
 * offers it to the audio outputs, then sets the next deadline. A generation number, changed by
 * every effective start and every stop, ties a tick to the run that armed it. Session and outputs
 * have separate mutexes, and samples are handed over with neither held.
 */
#include "CaptureModule/platform/sim/SimCaptureSession.h"

#include <algorithm>

#include "CaptureModule/platform/sim/AudioFormat.h"
#include "CaptureModule/platform/sim/Scheduling.h"
#include "CaptureModule/platform/tasks/Clock.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::sim {

namespace {
constexpr std::int64_t kFrames = 1024;
constexpr double kSampleRate = 48000;
// Integer division: 1024 frames at 48 kHz last 21,333,333 ns, about 21.3 ms.
constexpr std::chrono::nanoseconds kInterval(kFrames * 1000000000LL / 48000);
}  // namespace

void SimAudioDataOutput::setSampleBufferDelegate(
    std::shared_ptr<sys::AudioSampleBufferDelegate> delegate,
    std::shared_ptr<dispatch::Queue> queue) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

bool SimAudioDataOutput::hasDelegate() const {
  std::lock_guard lock(mutex_);
  return delegate_ && queue_;
}

bool SimAudioDataOutput::deliver(const media::SampleBufferRef& sample,
                                 const sys::CaptureConnectionRef& connection) {
  std::shared_ptr<sys::AudioSampleBufferDelegate> delegate;
  std::shared_ptr<dispatch::Queue> queue;
  {
    // Both are copied under the lock, so a delegate and queue set together are used together. A
    // block already queued keeps its delegate alive and still calls it after a replacement.
    std::lock_guard lock(mutex_);
    delegate = delegate_;
    queue = queue_;
  }
  if (!delegate || !queue) return false;
  auto self = std::static_pointer_cast<SimAudioDataOutput>(shared_from_this());
  queue->async([delegate, self, sample, connection] {
    delegate->captureOutputDidOutputSampleBuffer(self, sample, connection);
  });
  return true;
}

std::shared_ptr<SimCaptureSession> SimCaptureSession::make(std::shared_ptr<DesktopState> desktop) {
  auto session = std::make_shared<SimCaptureSession>(std::move(desktop));
  // The timer reaches the session only through this weak pointer; a session built without it would
  // never tick.
  session->self_ = session;
  return session;
}

SimCaptureSession::SimCaptureSession(std::shared_ptr<DesktopState> desktop)
    : desktop_(std::move(desktop)),
      connection_(std::make_shared<sys::CaptureConnection>()),
      format_(makeFloatAudioFormat(1, kSampleRate, true)),
      bytes_(makeToneBytes(kFrames, 1, kSampleRate)),
      timer_(tasks::pool()) {}

SimCaptureSession::~SimCaptureSession() {
  // Read without the lock: a running tick holds a strong reference, so none can overlap the
  // destructor.
  if (running_) desktop_->noteReleasedWhileRunning("a microphone session");
}

bool SimCaptureSession::canAddInput(const sys::CaptureInputRef& input) {
  // The admission is taken before the null check, so a null input also passes the gates and
  // latency. This may block, hence mutex_ is not held.
  if (passSync(desktop_->faults.admit({Call::sessionAddInput}))) return false;
  return input != nullptr;
}

void SimCaptureSession::addInput(sys::CaptureInputRef input) {
  if (!input) return;
  std::lock_guard lock(mutex_);
  inputs_.push_back(std::move(input));
}

bool SimCaptureSession::canAddOutput(const sys::CaptureOutputRef& output) {
  if (passSync(desktop_->faults.admit({Call::sessionAddOutput}))) return false;
  return output != nullptr;
}

void SimCaptureSession::addOutput(sys::CaptureOutputRef output) {
  if (!output) return;
  std::lock_guard lock(mutex_);
  outputs_.push_back(std::move(output));
}

void SimCaptureSession::startRunning() {
  std::lock_guard lock(mutex_);
  // A second start must not arm a second chain of ticks.
  if (running_) return;
  running_ = true;
  ++generation_;
  // The first deadline is now, so the first buffer does not wait an interval.
  deadline_ = std::chrono::steady_clock::now();
  schedule();
}

void SimCaptureSession::stopRunning() {
  std::lock_guard lock(mutex_);
  running_ = false;
  // Cancelling cannot recall a handler already queued as expired. After start (1), stop (2) and
  // start (3), such a tick still carries 1 and returns.
  ++generation_;
  timer_.cancel();
}

bool SimCaptureSession::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::vector<std::shared_ptr<SimAudioDataOutput>> SimCaptureSession::audioOutputs() const {
  std::vector<std::shared_ptr<SimAudioDataOutput>> audio;
  for (auto& o : outputs_)
    if (auto a = std::dynamic_pointer_cast<SimAudioDataOutput>(o)) audio.push_back(std::move(a));
  return audio;
}

bool SimCaptureSession::deliver(const media::SampleBufferRef& sample) {
  std::vector<std::shared_ptr<SimAudioDataOutput>> targets;
  {
    std::lock_guard lock(mutex_);
    // Unlike a tick, this needs no input, ignores the produce switch and leaves the produced count
    // alone.
    if (!running_) return false;
    targets = audioOutputs();
  }
  bool delivered = false;
  // The call stands left of the || so that later outputs are reached even after one has accepted.
  for (auto& t : targets) delivered = t->deliver(sample, connection_) || delivered;
  return delivered;
}

void SimCaptureSession::schedule() {
  timer_.expires_at(deadline_);
  timer_.async_wait([weak = self_, generation = generation_](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->tick(generation);
  });
}

void SimCaptureSession::tick(std::uint64_t generation) {
  std::chrono::steady_clock::time_point at;
  std::vector<std::shared_ptr<SimAudioDataOutput>> targets;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || generation != generation_) return;
    at = deadline_;
    // Without an input the targets stay empty but the timer keeps going, so an input added later
    // takes effect at the next tick.
    if (!inputs_.empty()) targets = audioOutputs();
  }
  if (!targets.empty() && desktop_->produce.load()) {
    auto sample = media::SampleBuffer::makeAudio(format_, kFrames, {bytes_}, hostTime(at),
                                                 media::makeTime(kFrames, 48000));
    bool delivered = false;
    for (auto& t : targets) delivered = t->deliver(sample, connection_) || delivered;
    // Counts a buffer once, however many outputs took it.
    if (delivered) ++produced_;
  }
  // Scheduled after the buffer went out, so buffers leave one at a time and in order.
  std::lock_guard lock(mutex_);
  // The lock was released during delivery, so a stop or restart may have come in between; arming
  // again would then revive the old run.
  if (!running_ || generation != generation_) return;
  auto interval =
      std::max<std::chrono::nanoseconds>(tasks::Clock::scaled(kInterval), kRealIntervalFloor);
  // Counting from the old deadline avoids drift. A late tick skips ahead instead of catching up in
  // a burst: with a deadline at 100 ms, an interval of 21 ms and now at 150 ms, the next is 150,
  // not 121.
  deadline_ = std::max(at + interval, std::chrono::steady_clock::now());
  schedule();
}

}  // namespace scm::sim
