// The engine's health figures from samples with known times: audio gaps, the audio clock's
// drift, the audio-video offset, and latency percentiles.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "CaptureModule/engine/HealthFigures.h"
#include "CaptureModule/platform/sim/SimStream.h"

namespace scm::engine {
namespace {

using Clock = std::chrono::steady_clock;

media::Time timeAt(double seconds) {
  return media::makeTime(static_cast<std::int64_t>(std::llround(seconds * 1e9)), 1000000000);
}

TEST(HealthFiguresTest, AudioGapsDriftAndOffsetFromTheBuffersTimes) {
  struct Case {
    const char* name;
    double clockRate;  // seconds of time each second of samples spans (1: no drift)
    double gapAt;      // a break of gapLength after this many seconds (negative: none)
    double gapLength;
    std::uint64_t gaps;
    double driftPpm;
  };
  const Case cases[] = {
      {"steady", 1.0, -1, 0, 0, 0},
      {"a 50 ms break", 1.0, 1.0, 0.050, 1, 0},
      {"jitter below the floor is no break", 1.0, 1.0, 0.004, 0, -0.004 / 2.994 * 1e6},
      {"samples 100 ppm fast", 1.0 / (1 + 100e-6), -1, 0, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthFigures figures;
    figures.begin(Clock::now());
    const double buffer = 480.0 / 48000;  // 10 ms
    double t = 100;
    bool broke = false;
    for (int i = 0; i < 300; ++i) {  // 3 s of audio
      auto sample = sim::makeAudioSample(2, 48000, 480, timeAt(t));
      figures.noteSystemAudio(*sample);
      t += buffer * c.clockRate;
      if (!broke && c.gapAt >= 0 && i * buffer >= c.gapAt) {
        t += c.gapLength;
        broke = true;
      }
    }
    figures.noteFrameDelivered(*sim::makeFrameSample(4, 4, 0, timeAt(t - 0.020)), Clock::now());
    auto s = figures.statistics(true, nullptr, Clock::now());
    EXPECT_EQ(s.audioBuffers, 300u);
    EXPECT_EQ(s.audioGaps, c.gaps);
    EXPECT_NEAR(s.audioGapMs, c.gaps ? c.gapLength * 1e3 : 0, 0.01);
    // A break below the floor is counted as samples that came late: it shows as drift.
    EXPECT_NEAR(s.audioDriftPpm, c.driftPpm, std::abs(c.driftPpm) * 0.05 + 1);
    // The latest buffer began one buffer before t, the frame 20 ms before t.
    EXPECT_NEAR(s.audioVideoOffsetMs, (t - buffer * c.clockRate - (t - 0.020)) * 1e3, 0.01);
  }
}

TEST(HealthFiguresTest, LatencyPercentilesOverTheLatestFrames) {
  HealthFigures figures;
  const auto now = Clock::now();
  figures.begin(now);
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  // 1000 frames: the oldest 488 were 500 ms late, the latest 512 took 1..512 ms.
  for (int i = 0; i < 1000; ++i) {
    const double ms = i < 488 ? 500 : (i - 487);
    figures.noteFrameDelivered(*sim::makeFrameSample(4, 4, 0, timeAt(nowSeconds - ms / 1e3)), now);
  }
  auto s = figures.statistics(true, nullptr, now);
  EXPECT_EQ(s.framesDelivered, 1000u);
  EXPECT_EQ(s.latencyFrames, 512u);
  EXPECT_NEAR(s.latencyP50Ms, 256, 0.01);
  EXPECT_NEAR(s.latencyP99Ms, 507, 0.01);
}

}  // namespace
}  // namespace scm::engine
