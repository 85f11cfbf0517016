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

TEST(HealthFiguresTest, AudioGapsDriftAndOffsetFromTheBuffersTimesAndArrivals) {
  struct Case {
    const char* name;
    double driftPpm;     // how much faster the samples run than the steady clock
    double gapLength;    // a break in the times (and arrivals) after 10 s; 0: none
    double jitterMs;     // arrivals late by up to this much, at random
    std::uint64_t gaps;
  };
  const Case cases[] = {
      {"steady", 0, 0, 0, 0},
      {"a 50 ms break", 0, 0.050, 0, 1},
      {"a 4 ms step is the times' own jitter", 0, 0.004, 0, 0},
      {"samples 100 ppm fast, arrivals jittering by 5 ms", 100, 0, 5, 0},
      {"samples 250 ppm slow, a break, jittering arrivals", -250, 0.2, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthFigures figures;
    const auto began = Clock::now();
    figures.begin(began);
    const double buffer = 480.0 / 48000;  // 10 ms of samples
    double t = 100;                       // the buffers' times
    double arrival = 0;                   // steady-clock seconds since the first
    std::uint32_t random = 12345;
    bool broke = false;
    for (int i = 0; i < 3000; ++i) {  // 30 s of audio
      random = random * 1664525u + 1013904223u;
      const double late = c.jitterMs / 1e3 * (random >> 8) / double(1u << 24);
      const auto at = began + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(arrival + late));
      figures.noteSystemAudio(*sim::makeAudioSample(2, 48000, 480, timeAt(t)), at);
      t += buffer;
      arrival += buffer / (1 + c.driftPpm * 1e-6);
      if (!broke && c.gapLength > 0 && i * buffer >= 10) {
        t += c.gapLength;
        // A real break delays what comes after it; a small step is only the times' jitter.
        if (c.gaps > 0) arrival += c.gapLength;
        broke = true;
      }
    }
    figures.noteFrameDelivered(*sim::makeFrameSample(4, 4, 0, timeAt(t - 0.020)), Clock::now());
    auto s = figures.statistics(true, nullptr, Clock::now());
    EXPECT_EQ(s.audioBuffers, 3000u);
    EXPECT_EQ(s.audioGaps, c.gaps);
    EXPECT_NEAR(s.audioGapMs, c.gaps ? c.gapLength * 1e3 : 0, 0.01);
    EXPECT_NEAR(s.audioDriftPpm, c.driftPpm, c.jitterMs > 0 ? 25 : 2);
    // The latest buffer began one buffer before t, the frame 20 ms before t.
    EXPECT_NEAR(s.audioVideoOffsetMs, (0.020 - buffer) * 1e3, 0.01);
  }
}

TEST(HealthFiguresTest, NoDriftIsToldOverAShortSpan) {
  HealthFigures figures;
  const auto began = Clock::now();
  figures.begin(began);
  for (int i = 0; i < 500; ++i)  // 5 s, arriving 1% late
    figures.noteSystemAudio(*sim::makeAudioSample(2, 48000, 480, timeAt(i * 0.01)),
                            began + std::chrono::microseconds(i * 10100));
  EXPECT_EQ(figures.statistics(true, nullptr, Clock::now()).audioDriftPpm, 0.0);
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
