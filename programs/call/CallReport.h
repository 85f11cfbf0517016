#pragma once
// The run's report: what the page measured (its own JSON, as it posted it) joined with the
// host's own figures into a summary — frames decoded, marks read and their order, paint →
// browser latency percentiles, audio concealment and peak, connect and join times, host CPU
// per frame, the capture module's health figures — and the summary's few lines for people.
// Pure functions; any thread.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureExtensions.h"

namespace scm::call {

struct HostFigures {
  std::string codec, feed, source;
  std::int32_t width = 0, height = 0, fps = 0;
  // Over the page's receiving window (its first frame → its report):
  double cpuSeconds = 0;               // the whole host process
  std::uint64_t framesIntoEncoder = 0;
  std::uint64_t framesEncoded = 0;
  std::uint64_t bytesEncoded = 0;
  double windowSeconds = 0;
  // Over the whole run:
  std::uint64_t framesPushed = 0, framesRepeated = 0, framesRefused = 0, audioBuffers = 0;
  // The module's figures once the capture stopped (healthJson); null with another feed.
  nlohmann::json health;
};

// The module's health figures and the notices heard, as the page shows them and the report
// keeps them: every CaptureStatistics field under its own name, "dropped" (their sum) and
// "notices" ([{kind, message}]).
nlohmann::json healthJson(const engine::CaptureStatistics& s,
                          const std::vector<engine::CaptureNotice>& notices);

// Latency figures are taken over frames painted at least this long after the page received
// the first frame it read: the first frames wait for the connection, and the encoder's rate control settles
// after its first key frames (VP8 showed a 150 ms spell about a second in, for either source).
inline constexpr double kSteadyAfterSeconds = 2.0;

nlohmann::json summarize(const nlohmann::json& page, const HostFigures& host);
std::string describeSummary(const nlohmann::json& summary);

}  // namespace scm::call
