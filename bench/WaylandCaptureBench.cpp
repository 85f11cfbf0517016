// What capturing a real Wayland desktop costs, the module through CCaptureManager next to
// GStreamer's pipewiresrc, on one private headless GNOME session (mutter on a virtual monitor,
// the ScreenCast portal, PipeWire) while our Wayland test client animates a window:
//  - consumer CPU per frame: the module's process (which holds nothing else that runs) and
//    gst-launch's, each from /proc; the goal is the module at most 1.0x pipewiresrc's;
//  - compositor paint to host callback: from the client's commit of a frame (its paint log)
//    to the host's callback that delivered it, p50 and p99; the goal is p99 within one frame
//    interval of the client's animation;
//  - frames lost: of the frames the compositor showed (presentation feedback) between the
//    first and the last one the host got, those that never reached the host; the goal is 0;
//  - the compositor's own CPU per second, with nothing capturing and while each consumer runs
//    (with software rendering it dominates everything else).
// The module's start records system audio too (from a silent private sound server here); a
// pass of its audio alone gives that share, which comes off for the like-for-like ratio.
// Both consumers take the same monitor through the portal: the module through its own portal
// session (its first start shows the dialog, which the harness answers as a person would;
// later ones use the module's restore token), pipewiresrc with the fd and node of a portal
// session the benchmark opens itself (a seeded token, no dialog). They run by turns in rounds,
// so that a machine whose speed drifts weighs on both alike.
// The goals are printed beside the figures; nothing here fails a build or a test.
//
// Flags (besides Google Benchmark's): --seconds=N (default 30, as gst-launch's CPU comes in
// clock ticks) the measured time of each consumer over all rounds, --warmup=N (default 2) how
// long a capture runs before it is measured, --rounds=N (default 3), --monitor=WxH (default
// 1280x720), --fps=N (default 30) the client's animation.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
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
#include "bench/common/Measure.h"
#include "bench/common/ModuleCalls.h"
#include "bench/common/ToolProcess.h"
#include "programs/harness/GnomeSession.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/PortalScreenCast.h"
#include "programs/harness/SessionBus.h"
#include "programs/harness/SoundServer.h"
#include "programs/harness/WaylandTestClient.h"

namespace scm {
namespace {

using bench::completion;
using bench::describe;
using bench::firstDisplay;
using bench::ownCpuSeconds;
using bench::percentile;
using bench::processCpuSeconds;
using bench::steadyNowNs;
using bench::ToolProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double passSeconds = 30;
double warmUpSeconds = 2;
int rounds = 3;
int monitorWidth = 1280, monitorHeight = 720;
int clientFps = 30;
constexpr double kBaselineSeconds = 4;
constexpr const char* kAppId = "org.scm.BenchWindow";
constexpr const char* kToken = "00000000-0000-4000-8000-0000000000be";

// ---------------------------------------------------------------------------------------
// The desktop

struct Desktop {
  std::unique_ptr<harness::GnomeSession> session;
  std::unique_ptr<harness::WaylandTestClient> client;
  // The module's start always records system audio too: a silent sound server of its own.
  std::unique_ptr<harness::SoundServer> sound;
  int windowX = 0, windowY = 0, windowWidth = 0, windowHeight = 0;
  double compositorIdlePerSecond = -1;  // with the client animating and nothing capturing
  std::string failure;
  int compositorPid() const { return session->pid(harness::GnomeSession::Component::compositor); }
  int pipewirePid() const { return session->pid(harness::GnomeSession::Component::pipewire); }
};

std::unique_ptr<Desktop> desktop;

Desktop* openDesktop() {
  if (desktop) return desktop->failure.empty() ? desktop.get() : nullptr;
  desktop = std::make_unique<Desktop>();
  try {
    harness::GnomeSessionOptions options;
    options.width = monitorWidth;
    options.height = monitorHeight;
    options.apps = {{kAppId, harness::WaylandTestClient::program(), "bench window"}};
    const auto t0 = Clock::now();
    desktop->session = std::make_unique<harness::GnomeSession>(options);
    std::printf("GNOME session (mutter, %dx%d) up in %.0f ms\n", monitorWidth, monitorHeight,
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    desktop->client = std::make_unique<harness::WaylandTestClient>(*desktop->session);
    // Most of the monitor, in the middle (where the session puts new windows).
    desktop->windowWidth = monitorWidth * 3 / 4;
    desktop->windowHeight = monitorHeight * 3 / 4;
    desktop->windowX = (monitorWidth - desktop->windowWidth) / 2;
    desktop->windowY = (monitorHeight - desktop->windowHeight) / 2;
    desktop->client->open({"bench window", kAppId, desktop->windowWidth, desktop->windowHeight, 1});
    desktop->client->animate(clientFps);
    // The module's process default finds this session as a host finds its own.
    for (const std::string& entry : desktop->session->clientEnvironment()) {
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    ::setenv("SCM_PLATFORM", "wayland", 1);
    desktop->sound = std::make_unique<harness::SoundServer>();
    ::setenv("PULSE_SERVER", desktop->sound->address().c_str(), 1);
    desktop->session->seedMonitorToken(kToken);
    // What the compositor spends on the animation alone.
    const double c0 = processCpuSeconds(desktop->compositorPid());
    const auto s0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kBaselineSeconds));
    desktop->compositorIdlePerSecond = (processCpuSeconds(desktop->compositorPid()) - c0) /
                                       std::chrono::duration<double>(Clock::now() - s0).count();
  } catch (const std::exception& e) {
    desktop->failure = e.what();
    std::fprintf(stderr, "no Wayland desktop: %s\n", e.what());
    return nullptr;
  }
  return desktop.get();
}

// ---------------------------------------------------------------------------------------
// Results

struct PassResult {
  bool ran = false;
  std::string failure;
  double seconds = 0;
  std::uint64_t frames = 0;
  double consumerCpu = 0, compositorCpu = 0, pipewireCpu = 0;
  // Decoded from the delivered frames (the module).
  bool decoded = false;
  std::uint64_t undecodable = 0, shown = 0, lost = 0, duplicates = 0;
  std::vector<double> commitMs;  // client commit -> host callback
  std::vector<double> roundMsPerFrame;

