// Whether the module's health figures (captureStatistics()) tell the host the truth, checked
// against what the host itself sees on a real X11 capture through the manager: a private Xvfb
// (one 1280x720 monitor, no window manager) where our test client animates a full-screen
// window whose top-left mark carries each painted frame's number and paint time.
//  - frames lost: the frame numbers missing from what the host's callback received, between
//    the first and the last frame of the measured window, beside the module's dropped frames
//    (every reason) over the same window;
//  - latency: the host's callback time minus the mark's paint time, and minus the frame's own
//    capture time (its presentation time, steady clock), p50 and p99 over the same latest
//    frames the module's sliding window holds, beside the module's latencyP50Ms/P99Ms.
// Three cases: a plain host (the client at 30 fps, the capture at 60: every painted frame can
// be caught), the rate cap (the client at 60, the capture at 30: every other paint is folded
// into the next frame) and a slow host (the client at 30, the capture at 60, a callback that
// takes 50 ms, so the module runs out of buffers and drops frames).
// Each case's figures are Google Benchmark counters (bench_*, module_*, *_diff); the summary
// at the end prints them side by side with their goals. Nothing here fails a build or a test.
//
// Flags (besides Google Benchmark's): --seconds=N (default 20) the measured window of each
// case, --warmup=N (default 2) how long a capture runs before it is measured.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "bench/common/Flags.h"
#include "bench/common/Measure.h"
#include "bench/common/ModuleCalls.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/TestClient.h"
#include "programs/harness/XServer.h"

