#pragma once
// HealthFigures: one capture's health as the engine sees it, kept on the path every sample
// already takes (no lock, no allocation per frame), and made into the host's
// CaptureStatistics on request.
//
// - Video: frames routed to the host, with their capture-to-callback latency (now minus the
//   frame's presentation time, both on the steady clock) over a ring of the latest frames.
// - Audio: each system-audio buffer's time against where the previous one ended (gaps), and
//   the samples counted against the time they span (the audio clock's drift against the
//   steady clock that stamps the video).
// - The streams' own counters (StreamHealth): a capture's figures add up every stream it had,
//   the ones it replaced (restarts, followed windows, quality updates) and the current one.
//
// Owned by the engine; strand only.

#include <array>
#include <chrono>
#include <cstdint>

#include "CaptureModule/engine/CaptureExtensions.h"
#include "CaptureModule/platform/capture/StreamHealth.h"
#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::engine {

class HealthFigures {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A new capture: every figure starts again from zero.
  void begin(TimePoint now);
  // The capture ended: the time stands still and the last stream's counts are kept.
  void end(TimePoint now, const sc::StreamHealth::Snapshot& lastStream);
  // A stream of this capture was replaced; its counts are kept.
  void retire(const sc::StreamHealth::Snapshot& stream);

  void noteFrameDelivered(const media::SampleBuffer& sample, TimePoint now);
  void noteFrameNotRouted() { ++droppedNotStreaming_; }
  void noteSystemAudio(const media::SampleBuffer& sample);
  void noteWatchdogRestart() { ++watchdogRestarts_; }
  void noteWindowFollowed() { ++windowsFollowed_; }

  // `current` is the running stream's counts (null when there is none).
  CaptureStatistics statistics(bool capturing, const sc::StreamHealth::Snapshot* current,
                               TimePoint now) const;

 private:
  static constexpr std::size_t kWindow = CaptureStatistics::kLatencyWindow;

  TimePoint began_{};
  TimePoint ended_{};
  bool running_ = false;
  sc::StreamHealth::Snapshot retired_;  // summed over replaced streams (busyFor unused)

  std::uint64_t delivered_ = 0, droppedNotStreaming_ = 0;
  std::array<std::int64_t, kWindow> latencyNs_{};  // a ring; the latest min(delivered, kWindow)
  std::uint64_t latencyCount_ = 0;

  std::uint64_t audioBuffers_ = 0, audioGaps_ = 0;
  double audioGapSeconds_ = 0;
  double firstAudioSeconds_ = 0, nextAudioSeconds_ = 0;  // where the latest buffer ends
  double audioSampleSeconds_ = 0;  // the samples' own length, all buffers but the latest
  double lastAudioSeconds_ = 0, lastVideoSeconds_ = 0;
  bool haveVideoTime_ = false;

  std::uint64_t watchdogRestarts_ = 0, windowsFollowed_ = 0;
};

}  // namespace scm::engine
