/*
 * Formats the module's capture statistics as text for the terminal. The live line and the closing
 * summary share one drop total and one printf-style helper, and notices are appended to the
 * summary under their kind's name. Fields of the live line are separated by two spaces, which is
 * the gap the column fitter looks for when it shortens a line. No state is kept between calls.
 */
#include "programs/demo/HealthText.h"

#include <cstdio>

namespace scm::demo {
namespace {

using ull = unsigned long long;

// One sum for both views, so the total equals the four reasons the summary lists: 1 + 2 + 0 + 1
// shows as 4.
std::uint64_t droppedOf(const engine::CaptureStatistics& s) {
  return s.droppedNoFreeBuffer + s.droppedPace + s.droppedHostTooSlow + s.droppedNotStreaming;
}

// Arguments must match the pattern's conversions exactly, hence the casts to ull for %llu at the
// call sites. Text beyond 511 characters is cut off.
template <typename... Values>
std::string format(const char* pattern, Values... values) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

}  // namespace

std::string liveHealth(const engine::CaptureStatistics& s) {
  std::string line =
      format("dropped %llu  latency %.1f/%.1f ms  restarts %llu", static_cast<ull>(droppedOf(s)),
             s.latencyP50Ms, s.latencyP99Ms, static_cast<ull>(s.watchdogRestarts));
  // Rare events, shown once they happened so that the line stays short.
  if (s.windowsFollowed) line += format("  followed %llu", static_cast<ull>(s.windowsFollowed));
  if (s.audioReconnects) line += format("  reconnects %llu", static_cast<ull>(s.audioReconnects));
  return line;
}

// Returns string literals, so the pointer stays valid for the whole run. The final return covers a
// value outside the listed kinds.
const char* noticeKindName(engine::CaptureNoticeKind kind) {
  switch (kind) {
    case engine::CaptureNoticeKind::restarted:
      return "restarted";
    case engine::CaptureNoticeKind::followedWindow:
      return "followed a window";
    case engine::CaptureNoticeKind::reconnectedAudio:
      return "reconnected audio";
  }
  return "notice";
}

std::vector<std::string> healthSummary(const engine::CaptureStatistics& s,
                                       const std::vector<engine::CaptureNotice>& notices) {
  std::vector<std::string> lines;
  lines.push_back(format("Health (the module's own figures over its %.2f s capture, start to stop)",
                         s.seconds));
  lines.push_back(
      format("  frames               %llu produced by the source, %llu handed over, "
             "%llu delivered",
             static_cast<ull>(s.framesProduced), static_cast<ull>(s.framesHandedOver),
             static_cast<ull>(s.framesDelivered)));
  lines.push_back(
      format("  dropped              %llu: %llu no free buffer, %llu pace, %llu host "
             "too slow, %llu not streaming",
             static_cast<ull>(droppedOf(s)), static_cast<ull>(s.droppedNoFreeBuffer),
             static_cast<ull>(s.droppedPace), static_cast<ull>(s.droppedHostTooSlow),
             static_cast<ull>(s.droppedNotStreaming)));
  lines.push_back(
      format("  latency              p50 %.2f ms, p99 %.2f ms (capture -> callback, "
             "latest %llu frames)",
             s.latencyP50Ms, s.latencyP99Ms, static_cast<ull>(s.latencyFrames)));
  lines.push_back(
      format("  audio                %llu buffers, %llu gaps (%.1f ms), drift %+.1f "
             "ppm, audio - video %+.2f ms",
             static_cast<ull>(s.audioBuffers), static_cast<ull>(s.audioGaps), s.audioGapMs,
             s.audioDriftPpm, s.audioVideoOffsetMs));
  lines.push_back(
      format("  healing              %llu watchdog restarts, %llu audio reconnects, "
             "%llu windows followed",
             static_cast<ull>(s.watchdogRestarts), static_cast<ull>(s.audioReconnects),
             static_cast<ull>(s.windowsFollowed)));
  if (notices.empty()) lines.push_back("  notices              none");
  // Messages are joined as strings and not through format(), so their length is not limited by its
  // buffer. Only the first line carries the label; the others are indented to match.
  for (std::size_t i = 0; i < notices.size(); ++i)
    lines.push_back(std::string(i == 0 ? "  notices              " : "                       ") +
                    noticeKindName(notices[i].kind) + ": " + notices[i].message);
  return lines;
}

// The cut happens on meeting the first character beyond `columns`, so a line that fits exactly is
// returned whole. With 5 columns "ab  cd" stops at "d", finds the gap at 2 and becomes "ab".
std::string fitToColumns(const std::string& line, std::size_t columns) {
  if (columns == 0) return line;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // inside a code point
    if (shown == columns) {
      // Whole fields only: back to the last two-space gap, unless that leaves nothing.
      const std::size_t gap = line.rfind("  ", i);
      // A gap at position 0 would leave an empty string, so the line is then cut at `i`, which is
      // never inside a UTF-8 sequence because continuation bytes were skipped above.
      return line.substr(0, gap != std::string::npos && gap > 0 ? gap : i);
    }
    ++shown;
  }
  return line;
}

}  // namespace scm::demo