namespace scm {
namespace {

using bench::completion;
using bench::describe;
using bench::percentile;
using bench::steadyNowNs;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double passSeconds = 20;
double warmUpSeconds = 2;
constexpr int kWidth = 1280, kHeight = 720;

struct Case {
  std::string name, label;  // label: in the goals' lines
  int clientFps, captureFps;
  std::chrono::milliseconds callbackTakes;  // how long the host's callback holds each frame
};
const std::vector<Case> cases{
    {"plain host, client 30 fps, capture 60 fps", "plain host", 30, 60, 0ms},
    {"rate cap, client 60 fps, capture 30 fps", "rate cap", 60, 30, 0ms},
    {"slow host (50 ms a frame), client 30 fps, capture 60 fps", "slow host", 30, 60, 50ms},
};

// ---------------------------------------------------------------------------------------
// The desktop: one Xvfb and the test client for the whole run

struct Desktop {
  std::unique_ptr<harness::XServer> server;
  std::unique_ptr<harness::TestClient> client;
  std::string failure;
};
std::unique_ptr<Desktop> desktop;

Desktop* openDesktop() {
  if (desktop) return desktop->failure.empty() ? desktop.get() : nullptr;
  desktop = std::make_unique<Desktop>();
  try {
    harness::XServerOptions options;
    options.monitors = {{"bench", 0, 0, kWidth, kHeight}};
    options.windowManager = false;
    desktop->server = std::make_unique<harness::XServer>(options);
    desktop->client = std::make_unique<harness::TestClient>(*desktop->server);
    harness::WindowSpec wanted;
    wanted.title = "Health bench";
    wanted.width = kWidth;
    wanted.height = kHeight;
    wanted.overrideRedirect = true;  // exactly the screen: its mark at the frame's 0,0
    desktop->client->open(wanted);
    platform::install(x11::openDesktop(desktop->server->display(), {}));
  } catch (const std::exception& e) {
    desktop->failure = std::string("cannot set up the X desktop: ") + e.what();
    std::fprintf(stderr, "%s\n", desktop->failure.c_str());
    return nullptr;
  }
  return desktop.get();
}

// ---------------------------------------------------------------------------------------
// What the host sees: each frame's number, paint time, capture time and callback time

struct Arrival {
  std::uint64_t frame;
  std::int64_t paintNs, captureNs, callbackNs;
};

// Shared with the manager's callback, which may outlive a case.
struct Reception {
  std::mutex mutex;               // guards what follows
  std::vector<Arrival> arrivals;  // the frames whose mark was intact
  std::uint64_t calls = 0;        // every callback
};

std::uint64_t droppedOf(const engine::CaptureStatistics& s) {
  return s.droppedNoFreeBuffer + s.droppedPace + s.droppedHostTooSlow + s.droppedNotStreaming;
}

struct CaseResult {
  std::string failure;
  double seconds = 0;
  // The host's own look, over the measured window.
  std::uint64_t received = 0, distinct = 0, lost = 0, painted = 0;
  double paintP50 = 0, paintP99 = 0, captureP50 = 0, captureP99 = 0;  // ms, over latencyFrames
  // The module's, over the same window (differences of two snapshots; latency at its end).
  engine::CaptureStatistics begin, end;
  std::uint64_t moduleDropped() const { return droppedOf(end) - droppedOf(begin); }
  std::uint64_t moduleDelivered() const { return end.framesDelivered - begin.framesDelivered; }
  std::uint64_t moduleProduced() const { return end.framesProduced - begin.framesProduced; }
};
std::map<std::string, CaseResult> results;

// The frames of `arrivals` missing between its first and last frame number.
void countLost(CaseResult& r, const std::vector<Arrival>& arrivals) {
  std::set<std::uint64_t> seen;
  for (const Arrival& a : arrivals) seen.insert(a.frame);
  r.distinct = seen.size();
  r.lost = seen.empty() ? 0 : (*seen.rbegin() - *seen.begin() + 1) - seen.size();
}

// The latency percentiles over the latest `count` arrivals, as the module's window holds them.
void measureLatency(CaseResult& r, const std::vector<Arrival>& arrivals, std::size_t count) {
  std::vector<double> paint, capture;
  const std::size_t from = arrivals.size() > count ? arrivals.size() - count : 0;
  for (std::size_t i = from; i < arrivals.size(); ++i) {
    paint.push_back(static_cast<double>(arrivals[i].callbackNs - arrivals[i].paintNs) * 1e-6);
    capture.push_back(static_cast<double>(arrivals[i].callbackNs - arrivals[i].captureNs) * 1e-6);
  }
  r.paintP50 = percentile(paint, 50);
  r.paintP99 = percentile(paint, 99);
  r.captureP50 = percentile(capture, 50);
  r.captureP99 = percentile(capture, 99);
}

CaseResult runCase(const Case& c) {
  CaseResult r;
  Desktop* d = openDesktop();
  if (!d) {
    r.failure = "no X desktop";
    return r;
  }
  d->client->animate(c.clientFps);
  rt::setLogSink([](std::string_view) {});
  auto reception = std::make_shared<Reception>();
  auto manager = manager::ScreenCaptureManager::create();
  manager->setVideoBufferCallback(
      [reception, takes = c.callbackTakes](const media::SampleBufferRef& sample) {
        const std::int64_t now = steadyNowNs();
        if (!sample) return;
        const std::optional<harness::PaintMark> mark = bench::markAt(*sample, 0, 0);
        const auto captured = static_cast<std::int64_t>(
            std::llround(media::seconds(sample->presentationTimeStamp()) * 1e9));
        {
          std::lock_guard lock(reception->mutex);
          ++reception->calls;
          if (mark) reception->arrivals.push_back({mark->frame, mark->paintTimeNs, captured, now});
        }
        // The slow host: what a host that encodes on the callback's thread does to the module.
        if (takes.count()) std::this_thread::sleep_for(takes);
      });
  manager->setCaptureQuality(kWidth, kHeight, c.captureFps);

  // Where the host's own records stood when the module's figures were read.
  struct Mark {
    std::size_t arrivals = 0;
    std::uint64_t calls = 0;
  };
  auto snapshot = [&](engine::CaptureStatistics& statistics, Mark& mark) {
    {
      std::lock_guard lock(reception->mutex);
      mark = {reception->arrivals.size(), reception->calls};
    }
    statistics = manager->captureStatistics();
  };
  Mark first, last;
  std::uint64_t paintedBefore = 0;
  std::optional<rt::Dictionary> source = bench::firstDisplay(*manager);
  if (!source) r.failure = "the module lists no display";
  if (r.failure.empty()) {
    auto e = completion([&](auto done) { manager->setCaptureSource(*source, done); });
    if (!e || *e) r.failure = "setCaptureSource: " + (e ? describe(*e) : "timed out");
  }
  if (r.failure.empty()) {
    auto e = completion([&](auto done) { manager->startCapture(done); });
    if (!e || *e) r.failure = "startCapture: " + (e ? describe(*e) : "timed out");
  }
  if (r.failure.empty()) {
    // The bench's own pacing of its measured window, not a wait for the module.
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
    const auto began = Clock::now();
    paintedBefore = d->client->framesPainted();
    snapshot(r.begin, first);
    std::this_thread::sleep_for(std::chrono::duration<double>(passSeconds));
    snapshot(r.end, last);
    r.painted = d->client->framesPainted() - paintedBefore;
    r.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (last.arrivals <= first.arrivals)
      r.failure = "no frame with an intact mark reached the host in the measured window";
  }
  auto stopped = completion([&](auto done) { manager->stopCapture(done); });
  if (r.failure.empty() && (!stopped || *stopped))
    r.failure = "stopCapture: " + (stopped ? describe(*stopped) : "timed out");
  manager.reset();
  rt::setLogSink(nullptr);
  if (!r.failure.empty()) return r;

  std::lock_guard lock(reception->mutex);
  const auto& all = reception->arrivals;
  const std::vector<Arrival> upToEnd(all.begin(),
                                     all.begin() + static_cast<std::ptrdiff_t>(last.arrivals));
  countLost(r, std::vector<Arrival>(upToEnd.begin() + static_cast<std::ptrdiff_t>(first.arrivals),
                                    upToEnd.end()));
  r.received = last.calls - first.calls;
  // The module's window may reach back before the measured one (a slow host's 20 s hold
  // fewer frames than it keeps).
  measureLatency(r, upToEnd, static_cast<std::size_t>(r.end.latencyFrames));
  return r;
}

void runBenchmark(benchmark::State& state, const Case& c) {
  CaseResult r;
  for (auto _ : state) {
    r = runCase(c);
    if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
    state.SetIterationTime(std::max(r.seconds, 1e-3));
  }
  results[c.name] = r;
  const auto diff = [](std::uint64_t a, std::uint64_t b) {
    return static_cast<double>(a) - static_cast<double>(b);
  };
  state.counters["bench_lost"] = static_cast<double>(r.lost);
  state.counters["module_dropped"] = static_cast<double>(r.moduleDropped());
  state.counters["lost_diff"] = diff(r.moduleDropped(), r.lost);
  state.counters["bench_received"] = static_cast<double>(r.received);
  state.counters["module_delivered"] = static_cast<double>(r.moduleDelivered());
  state.counters["client_painted"] = static_cast<double>(r.painted);
  state.counters["module_produced"] = static_cast<double>(r.moduleProduced());
  state.counters["bench_paint_p50_ms"] = r.paintP50;
  state.counters["bench_paint_p99_ms"] = r.paintP99;
  state.counters["bench_capture_p50_ms"] = r.captureP50;
  state.counters["bench_capture_p99_ms"] = r.captureP99;
  state.counters["module_p50_ms"] = r.end.latencyP50Ms;
  state.counters["module_p99_ms"] = r.end.latencyP99Ms;
  state.counters["p50_diff_ms"] = r.end.latencyP50Ms - r.captureP50;
  state.counters["p99_diff_ms"] = r.end.latencyP99Ms - r.captureP99;
}

// ---------------------------------------------------------------------------------------
// The summary

// Frames the two sides may count differently at the window's edges: a frame in flight when a
// snapshot is taken (handed over, not yet at the host) falls in one window and not the other.
constexpr double kEdgeFrames = 3;
// The host stamps its callback a few microseconds after the module stamps the same call.
constexpr double kLatencyToleranceMs = 1.0;

void goal(const std::string& what, double value, double limit, const char* unit) {
  std::printf("  %-52s %8.2f%s  goal |x| <= %.2f%s  %s\n", what.c_str(), value, unit, limit, unit,
              std::fabs(value) <= limit ? "PASS" : "FAIL");
}

void printSummary() {
  std::printf("\n=== Capture health summary: %dx%d display, %.0f s measured per case", kWidth,
              kHeight, passSeconds);
  if (desktop && desktop->server) std::printf(", Xvfb %s", desktop->server->display().c_str());
  std::printf(" ===\n");
  std::printf(
      "  lost: frame numbers missing from what the host received (between its first and last "
      "in the window); dropped: the module's, every reason, same window\n"
      "  latency: the host's callback time minus the mark's paint time (paint) and minus the "
      "frame's capture time (capture); the module's from capture time to callback\n");
  for (const Case& c : cases) {
    auto it = results.find(c.name);
    if (it == results.end()) continue;
    const CaseResult& r = it->second;
    std::printf("\n  %s\n", c.name.c_str());
    if (!r.failure.empty()) {
      std::printf("    failed: %s\n", r.failure.c_str());
      continue;
    }
    const auto& b = r.begin;
    const auto& e = r.end;
    std::printf(
        "    frames     client painted %llu; module produced %llu, delivered %llu; host received "
        "%llu (%llu distinct marks)\n",
        static_cast<unsigned long long>(r.painted),
        static_cast<unsigned long long>(r.moduleProduced()),
        static_cast<unsigned long long>(r.moduleDelivered()),
        static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(r.distinct));
    std::printf(
        "    lost       host %llu; module dropped %llu (pace %llu, no free buffer %llu, host too "
        "slow %llu, not streaming %llu); module - host %+.0f\n",
        static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.moduleDropped()),
        static_cast<unsigned long long>(e.droppedPace - b.droppedPace),
        static_cast<unsigned long long>(e.droppedNoFreeBuffer - b.droppedNoFreeBuffer),
        static_cast<unsigned long long>(e.droppedHostTooSlow - b.droppedHostTooSlow),
        static_cast<unsigned long long>(e.droppedNotStreaming - b.droppedNotStreaming),
        static_cast<double>(r.moduleDropped()) - static_cast<double>(r.lost));
    std::printf(
        "    latency    over the latest %llu frames: host paint->callback p50 %.2f p99 %.2f ms; "
        "host capture->callback p50 %.2f p99 %.2f ms; module p50 %.2f p99 %.2f ms\n",
        static_cast<unsigned long long>(e.latencyFrames), r.paintP50, r.paintP99, r.captureP50,
        r.captureP99, e.latencyP50Ms, e.latencyP99Ms);
    std::printf("               paint->capture (host's paint minus capture figure) p50 %.2f ms\n",
                r.paintP50 - r.captureP50);
  }
  std::printf("\n  Goals (the module's figure against the host's own)\n");
  for (const Case& c : cases) {
    auto it = results.find(c.name);
    if (it == results.end() || !it->second.failure.empty()) {
      std::printf("  %-52s not measured  FAIL\n", c.label.c_str());
      continue;
    }
    const CaseResult& r = it->second;
    goal("dropped - lost, " + c.label,
         static_cast<double>(r.moduleDropped()) - static_cast<double>(r.lost),
         kEdgeFrames + 0.01 * static_cast<double>(r.painted), "");
    goal("delivered - received, " + c.label,
         static_cast<double>(r.moduleDelivered()) - static_cast<double>(r.received), kEdgeFrames,
         "");
    goal("p50 module - host capture->callback, " + c.label, r.end.latencyP50Ms - r.captureP50,
         kLatencyToleranceMs, " ms");
    goal("p99 module - host capture->callback, " + c.label, r.end.latencyP99Ms - r.captureP99,
         kLatencyToleranceMs, " ms");
  }
}

}  // namespace
}  // namespace scm

int main(int argc, char** argv) {
  std::vector<char*> args = scm::bench::takeNumberFlags(
      argc, argv, {{"seconds", &scm::passSeconds}, {"warmup", &scm::warmUpSeconds}});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  for (const scm::Case& c : scm::cases)
    benchmark::RegisterBenchmark(c.name.c_str(),
                                 [&c](benchmark::State& s) { scm::runBenchmark(s, c); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  scm::printSummary();
  scm::platform::install(nullptr);
  scm::desktop.reset();
  benchmark::Shutdown();
  return 0;
}
