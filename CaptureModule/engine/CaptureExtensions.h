#pragma once
// What the module offers its host beyond the manager's runtime class: a share that heals
// itself, health figures the host can show, and a window that survives its program's restart.
// These reach the host only through ScreenCaptureManager's C++ methods
// (setCaptureExtensions, captureStatistics, setCaptureNoticeCallback); the runtime class's
// selectors stay as they are. Plain values; copy them freely.
//
// - The stall watchdog: while a capture runs, the engine looks a few times a second whether
//   the host has had no frame for `watchdogSeconds` although the stream's source changed
//   since (or the stream's worker has been stuck on one frame that long). Then it restarts
//   the stream on the same source and configuration, up to `kWatchdogRestarts` times without
//   a frame in between, waiting longer before each try; the host hears of it once per stall.
//   Only when every try fails does the capture end as a failed stream does (the
//   "Stream stopped with error: …" line, samples stop). A still screen gives no frames and
//   no changes, so it never counts as a stall.
// - Following a window (off by default): when a captured window closes, the engine looks for
//   `followWindowSeconds` for a new window of the same application (the same bundle
//   identifier) with the same title or role; the best match (title and role, then title,
//   then role; among equals the first the service lists) is captured from then on, with
//   stream times that go on where they were. A window of another program never matches.
//   Without a match in time the capture ends with the stream's own error, as without
//   following.

#include <cstdint>
#include <functional>
#include <string>

namespace scm::engine {

inline constexpr int kWatchdogRestarts = 3;

struct CaptureExtensions {
  double watchdogSeconds = 2.0;  // 0 turns the watchdog off; else at least 0.1
  bool followWindow = false;
  double followWindowSeconds = 5.0;  // how long to look for the window's successor, > 0
};

// One capture's figures, from the start that began it (later starts, quality updates,
// restarts and followed windows carry on the same figures; a stop ends them). Counts are totals; times in milliseconds.
struct CaptureStatistics {
  bool capturing = false;
  double seconds = 0;  // since the capture started

  // Video: what the source offered, what reached the host, what was dropped and why.
  // Frames the sources offered: handed over or dropped by the streams (every stream of the
  // capture).
  std::uint64_t framesProduced = 0;
  std::uint64_t framesHandedOver = 0;  // handed by the stream to the module
  std::uint64_t framesDelivered = 0;   // reached the host's video callbacks
  std::uint64_t droppedNoFreeBuffer = 0;
  std::uint64_t droppedPace = 0;          // folded into a later frame by the frame-rate cap
  std::uint64_t droppedHostTooSlow = 0;   // no free buffer while frames waited for the host
  std::uint64_t droppedNotStreaming = 0;  // arrived while the capture did not route samples
  // From a frame's capture to the host's callback, over the latest kLatencyWindow frames.
  double latencyP50Ms = 0, latencyP99Ms = 0;
  std::uint64_t latencyFrames = 0;  // frames in that window

  // System audio.
  std::uint64_t audioBuffers = 0;
  std::uint64_t audioGaps = 0;     // breaks of more than a few milliseconds between buffers
  double audioGapMs = 0;           // the breaks' total length
  double audioDriftPpm = 0;        // the audio's sample clock against the video clock
  double audioVideoOffsetMs = 0;   // latest audio time minus latest video time

  // Healing.
  std::uint64_t audioReconnects = 0;
  std::uint64_t watchdogRestarts = 0;  // streams restarted by the watchdog
  std::uint64_t windowsFollowed = 0;

  static constexpr std::uint64_t kLatencyWindow = 512;
};

enum class CaptureNoticeKind { restarted, followedWindow, reconnectedAudio };

// What the host hears of the module's healing; the message is the log line said with it.
struct CaptureNotice {
  CaptureNoticeKind kind;
  std::string message;
};

// Called on the main queue, once for each notice.
using CaptureNoticeCallback = std::function<void(const CaptureNotice&)>;

}  // namespace scm::engine
