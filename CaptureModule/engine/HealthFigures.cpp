/*
 * Keeps one capture's running totals and turns them into a CaptureStatistics on request. Samples
 * update the totals as they pass, while the counters of a finished stream are folded into retired_
 * through retire. A query works on copies, so asking for figures changes none of them. begin must
 * come before the samples of a capture, and end folds in the last stream and freezes the clock.
 */
#include "CaptureModule/engine/HealthFigures.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace scm::engine {
namespace {

// A break between audio buffers shorter than this is the time stamps' own jitter.
constexpr double kAudioGapFloorSeconds = 0.010;
// Drift is not told before the audio spans this long: over less, the stamps' jitter is most
// of what a ratio would show.
constexpr double kDriftMinimumSeconds = 1.0;

std::int64_t nanosecondsOf(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Leaves busyFor out: it tells how long a stream's worker has been on one frame, which has no
// meaning as a sum.
void add(sc::StreamHealth::Snapshot& sum, const sc::StreamHealth::Snapshot& more) {
  sum.sourceChanges += more.sourceChanges;
  sum.framesHandedOver += more.framesHandedOver;
  sum.framesConsumed += more.framesConsumed;
  sum.droppedNoFreeBuffer += more.droppedNoFreeBuffer;
  sum.droppedHostTooSlow += more.droppedHostTooSlow;
  sum.droppedPace += more.droppedPace;
  sum.audioReconnects += more.audioReconnects;
}

// Needs at least one value, and reorders the vector it is given. The result is in milliseconds,
// from nanoseconds.
double percentile(std::vector<std::int64_t>& values, double fraction) {
  // The nearest rank: the smallest value at least `fraction` of the values do not exceed.
  const auto rank = static_cast<std::size_t>(
      std::ceil(fraction * static_cast<double>(values.size())));
  // Ten values at 0.99 give rank ceil(9.9) = 10, so index 9, the largest.
  const std::size_t index = std::clamp<std::size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return static_cast<double>(values[index]) / 1e6;
}

}  // namespace

// Replacing the whole object also forgets the last audio position, so a new capture's first buffer
// is not measured against the old one.
void HealthFigures::begin(TimePoint now) {
  *this = HealthFigures();
  began_ = now;
  running_ = true;
}

void HealthFigures::end(TimePoint now, const sc::StreamHealth::Snapshot& lastStream) {
  // A second end would otherwise add the last stream's counts twice.
  if (!running_) return;
  retire(lastStream);
  ended_ = now;
  running_ = false;
}

void HealthFigures::retire(const sc::StreamHealth::Snapshot& stream) { add(retired_, stream); }

void HealthFigures::noteFrameDelivered(const media::SampleBuffer& sample, TimePoint now) {
  ++delivered_;
  const media::Time pts = sample.presentationTimeStamp();
  const double seconds = media::seconds(pts);
  // The frame stays counted as delivered, but without a usable time it gives no latency.
  if (!std::isfinite(seconds)) return;
  lastVideoSeconds_ = seconds;
  haveVideoTime_ = true;
  // The count only grows; its remainder picks the slot, so a full ring overwrites its oldest
  // entry.
  latencyNs_[latencyCount_ % kWindow] =
      nanosecondsOf(now) - static_cast<std::int64_t>(std::llround(seconds * 1e9));
  ++latencyCount_;
}

void HealthFigures::noteSystemAudio(const media::SampleBuffer& sample) {
  const double start = media::seconds(sample.presentationTimeStamp());
  const media::FormatDescriptionRef& format = sample.formatDescription();
  const media::AudioStreamBasicDescription* description =
      format ? format->streamBasicDescription() : nullptr;
  if (!std::isfinite(start) || !description || !(description->mSampleRate > 0)) return;
  const double length = static_cast<double>(sample.numSamples()) / description->mSampleRate;
  if (audioBuffers_ == 0) {
    firstAudioSeconds_ = start;
  } else {
    const double gap = start - nextAudioSeconds_;
    const double previousLength = nextAudioSeconds_ - lastAudioSeconds_;
    // After a buffer at 1.00 s lasting 0.02 s, one at 1.05 s leaves a gap of 0.03 s, above the
    // 0.010 s limit. An overlap gives a negative gap and is not counted.
    if (gap > std::max(kAudioGapFloorSeconds, previousLength / 2)) {
      ++audioGaps_;
      audioGapSeconds_ += gap;
    }
    // Added one buffer late, so that the sum covers the same stretch as the start-to-start span
    // used for the drift.
    audioSampleSeconds_ += previousLength;
  }
  ++audioBuffers_;
  lastAudioSeconds_ = start;
  nextAudioSeconds_ = start + length;
}

CaptureStatistics HealthFigures::statistics(bool capturing,
                                            const sc::StreamHealth::Snapshot* current,
                                            TimePoint now) const {
  CaptureStatistics s;
  s.capturing = capturing;
  if (began_ != TimePoint{})
    s.seconds = std::chrono::duration<double>((running_ ? now : ended_) - began_).count();

  sc::StreamHealth::Snapshot streams = retired_;
  // Once ended, retired_ already holds the last stream.
  if (current && running_) add(streams, *current);
  s.framesProduced = streams.framesProduced();
  s.framesHandedOver = streams.framesHandedOver;
  s.framesDelivered = delivered_;
  s.droppedNoFreeBuffer = streams.droppedNoFreeBuffer;
  s.droppedPace = streams.droppedPace;
  s.droppedHostTooSlow = streams.droppedHostTooSlow;
  s.droppedNotStreaming = droppedNotStreaming_;
  s.audioReconnects = streams.audioReconnects;

  const std::size_t inWindow = static_cast<std::size_t>(std::min<std::uint64_t>(latencyCount_, kWindow));
  if (inWindow > 0) {
    // Before the ring wraps, only its first inWindow slots are filled.
    std::vector<std::int64_t> latest(latencyNs_.begin(),
                                     latencyNs_.begin() + static_cast<std::ptrdiff_t>(inWindow));
    s.latencyP50Ms = percentile(latest, 0.50);
    s.latencyP99Ms = percentile(latest, 0.99);
  }
  s.latencyFrames = inWindow;

  s.audioBuffers = audioBuffers_;
  s.audioGaps = audioGaps_;
  s.audioGapMs = audioGapSeconds_ * 1e3;
  const double span = lastAudioSeconds_ - firstAudioSeconds_ - audioGapSeconds_;
  // With 10.001 s of samples over a 10 s span, the drift is 100 ppm.
  if (audioBuffers_ > 1 && span >= kDriftMinimumSeconds)
    s.audioDriftPpm = (audioSampleSeconds_ - span) / span * 1e6;
  // Positive when the latest audio buffer starts after the latest frame.
  if (audioBuffers_ > 0 && haveVideoTime_)
    s.audioVideoOffsetMs = (lastAudioSeconds_ - lastVideoSeconds_) * 1e3;

  s.watchdogRestarts = watchdogRestarts_;
  s.windowsFollowed = windowsFollowed_;
  return s;
}

}  // namespace scm::engine
