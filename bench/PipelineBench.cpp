// What the capture path costs, in one run:
//  (a) building a video frame record next to a plain memcpy of the same number of bytes, and
//      the page faults a steady stream of records causes;
//  (b) the module's CPU per frame in a simulated 3840x2160 capture at 60 fps with every host
//      callback registered, next to the record build alone;
//  (c) frames lost between the stream and the host during that capture;
//  (d) how long the platform's sample callback takes to return (the hand-over).
// The goals are printed beside the figures; nothing here fails a build.
//
// Flags (besides Google Benchmark's): --pipeline_seconds=N (default 20) sets the length of
// the simulated capture.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureModule/delivery/VideoFrameRecord.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"

namespace scm {
namespace {

using Clock = std::chrono::steady_clock;

double pipelineSeconds = 20;

// What the benchmarks measured, printed side by side at the end.
struct RecordFigures {
  std::vector<double> ratios;  // one per round
  double recordMs = 0, memcpyMs = 0;
  double faultsPerRecord = -1, pagesPerRecord = 0;
};
std::map<std::string, RecordFigures> recordFigures;

struct PipelineFigures {
  bool ran = false;
  std::string failure;
  double seconds = 0;
  std::uint64_t produced = 0, received = 0, skipped = 0;
  double cpuPerFrameMs = 0, recordAloneMs = 0;
  double handOverP50Us = 0, handOverP99Us = 0, handOverMaxUs = 0;
  std::size_t handOvers = 0;
  std::int64_t recordWidth = 0, recordHeight = 0;
} pipeline;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string sizeName(std::int64_t w, std::int64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// A BGRA frame whose rows carry 64 bytes of padding, as capture services lay them out.
media::SampleBufferRef paddedFrame(std::size_t width, std::size_t height) {
  return sim::makeFrameSample(width, height, width * 4 + 64, media::makeTime(1, 60));
}

// (a) One round: records and memcpys interleaved, one of each per iteration. The host keeps
// the previous record while the next is built, as a real pipeline does.
void BM_RecordVsMemcpy(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  const auto height = static_cast<std::size_t>(state.range(1));
  auto sample = paddedFrame(width, height);
  const std::uint8_t* source = sample->imageBuffer()->baseAddress();
  const std::size_t total = width * height * 4;
  rt::Bytes reused(total);
  std::optional<rt::Dictionary> held;
  for (int i = 0; i < 3; ++i) held = delivery::getVideoFrame(*sample);  // warm the pool

  double recordNs = 0, copyNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto record = delivery::getVideoFrame(*sample);
    const auto t1 = Clock::now();
    std::memcpy(reused.data(), source, total);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    held = std::move(record);
    benchmark::DoNotOptimize(reused.data());
    const double r = std::chrono::duration<double, std::nano>(t1 - t0).count();
    const double c = std::chrono::duration<double, std::nano>(t2 - t1).count();
    recordNs += r;
    copyNs += c;
    state.SetIterationTime(r * 1e-9);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["record_ms"] = recordNs / n / 1e6;
  state.counters["memcpy_ms"] = copyNs / n / 1e6;
  state.counters["ratio"] = recordNs / copyNs;
  RecordFigures& f = recordFigures[sizeName(state.range(0), state.range(1))];
  f.ratios.push_back(recordNs / copyNs);
  f.recordMs = recordNs / n / 1e6;
  f.memcpyMs = copyNs / n / 1e6;
}
BENCHMARK(BM_RecordVsMemcpy)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Iterations(20)
    ->Repetitions(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// (a) Page faults per record in steady state: 300 records while the host keeps the previous.
void BM_RecordPageFaults(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  const auto height = static_cast<std::size_t>(state.range(1));
  auto sample = paddedFrame(width, height);
  constexpr int kRecords = 300;
  double faultsPerRecord = 0;
  for (auto _ : state) {
    std::optional<rt::Dictionary> held;
    for (int i = 0; i < 5; ++i) held = delivery::getVideoFrame(*sample);
    const long before = minorFaults();
    for (int i = 0; i < kRecords; ++i) held = delivery::getVideoFrame(*sample);
    faultsPerRecord = static_cast<double>(minorFaults() - before) / kRecords;
  }
  const double pages = static_cast<double>(width * height * 4) / 4096.0;
  state.counters["faults_per_record"] = faultsPerRecord;
  state.counters["pct_of_pages"] = 100.0 * faultsPerRecord / pages;
  RecordFigures& f = recordFigures[sizeName(state.range(0), state.range(1))];
  f.faultsPerRecord = faultsPerRecord;
  f.pagesPerRecord = pages;
}
BENCHMARK(BM_RecordPageFaults)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Waits for a completion that the manager calls on the main queue.
template <typename T>
std::optional<T> await(std::future<T>& future, std::chrono::seconds bound = std::chrono::seconds(30)) {
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string describe(const rt::ErrorRef& error) { return error ? error->description() : ""; }

// (b), (c), (d): a real manager on the simulated desktop, driven through its host API.
void runPipeline() {
  pipeline.ran = true;
  auto desktop = sim::SimulatedDesktop::create();
  desktop->populateDefaultWorld();
  platform::install(desktop->services());
  std::atomic<std::uint64_t> logLines{0};
  rt::setLogSink([&logLines](std::string_view) { logLines.fetch_add(1, std::memory_order_relaxed); });

  auto manager = manager::ScreenCaptureManager::create();
  std::atomic<std::uint64_t> records{0}, videoBuffers{0}, audioBuffers{0}, webrtcAudio{0};
  std::atomic<std::int64_t> recordWidth{0}, recordHeight{0};
  manager->setVideoBufferCallback([&](const media::SampleBufferRef&) { ++videoBuffers; });
  manager->setAudioBufferCallback([&](const media::SampleBufferRef&) { ++audioBuffers; });
  manager->setWebRTCAudioCallback([&](const media::SampleBufferRef&) { ++webrtcAudio; });
  manager->setWebRTCVideoCallback([&](rt::Dictionary record) {
    recordWidth = *record.at("width").get<std::int64_t>();
    recordHeight = *record.at("height").get<std::int64_t>();
    ++records;
  });
  manager->setCaptureQuality(3840, 2160, 60);

  auto fail = [&](std::string why) {
    pipeline.failure = std::move(why);
    rt::setLogSink(nullptr);
    platform::install(nullptr);
  };

  std::promise<std::optional<rt::Array>> listed;
  auto listedFuture = listed.get_future();
  manager->getAvailableSources([&listed](rt::ErrorRef, std::optional<rt::Array> sources) {
    listed.set_value(std::move(sources));
  });
  auto sources = await(listedFuture);
  std::optional<rt::Dictionary> display;
  if (sources && *sources)
    for (const rt::Value& v : **sources)
      if (const rt::Dictionary* d = v.dictionary())
        if (const std::string* type = d->at("type").string(); type && *type == "display") {
          display = *d;
          break;
        }
  if (!display) return fail("no display in the source list");

  auto completionFuture = [](auto call) {
    auto promise = std::make_shared<std::promise<rt::ErrorRef>>();
    auto future = promise->get_future();
    call([promise](rt::ErrorRef error) { promise->set_value(std::move(error)); });
    return future;
  };
  auto sourceSet = completionFuture(
      [&](auto completion) { manager->setCaptureSource(*display, completion); });
  if (auto e = await(sourceSet); !e || *e) return fail("setCaptureSource: " + (e ? describe(*e) : "timed out"));

  auto started = completionFuture([&](auto completion) { manager->startCapture(completion); });
  if (auto e = await(started); !e || *e) return fail("startCapture: " + (e ? describe(*e) : "timed out"));
  auto streams = desktop->streams();
  if (streams.empty()) return fail("no stream was created");
  std::shared_ptr<sim::SimStream> stream = streams.back();

  // (b), (c): let the stream run; CPU over the whole window, frames counted at both ends.
  const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const std::uint64_t received0 = records.load();
  const std::uint64_t produced0 = stream->framesProduced();
  const std::uint64_t skipped0 = stream->framesSkipped();
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(pipelineSeconds));
  // Production stops here; frames already handed over still travel to the host.
  desktop->setStreamsProduce(false);
  const std::uint64_t produced = stream->framesProduced() - produced0;
  const auto drainBound = Clock::now() + std::chrono::seconds(5);
  while (records.load() - received0 < produced && Clock::now() < drainBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double cpu1 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  pipeline.seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
  pipeline.produced = produced;
  pipeline.received = records.load() - received0;
  pipeline.skipped = stream->framesSkipped() - skipped0;
  pipeline.cpuPerFrameMs =
      pipeline.received ? (cpu1 - cpu0) * 1e3 / static_cast<double>(pipeline.received) : 0;
  pipeline.recordWidth = recordWidth.load();
  pipeline.recordHeight = recordHeight.load();

  // (d): the capture still runs; samples are handed over from the sample queue at 60 fps and
  // each platform callback is timed until it returns.
  auto actor = manager->captureActor();
  auto delegate = actor->outputDelegate;
  auto sample = sim::makeFrameSample(3840, 2160, 0, media::makeTime(1, 60));
  // The first calls warm up per-thread allocator caches; only the steady state is measured.
  const int warmUp = 30;
  const int handOvers = static_cast<int>(60 * std::min(10.0, std::max(5.0, pipelineSeconds / 2)));
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(handOvers));
  std::mutex latencyMutex;
  const auto interval = std::chrono::microseconds(16667);
  auto next = Clock::now();
  for (int i = 0; i < warmUp + handOvers; ++i) {
    next += interval;
    const bool measured = i >= warmUp;
    actor->sampleBufferQueue->async([&, measured] {
      const auto t0 = Clock::now();
      delegate->streamDidOutputSampleBuffer(stream, sample, sc::kStreamOutputScreen);
      const auto t1 = Clock::now();
      if (!measured) return;
      std::lock_guard lock(latencyMutex);
      latencies.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    });
    std::this_thread::sleep_until(next);
  }
  const auto latencyBound = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lock(latencyMutex);
      if (latencies.size() == static_cast<std::size_t>(handOvers)) break;
    }
    if (Clock::now() > latencyBound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(latencyMutex);
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    pipeline.handOvers = sorted.size();
    if (!sorted.empty()) {
      pipeline.handOverP50Us = sorted[sorted.size() / 2];
      pipeline.handOverP99Us = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
      pipeline.handOverMaxUs = sorted.back();
    }
  }

  auto stopped = completionFuture([&](auto completion) { manager->stopCapture(completion); });
  if (auto e = await(stopped); !e || *e) pipeline.failure = "stopCapture: " + (e ? describe(*e) : "timed out");

  // The record build alone, on frames shaped as the stream's (CPU time on one thread).
  auto shaped = sim::makeFrameSample(3840, 2160, 0, media::makeTime(1, 60));
  std::optional<rt::Dictionary> held;
  for (int i = 0; i < 3; ++i) held = delivery::getVideoFrame(*shaped);
  const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  constexpr int kAlone = 60;
  for (int i = 0; i < kAlone; ++i) held = delivery::getVideoFrame(*shaped);
  pipeline.recordAloneMs = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0) * 1e3 / kAlone;

  manager.reset();
  rt::setLogSink(nullptr);
  platform::install(nullptr);
}

void printSummary() {
  std::printf("\n=== Capture path summary ===\n");
  std::printf("(a) record build vs memcpy of the same bytes (rows padded by 64 bytes; median of rounds)\n");
  for (const auto& [size, f] : recordFigures) {
    std::printf("    %-10s record %.3f ms  memcpy %.3f ms  ratio median %.3f over %zu rounds (goal <= 1.1)\n",
                size.c_str(), f.recordMs, f.memcpyMs, median(f.ratios), f.ratios.size());
    if (f.faultsPerRecord >= 0)
      std::printf("    %-10s page faults per record %.2f of %.0f pages = %.3f%% (goal <= 2%%)\n",
                  size.c_str(), f.faultsPerRecord, f.pagesPerRecord,
                  100.0 * f.faultsPerRecord / f.pagesPerRecord);
  }
  if (!pipeline.ran) return;
  if (!pipeline.failure.empty()) std::printf("    pipeline: %s\n", pipeline.failure.c_str());
  std::printf("(b) simulated 3840x2160 @ 60 fps, every host callback set (records %lldx%lld)\n",
              static_cast<long long>(pipeline.recordWidth),
              static_cast<long long>(pipeline.recordHeight));
  std::printf("    process CPU per frame %.3f ms  record build alone %.3f ms  ratio %.3f (goal <= 1.2)\n",
              pipeline.cpuPerFrameMs, pipeline.recordAloneMs,
              pipeline.recordAloneMs > 0 ? pipeline.cpuPerFrameMs / pipeline.recordAloneMs : 0);
  std::printf("(c) %.1f s: frames produced %llu, received by the host %llu, lost %lld (goal 0); "
              "skipped by the stream for want of a free buffer %llu\n",
              pipeline.seconds, static_cast<unsigned long long>(pipeline.produced),
              static_cast<unsigned long long>(pipeline.received),
              static_cast<long long>(pipeline.produced) - static_cast<long long>(pipeline.received),
              static_cast<unsigned long long>(pipeline.skipped));
  const double intervalUs = 1e6 / 60;
  std::printf("(d) hand-over (platform callback to return), %zu calls: p50 %.2f us  p99 %.2f us  "
              "max %.2f us; p99 = %.4f%% of the frame interval (goal <= 0.5%%)\n",
              pipeline.handOvers, pipeline.handOverP50Us, pipeline.handOverP99Us,
              pipeline.handOverMaxUs, 100.0 * pipeline.handOverP99Us / intervalUs);
}

}  // namespace
}  // namespace scm

int main(int argc, char** argv) {
  std::vector<char*> args;
  bool runPipeline = true;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--pipeline_seconds=", 0) == 0) {
      scm::pipelineSeconds = std::stod(arg.substr(19));
      runPipeline = scm::pipelineSeconds > 0;
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (runPipeline) scm::runPipeline();
  scm::printSummary();
  benchmark::Shutdown();
  return 0;
}
