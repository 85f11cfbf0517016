// The run's summary from what the page posted: latency over the steady frames only, marks out
// of order and repeated counted, concealment as a share, connect and join times.

#include <gtest/gtest.h>

#include "programs/call/CallReport.h"

namespace scm::call::test {
namespace {

using nlohmann::json;

// Builds what the page posts around the given frame marks. Event and stats times are in
// microseconds, and the tests below derive their expected numbers from them, so changing one here
// changes those results.
json pageWith(json frames) {
  return {{"events",
           {{"page-loaded", 1'000'000}, {"pc-connected", 1'300'000}, {"first-frame", 1'350'000}}},
          {"frames", std::move(frames)},
          {"unreadable", 2},
          {"stats", json::array({{{"at", 1'400'000}, {"framesDecoded", 10}, {"framesPerSecond", 29}},
                                 {{"at", 5'350'000},
                                  {"framesDecoded", 120},
                                  {"framesPerSecond", 30},
                                  {"packetsLost", 0},
                                  {"frameWidth", 1280},
                                  {"frameHeight", 720}}})},
          {"audio", {{"packetsReceived", 200}, {"totalSamplesReceived", 192000}, {"concealedSamples", 960}}},
          {"audioProbe", {{"peakHz", 439.45}, {"binHz", 5.86}}}};
}

// Shows that the paint-to-receive figures leave out frames painted in the first two seconds, while
// the mark counts still include them.
TEST(CallReportTest, LatencyCountsOnlyFramesPaintedOnceTheCallSettled) {
  // [frame, paint, received, presented] in microseconds: the still frame 0 twice, then frames
  // whose latency is 10 ms + 1 ms per frame; frames 1..19 were painted within two seconds of
  // the first frame's arrival.
  json frames = json::array({{0, 0, 0, 10'000}, {0, 0, 400'000, 410'000}});
  // Frame n is painted at n times 100 ms, so frame 20, at exactly 2,000,000, is the first one
  // counted. Frame 30 is painted at 3,000,000 and received at 3,040,000, a latency of 40 ms.
  for (int n = 1; n <= 40; ++n) {
    const int paint = n * 100'000;
    frames.push_back({n, paint, paint + 10'000 + n * 1'000, paint + 20'000});
  }
  json s = summarize(pageWith(frames), HostFigures{});
  const json& latency = s["latencyMs"]["paintToReceive"];
  EXPECT_EQ(latency["count"], 21);  // frames 20..40
  // Of the 21 latencies, 30 ms to 50 ms in steps of one, the middle is frame 30's.
  EXPECT_DOUBLE_EQ(latency["p50"].get<double>(), 10 + 30);
  EXPECT_DOUBLE_EQ(latency["max"].get<double>(), 10 + 40);
  // The second mark of still frame 0 is the one repeat; it also counts as read, giving 2 + 40 =
  // 42.
  EXPECT_EQ(s["marks"]["repeats"], 1);
  EXPECT_EQ(s["marks"]["backwards"], 0);
  EXPECT_EQ(s["marks"]["read"], 42);
  EXPECT_EQ(s["marks"]["unreadable"], 2);
}

// A lower number than the one before is backwards and an equal one is a repeat. Here 6 after 7 and
// 8 after 8 give one of each, and the gap from 5 to 7 counts as neither.
TEST(CallReportTest, CountsFramesThatGoBackwards) {
  json frames = json::array({{5, 0, 1, 1}, {7, 0, 1, 1}, {6, 0, 1, 1}, {8, 0, 1, 1}, {8, 0, 1, 1}});
  json s = summarize(pageWith(frames), HostFigures{});
  EXPECT_EQ(s["marks"]["backwards"], 1);
  EXPECT_EQ(s["marks"]["repeats"], 1);
  EXPECT_EQ(s["marks"]["first"], 5);
  EXPECT_EQ(s["marks"]["last"], 8);
}

// Checks the derived figures against inputs chosen to give round results, with no frame marks at
// all.
TEST(CallReportTest, SummarisesVideoAudioAndTimes) {
  HostFigures host;
  host.cpuSeconds = 1.2;
  host.framesIntoEncoder = 120;
  host.framesEncoded = 120;
  host.bytesEncoded = 2'000'000;
  host.windowSeconds = 4;
  json s = summarize(pageWith(json::array()), host);
  EXPECT_TRUE(s["connected"].get<bool>());
  // From page-loaded to first-frame: 1,350,000 - 1,000,000 microseconds. The join time below
  // starts at pc-connected instead, which leaves 50 ms.
  EXPECT_DOUBLE_EQ(s["connectMs"].get<double>(), 350);
  EXPECT_DOUBLE_EQ(s["joinMs"].get<double>(), 50);
  // The decoder's counters are running totals, so the last stats entry gives 120; the receiving
  // time runs from first-frame to that entry, 5,350,000 - 1,350,000.
  EXPECT_DOUBLE_EQ(s["video"]["framesDecoded"].get<double>(), 120);
  EXPECT_DOUBLE_EQ(s["video"]["receivingSeconds"].get<double>(), 4);
  EXPECT_DOUBLE_EQ(s["video"]["frameWidth"].get<double>(), 1280);
  // 960 concealed of 192,000 samples.
  EXPECT_DOUBLE_EQ(s["audio"]["concealedPercent"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(s["audio"]["peakHz"].get<double>(), 439.45);
  // 1.2 s of processor time over 120 frames. The next two divide by the 4 s window: 120 frames
  // give 30 per second, and 2,000,000 bytes are 16,000,000 bits, or 4000 kbit/s.
  EXPECT_DOUBLE_EQ(s["host"]["cpuMsPerFrame"].get<double>(), 10);
  EXPECT_DOUBLE_EQ(s["host"]["encoderFps"].get<double>(), 30);
  EXPECT_DOUBLE_EQ(s["host"]["kbps"].get<double>(), 4000);
  // With no marks the latency entry is still present with a count of zero, so a reader can check
  // the count first.
  EXPECT_EQ(s["latencyMs"]["paintToReceive"]["count"], 0);
  EXPECT_NE(describeSummary(s).find("0.50% of samples concealed"), std::string::npos);
}

// A page that failed early posts no frames, stats or audio, and summarize must still return a
// summary. A join time that cannot be measured is -1, and the audio entry is left out rather than
// filled with zeros.
TEST(CallReportTest, ABrowserErrorAndAMissingConnectionShow) {
  json s = summarize({{"error", "Error: no frame"}, {"events", json::object()}}, HostFigures{});
  EXPECT_EQ(s["error"], "Error: no frame");
  EXPECT_FALSE(s["connected"].get<bool>());
  EXPECT_EQ(s["joinMs"], -1);
  EXPECT_FALSE(s.contains("audio"));
  EXPECT_NE(describeSummary(s).find("browser error"), std::string::npos);
}

// The module's figures keep their names in the report, their drops summed, each notice said.
TEST(CallReportTest, KeepsAndSaysTheModulesHealthFigures) {
  engine::CaptureStatistics st;
  st.framesDelivered = 290;
  st.droppedPace = 4;
  st.droppedHostTooSlow = 2;
  st.droppedNoFreeBuffer = 1;
  st.latencyP50Ms = 8.3;
  st.latencyP99Ms = 21.5;
  st.watchdogRestarts = 1;
  HostFigures host;
  // The figures travel in the host's part, not in the page's post, and summarize carries them over
  // under "health".
  host.health =
      healthJson(st, {{engine::CaptureNoticeKind::restarted, "Restarted the stalled stream"}});
  json s = summarize(pageWith(json::array()), host);
  // 4 for pace, 2 for a slow host and 1 for want of a free buffer.
  EXPECT_EQ(s["health"]["dropped"], 7);
  EXPECT_EQ(s["health"]["framesDelivered"], 290);
  EXPECT_DOUBLE_EQ(s["health"]["latencyP99Ms"].get<double>(), 21.5);
  const std::string said = describeSummary(s);
  EXPECT_NE(said.find("290 delivered, 7 dropped (4 pace, 1 no free buffer, 2 host too slow), "
                      "capture -> callback p50 8.3 ms, p99 21.5"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("notice               restarted: Restarted the stalled stream"),
            std::string::npos)
      << said;
  // Another feed has no module, and the summary says nothing of it.
  EXPECT_FALSE(summarize(pageWith(json::array()), HostFigures{}).contains("health"));
}

}  // namespace
}  // namespace scm::call::test