  double msPerFrame() const { return frames ? consumerCpu * 1e3 / static_cast<double>(frames) : 0; }
  double fps() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
};

std::map<std::string, PassResult> results;

void merge(PassResult& into, const PassResult& round) {
  into.ran = into.ran || round.ran;
  if (!round.failure.empty() && into.failure.empty()) into.failure = round.failure;
  into.seconds += round.seconds;
  into.frames += round.frames;
  into.consumerCpu += round.consumerCpu;
  into.compositorCpu += round.compositorCpu;
  into.pipewireCpu += round.pipewireCpu;
  into.decoded = into.decoded || round.decoded;
  into.undecodable += round.undecodable;
  into.shown += round.shown;
  into.lost += round.lost;
  into.duplicates += round.duplicates;
  into.commitMs.insert(into.commitMs.end(), round.commitMs.begin(), round.commitMs.end());
  if (round.failure.empty()) into.roundMsPerFrame.push_back(round.msPerFrame());
}

// A measurement window over one running consumer: its frame count and the CPU of the
// consumer, the compositor and PipeWire at its two ends.
struct Window {
  Clock::time_point at;
  std::uint64_t frames = 0;
  double consumer = 0, compositor = 0, pipewire = 0;
};

template <typename Frames, typename ConsumerCpu>
Window look(Desktop& d, Frames frames, ConsumerCpu consumerCpu) {
  return {Clock::now(), frames(), consumerCpu(), processCpuSeconds(d.compositorPid()),
          processCpuSeconds(d.pipewirePid())};
}

void fill(PassResult& r, const Window& a, const Window& b) {
  r.seconds = std::chrono::duration<double>(b.at - a.at).count();
  r.frames = b.frames - a.frames;
  r.consumerCpu = b.consumer - a.consumer;
  r.compositorCpu = b.compositor - a.compositor;
  r.pipewireCpu = b.pipewire - a.pipewire;
}

// Waits (bounded) until `count` has moved, for the start of a capture.
template <typename Count>
bool firstFrame(Count count, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (count() == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The module, through CCaptureManager

// What the host's callback sees. Shared with the callback, which may outlive a pass.
struct Delivery {
  std::atomic<std::uint64_t> buffers{0};
  std::atomic<bool> measuring{false};
  int markX = 0, markY = 0;
  std::mutex mutex;                                              // guards what follows
  std::vector<std::pair<std::uint64_t, std::int64_t>> arrivals;  // (frame, arrival ns)
  std::uint64_t undecodable = 0;
};

void onVideoBuffer(Delivery& d, const media::SampleBufferRef& sample) {
  const std::int64_t arrivedNs = steadyNowNs();
  ++d.buffers;
  if (!d.measuring || !sample) return;
  const std::optional<harness::PaintMark> stamp = bench::markAt(*sample, d.markX, d.markY);
  std::lock_guard lock(d.mutex);
  if (!stamp)
    ++d.undecodable;
  else
    d.arrivals.emplace_back(stamp->frame, arrivedNs);
}

// The frames the compositor showed between the first and the last frame the host got, which
// never reached it; and each delivered frame's time from its commit.
void account(PassResult& r, const Delivery& d, const std::vector<harness::PaintLogEntry>& log) {
  r.decoded = true;
  r.undecodable = d.undecodable;
  if (d.arrivals.empty()) return;
  std::map<std::uint64_t, const harness::PaintLogEntry*> byFrame;
  for (const auto& e : log) byFrame[e.frame] = &e;
  std::set<std::uint64_t> got;
  std::uint64_t first = d.arrivals.front().first, last = first;
  for (const auto& [frame, arrivedNs] : d.arrivals) {
    if (!got.insert(frame).second) {
      ++r.duplicates;
      continue;
    }
    first = std::min(first, frame);
    last = std::max(last, frame);
    auto it = byFrame.find(frame);
    if (it != byFrame.end())
      r.commitMs.push_back(static_cast<double>(arrivedNs - it->second->commitNs) * 1e-6);
  }
  for (const auto& e : log)
    if (e.frame >= first && e.frame <= last && e.presentedNs > 0) {
      ++r.shown;
      if (!got.count(e.frame)) ++r.lost;
    }
}

// The module's capture as a host starts it (video and system audio), or its audio alone: the
// share of its CPU that pipewiresrc, which records no audio, does not spend.
void runModule(benchmark::State& state, bool audioOnly) {
  PassResult r;
  for (auto _ : state) {
    r.ran = true;
    Desktop* d = openDesktop();
    if (!d) {
      state.SkipWithError("no Wayland desktop");
      continue;
    }
    rt::setLogSink([](std::string_view) {});
    auto delivered = std::make_shared<Delivery>();
    delivered->markX = d->windowX;
    delivered->markY = d->windowY;
    auto m = manager::ScreenCaptureManager::create();
    if (audioOnly)
      m->setAudioBufferCallback(
          [delivered](const media::SampleBufferRef&) { ++delivered->buffers; });
    else
      m->setVideoBufferCallback(
          [delivered](const media::SampleBufferRef& s) { onVideoBuffer(*delivered, s); });
    m->setCaptureQuality(monitorWidth, monitorHeight, 60);
    // The module's first start asks the user, as a person would be asked; later ones use the
    // token it keeps. Answered on a thread of its own, which has ended before the measurement
    // (looking for the dialog takes a stream of the monitor in this process).
    static bool asked = false;
    std::jthread answering;
    if (!audioOnly && !asked) {
      asked = true;
      answering = std::jthread([d] {
        try {
          d->session->answerDialog(true, 0, harness::DialogPage::monitor);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "the portal's dialog was not answered: %s\n", e.what());
        }
      });
    }
    std::optional<rt::Dictionary> source = firstDisplay(*m);
    if (!source) r.failure = "the module lists no display";
    if (r.failure.empty() && !audioOnly) {
      auto e = completion([&](auto c) { m->setCaptureSource(*source, c); });
      if (!e || *e) r.failure = "setCaptureSource: " + (e ? describe(*e) : "timed out");
    }
    if (r.failure.empty()) {
      auto e = audioOnly ? completion([&](auto c) { m->startAudioOnlyCapture(c); })
                         : completion([&](auto c) { m->startCapture(c); }, 60s);
      if (!e || *e) r.failure = "startCapture: " + (e ? describe(*e) : "timed out");
    }
    if (answering.joinable()) answering.join();
    auto frames = [&] { return delivered->buffers.load(); };
    if (r.failure.empty() && !firstFrame(frames, 20s)) r.failure = "no frame in 20 s";
    if (r.failure.empty()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
      delivered->measuring = true;
      const Window a = look(*d, frames, ownCpuSeconds);
      std::this_thread::sleep_for(std::chrono::duration<double>(passSeconds / rounds));
      const Window b = look(*d, frames, ownCpuSeconds);
      delivered->measuring = false;
      fill(r, a, b);
    }
    if (source) {
      auto e = completion([&](auto c) { m->stopCapture(c); });
      if (r.failure.empty() && (!e || *e))
        r.failure = "stopCapture: " + (e ? describe(*e) : "timed out");
    }
    m.reset();
    rt::setLogSink(nullptr);
    if (r.failure.empty() && !audioOnly) {
      std::lock_guard lock(delivered->mutex);
      account(r, *delivered, d->client->paintLog());
    }
    if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
    state.SetIterationTime(std::max(r.seconds, 1e-3));
  }
  merge(results[audioOnly ? "module audio" : "module"], r);
  state.counters["fps"] = r.fps();
  state.counters["ms_per_frame"] = r.msPerFrame();
}

// ---------------------------------------------------------------------------------------
// GStreamer's pipewiresrc on the fd and node of the benchmark's own portal session

void runPipewiresrc(benchmark::State& state) {
  PassResult r;
  for (auto _ : state) {
    r.ran = true;
    Desktop* d = openDesktop();
    if (!d) {
      state.SkipWithError("no Wayland desktop");
      continue;
    }
    try {
      harness::SessionBus bus(d->session->busAddress());
      harness::PortalScreenCast cast(bus);
      cast.selectSources({.types = 1, .cursorMode = 2, .persistMode = 2, .restoreToken = kToken});
      harness::PortalStart started = cast.start(10s);
      if (started.response != 0) throw std::runtime_error("the portal refused the seeded token");
      const int fd = cast.openPipeWireRemote();
      std::atomic<std::uint64_t> buffers{0};
      std::atomic<int> pid{0};
      auto onLine = [&](std::string_view line) {
        if (line.find("last-message = chain") != std::string_view::npos) ++buffers;
      };
      // Line-buffered, so that each buffer's line arrives when fakesink gets it. The fd is the
      // tool's fd 3.
      ToolProcess tool({"stdbuf", "-oL", "gst-launch-1.0", "-v", "pipewiresrc", "fd=3",
                        "path=" + std::to_string(started.node), "!", "video/x-raw", "!", "fakesink",
                        "silent=false"},
                       d->session->clientEnvironment(), onLine, {{fd, 3}});
      ::close(fd);
      pid = tool.pid();
      auto frames = [&] { return buffers.load(); };
      auto cpu = [&] { return processCpuSeconds(pid.load()); };
      if (!firstFrame(frames, 20s)) throw std::runtime_error("no buffer in 20 s:\n" + tool.tail());
      std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
      const Window a = look(*d, frames, cpu);
      std::this_thread::sleep_for(std::chrono::duration<double>(passSeconds / rounds));
      const Window b = look(*d, frames, cpu);
      fill(r, a, b);
      tool.stop();
    } catch (const std::exception& e) {
      r.failure = e.what();
    }
    if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
    state.SetIterationTime(std::max(r.seconds, 1e-3));
  }
  merge(results["pipewiresrc"], r);
  state.counters["fps"] = r.fps();
  state.counters["ms_per_frame"] = r.msPerFrame();
}

// ---------------------------------------------------------------------------------------
// The summary

void goal(const std::string& what, double value, double limit, const char* unit) {
  std::printf("  %-58s %9.3f %-8s goal <= %.3f  %s\n", what.c_str(), value, unit, limit,
              value <= limit ? "met" : "NOT MET");
}

void printSummary() {
  const PassResult& module = results["module"];
  const PassResult& gst = results["pipewiresrc"];
  const PassResult& audio = results["module audio"];
  std::printf(
      "\nWayland capture, %dx%d monitor (mutter headless, software rendering), client "
      "window %dx%d animating at %d fps\n",
      monitorWidth, monitorHeight, desktop ? desktop->windowWidth : 0,
      desktop ? desktop->windowHeight : 0, clientFps);
  if (desktop && desktop->compositorIdlePerSecond >= 0)
    std::printf("  compositor alone (animation, nothing capturing)            %6.1f %% of a core\n",
                100 * desktop->compositorIdlePerSecond);
  for (const auto& [name, r] :
       {std::pair<const char*, const PassResult&>{"module", module}, {"pipewiresrc", gst}}) {
    if (!r.ran) {
      std::printf("  %-12s not run\n", name);
      continue;
    }
    if (!r.failure.empty()) {
      std::printf("  %-12s FAILED: %s\n", name, r.failure.c_str());
      continue;
    }
    std::printf(
        "  %-12s %6.1f fps  consumer %.3f ms/frame  compositor %5.1f %%  pipewire "
        "%4.1f %%  (%.1f s)\n",
        name, r.fps(), r.msPerFrame(), r.seconds > 0 ? 100 * r.compositorCpu / r.seconds : 0,
        r.seconds > 0 ? 100 * r.pipewireCpu / r.seconds : 0, r.seconds);
    std::string perRound;
    for (double v : r.roundMsPerFrame) perRound += " " + std::to_string(v).substr(0, 5);
    std::printf("  %-12s per round:%s ms/frame\n", "", perRound.c_str());
  }
  // The module's start records system audio as well; its cost alone, per second, comes off
  // the module's figure for the like-for-like ratio.
  double videoMs = module.msPerFrame();
  if (audio.ran && audio.failure.empty() && audio.seconds > 0 && module.frames > 0) {
    const double audioPerSecond = audio.consumerCpu / audio.seconds;
    videoMs = (module.consumerCpu - audioPerSecond * module.seconds) * 1e3 /
              static_cast<double>(module.frames);
    std::printf(
        "  module audio alone: %.2f %% of a core (%.0f buffers a second); the module's "
        "video alone: %.3f ms/frame\n",
        100 * audioPerSecond, audio.fps(), videoMs);
  }
  std::printf("\nGoals\n");
  if (module.ran && gst.ran && module.failure.empty() && gst.failure.empty() && module.frames > 0 &&
      gst.msPerFrame() > 0) {
    goal("consumer CPU per frame, module's video / pipewiresrc", videoMs / gst.msPerFrame(), 1.0,
         "x");
    std::printf("  (with its system audio: %.2fx)\n", module.msPerFrame() / gst.msPerFrame());
  } else {
    std::printf("  consumer CPU ratio: not measured\n");
  }
  if (module.decoded && !module.commitMs.empty()) {
    const double interval = 1000.0 / clientFps;
    std::printf(
        "  client commit -> host callback: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu "
        "frames)\n",
        percentile(module.commitMs, 50), percentile(module.commitMs, 99),
        percentile(module.commitMs, 100), module.commitMs.size());
    goal("compositor paint -> host callback p99", percentile(module.commitMs, 99), interval, "ms");
    goal("frames the compositor showed that the host never got", static_cast<double>(module.lost),
         0, "frames");
    std::printf("  (%llu shown, %llu duplicates, %llu frames without a readable mark)\n",
                static_cast<unsigned long long>(module.shown),
                static_cast<unsigned long long>(module.duplicates),
                static_cast<unsigned long long>(module.undecodable));
  } else {
    std::printf("  latency and frames lost: not measured\n");
  }
}

void runModuleWithVideo(benchmark::State& state) { runModule(state, false); }
void runModuleAudio(benchmark::State& state) { runModule(state, true); }

void registerPasses() {
  auto add = [](const std::string& shown, void (*run)(benchmark::State&)) {
    benchmark::RegisterBenchmark(shown.c_str(), run)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  };
  for (int round = 1; round <= rounds; ++round) {
    const std::string suffix = rounds > 1 ? ", round " + std::to_string(round) : "";
    // By turns, the order swapped every round.
    if (round % 2) {
      add("module" + suffix, runModuleWithVideo);
      add("pipewiresrc" + suffix, runPipewiresrc);
    } else {
      add("pipewiresrc" + suffix, runPipewiresrc);
      add("module" + suffix, runModuleWithVideo);
    }
    add("module audio only" + suffix, runModuleAudio);
  }
}

}  // namespace
}  // namespace scm

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string("--") + name + "=";
      if (arg.rfind(prefix, 0) != 0) return std::nullopt;
      return arg.substr(prefix.size());
    };
    if (auto v = value("seconds")) {
      scm::passSeconds = std::stod(*v);
    } else if (auto v = value("warmup")) {
      scm::warmUpSeconds = std::stod(*v);
    } else if (auto v = value("rounds")) {
      scm::rounds = std::max(1, std::stoi(*v));
    } else if (auto v = value("fps")) {
      scm::clientFps = std::clamp(std::stoi(*v), 1, 240);
    } else if (auto v = value("monitor")) {
      const auto x = v->find('x');
      if (x == std::string::npos) {
        std::fprintf(stderr, "--monitor wants WxH\n");
        return 2;
      }
      scm::monitorWidth = std::stoi(v->substr(0, x));
      scm::monitorHeight = std::stoi(v->substr(x + 1));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  scm::registerPasses();
  benchmark::RunSpecifiedBenchmarks();
  scm::printSummary();
  scm::platform::install(nullptr);
  scm::desktop.reset();
  benchmark::Shutdown();
  return 0;
}
