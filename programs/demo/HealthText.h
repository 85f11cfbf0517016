#pragma once
// How the demo host shows the module's health figures (CaptureStatistics): a compact part of
// its live progress line, and the summary's lines with every figure and every notice heard.
// Pure functions; any thread.

#include <cstddef>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureExtensions.h"

namespace scm::demo {

// "dropped 2  latency 8.1/15.2 ms  restarts 0": frames dropped, capture -> callback p50/p99,
// watchdog restarts (and windows followed, audio reconnects, once there were any).
std::string liveHealth(const engine::CaptureStatistics& s);

// The summary's health block: a heading, then lines "  label                text" as the
// demo's other summary lines are, ending with one line per notice ("none" when none came).
std::vector<std::string> healthSummary(const engine::CaptureStatistics& s,
                                       const std::vector<engine::CaptureNotice>& notices);

// The notice's kind as the summary names it ("restarted", "followed a window", ...).
const char* noticeKindName(engine::CaptureNoticeKind kind);

// `line` cut to at most `columns` characters as a terminal shows them (UTF-8 aware), at a
// gap of two spaces between its fields where there is one, so that a progress line rewritten
// in place never wraps; 0 columns: unchanged.
std::string fitToColumns(const std::string& line, std::size_t columns);

}  // namespace scm::demo
