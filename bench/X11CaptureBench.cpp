// What capturing a real X server costs, the module next to FFmpeg's x11grab and GStreamer's
// ximagesrc, in one run on one private Xvfb (one 1920x1080 monitor, openbox) while our test
// client animates a full-screen window at 60 fps:
//  - CPU per frame of the capturing process plus the X server's (the server does the copy into
//    shared memory, so its share counts), from /proc/<pid>/stat; for the module its own
//    process, which holds nothing else that runs (the test client is a process of its own);
//  - the same net of what the X server spends anyway serving the animating client (measured
//    with nothing capturing), which is the fair base of the ratios;
//  - the module's frames lost (frame numbers decoded from the pattern the client paints) and
//    its latency from the client's paint to the host's callback;
//  - the frame record's copy next to memcpys out of the same shared-memory segment;
//  - the platform stream alone, without the engine, with and without the cursor (the manager
//    always shows it);
//  - the client painting at 30 fps, where a capture at 60 fps can catch every painted frame
//    (at 60 against 60, two unsynchronised clocks make some frames fall between two ticks);
//  - a window at 800x600, and a static desktop (CPU per second: nothing changes, so the
//    module delivers nothing);
//  - the screen changing in part: a block of 25%, 10%, 1% of it moving, or a few glyphs typed
//    each frame, where the module reads, scales and hands on only what changed; beside it the
//    module reading every frame whole (SCM_X11_FULL_FRAMES=1, the path before), and the
//    physical floor (the changed bytes at this machine's memcpy speed).
// ximagesrc runs as it comes (use-damage) and with use-damage=false, its cheaper mode on a
// screen that changes everywhere; the goals compare with the cheaper of the two.
// The goals are printed beside the figures; nothing here fails a build or a test.
//
// The passes the ratio goals compare (for each share of the screen changing: the module with
// and without the record, x11grab, ximagesrc with and without use-damage, all with the cursor;
// at 100% also the module reading whole frames) run by turns in rounds, each scene of a round
// after a fresh look at the X server's own cost, so that a machine whose speed drifts during
// the run weighs on all alike; their figures are the rounds' sums, and each ratio is printed
// per round too.
//
// Flags (besides Google Benchmark's; --benchmark_filter picks passes): --seconds=N (default
// 20) sets the length of each measured pass (of the compared passes: of all their rounds
// together), --warmup=N (default 2) the time a capture runs before it is measured,
// --rounds=N (default 3) the compared passes' rounds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureModule/delivery/BytePool.h"
#include "CaptureModule/delivery/VideoFrameRecord.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/frames/Scaler.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "CaptureModule/platform/x11/X11Stream.h"
#include "bench/common/Measure.h"
#include "bench/common/ModuleCalls.h"
#include "bench/common/ToolProcess.h"
#include "programs/harness/ChildProcess.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/TestClient.h"
#include "programs/harness/XServer.h"

namespace scm {
namespace {

using bench::awaitFor;
using bench::completion;
using bench::describe;
using bench::mean;
using bench::ownCpuSeconds;
using bench::percentile;
using bench::processCpuSeconds;
using bench::steadyNowNs;
using bench::ToolProcess;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double passSeconds = 20;
double warmUpSeconds = 2;
int rounds = 3;
constexpr double kBaselineSeconds = 8;
constexpr double kRoundBaselineSeconds = 4;
constexpr double kCopySeconds = 10;
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
constexpr int kWindowWidth = 800, kWindowHeight = 600;
constexpr int kFps = 60;

// ---------------------------------------------------------------------------------------
// Measurement windows

struct Snapshot {
  Clock::time_point at;
  std::uint64_t frames = 0;
  double capturer = 0, server = 0, client = 0;  // CPU seconds so far
};

// Takes CPU snapshots of the capturer, the X server and the test client exactly when a frame
// count is reported, so that frames and CPU describe the same instants even when a tool
// reports its count only every 100 ms. Thread-safe.
class Meter {
 public:
  Meter(std::function<double()> capturerCpu, int serverPid, int clientPid)
      : capturerCpu_(std::move(capturerCpu)), serverPid_(serverPid), clientPid_(clientPid) {}

  // The capturer has delivered `total` frames so far. Returns how many snapshots have been
  // taken (1 while a measurement runs).
  int frames(std::uint64_t total) {
    std::lock_guard lock(mutex_);
    total_ = total;
    if (armed_) {
      snapshots_.push_back(take(total));
      armed_ = false;
      changed_.notify_all();
    }
    return static_cast<int>(snapshots_.size());
  }

  std::uint64_t total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

  // The snapshot at the next reported frame count; nothing when no count comes in time.
  std::optional<Snapshot> atNextFrame(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    const std::size_t before = snapshots_.size();
    armed_ = true;
    if (!changed_.wait_for(lock, bound, [&] { return snapshots_.size() > before; })) {
      armed_ = false;
      return std::nullopt;
    }
    return snapshots_.back();
  }

  // A snapshot now (for captures that deliver nothing while nothing changes).
  Snapshot now() {
    std::lock_guard lock(mutex_);
    snapshots_.push_back(take(total_));
    return snapshots_.back();
  }

 private:
  Snapshot take(std::uint64_t frames) const {
    return Snapshot{Clock::now(), frames, capturerCpu_(), processCpuSeconds(serverPid_),
                    processCpuSeconds(clientPid_)};
  }

  std::function<double()> capturerCpu_;
  int serverPid_, clientPid_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  std::uint64_t total_ = 0;
  std::vector<Snapshot> snapshots_;
};

// ---------------------------------------------------------------------------------------
// Results

struct PassResult {
  bool ran = false;
  std::string failure;
  double seconds = 0;
  std::uint64_t frames = 0;
  double capturerCpu = 0, serverCpu = 0, clientCpu = 0;
  double serverBaseline = 0;  // what the X server spends in that time with nothing capturing
  // Decoded from the delivered frames (module passes).
  bool decoded = false;
  std::uint64_t framesDecoded = 0, undecodable = 0, distinct = 0, missing = 0, duplicates = 0,
                outOfOrder = 0, records = 0, buffersInAll = 0;
  // The platform stream's own counters (passes without the manager).
  bool streamCounted = false;
  std::uint64_t streamSkipped = 0, streamUnchanged = 0;
  double paintP50 = 0, paintP99 = 0, paintMax = 0;  // ms, client paint -> host callback
  double ptsP50 = 0, ptsP99 = 0;                    // ms, frame time -> host callback
  std::vector<double> paintMs, ptsMs;               // what the percentiles come from
  std::vector<double> roundNetMs;                   // each round's net figure

  double grossMs() const {
    return frames ? (capturerCpu + serverCpu) * 1e3 / static_cast<double>(frames) : 0;
  }
  double netMs() const {
    return frames ? (capturerCpu + serverCpu - serverBaseline) * 1e3 / static_cast<double>(frames)
                  : 0;
  }
  double netCpuPerSecond() const {
    return seconds > 0 ? (capturerCpu + serverCpu - serverBaseline) / seconds : 0;
  }
  double fps() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
};

std::map<std::string, PassResult> results;
std::vector<std::string> passOrder;

// Adds one round's figures to a pass's.
void merge(PassResult& into, const PassResult& round) {
  into.ran = true;
  if (into.failure.empty()) into.failure = round.failure;
  into.seconds += round.seconds;
  into.frames += round.frames;
  into.capturerCpu += round.capturerCpu;
  into.serverCpu += round.serverCpu;
  into.clientCpu += round.clientCpu;
  into.serverBaseline += round.serverBaseline;
  into.decoded = into.decoded || round.decoded;
  into.framesDecoded += round.framesDecoded;
  into.undecodable += round.undecodable;
  into.distinct += round.distinct;
  into.missing += round.missing;
  into.duplicates += round.duplicates;
  into.outOfOrder += round.outOfOrder;
  into.records += round.records;
  into.buffersInAll += round.buffersInAll;
  into.streamCounted = into.streamCounted || round.streamCounted;
  into.streamSkipped += round.streamSkipped;
  into.streamUnchanged += round.streamUnchanged;
  into.paintMs.insert(into.paintMs.end(), round.paintMs.begin(), round.paintMs.end());
  into.ptsMs.insert(into.ptsMs.end(), round.ptsMs.begin(), round.ptsMs.end());
  into.paintP50 = percentile(into.paintMs, 50);
  into.paintP99 = percentile(into.paintMs, 99);
  into.paintMax = percentile(into.paintMs, 100);
  into.ptsP50 = percentile(into.ptsMs, 50);
  into.ptsP99 = percentile(into.ptsMs, 99);
  if (round.failure.empty() && round.frames) into.roundNetMs.push_back(round.netMs());
}

void fillFromSnapshots(PassResult& r, const Snapshot& a, const Snapshot& b, double baselineRate) {
  r.seconds = std::chrono::duration<double>(b.at - a.at).count();
  r.frames = b.frames - a.frames;
  r.capturerCpu = b.capturer - a.capturer;
  r.serverCpu = b.server - a.server;
  r.clientCpu = b.client - a.client;
  r.serverBaseline = baselineRate * r.seconds;
}

struct CopyFigures {
  bool ran = false;
  std::string failure;
  std::size_t width = 0, height = 0, bytesPerRow = 0;
  std::vector<double> recordMs, reusedMs, rotatingMs, freshMs, hotMs, opaqueMs;
} copies;

// ---------------------------------------------------------------------------------------
// The desktop: one Xvfb, openbox and the test client for the whole run

enum class Scene {
  busyScreen,
  halfRateScreen,
  staticScreen,
  busyWindow,
  // The full-screen window changing only in part each frame: a moving block of a quarter, a
  // tenth, a hundredth of its area, or a few glyphs as typing makes (with its mark, always).
  quarterScreen,
  tenthScreen,
  hundredthScreen,
  typingScreen
};

// How each partial scene's client animates (per mille of the area, or glyphs a frame).
constexpr int kTypedGlyphs = 3;
int blockPerMille(Scene s) {
  switch (s) {
    case Scene::quarterScreen:
      return 250;
    case Scene::tenthScreen:
      return 100;
    case Scene::hundredthScreen:
      return 10;
    default:
      return 0;
  }
}

const char* sceneName(Scene s) {
  switch (s) {
    case Scene::busyScreen:
      return "full-screen window animating at 60 fps";
    case Scene::halfRateScreen:
      return "full-screen window animating at 30 fps";
    case Scene::staticScreen:
      return "full-screen window static";
    case Scene::busyWindow:
      return "800x600 window animating at 60 fps";
    case Scene::quarterScreen:
      return "full-screen window, a block of 25% moving at 60 fps";
    case Scene::tenthScreen:
      return "full-screen window, a block of 10% moving at 60 fps";
    case Scene::hundredthScreen:
      return "full-screen window, a block of 1% moving at 60 fps";
    case Scene::typingScreen:
      return "full-screen window, 3 glyphs typed a frame at 60 fps";
  }
  return "";
}

struct Desktop {
  std::unique_ptr<harness::XServer> server;
  std::unique_ptr<harness::TestClient> client;
  std::shared_ptr<platform::Services> services;
  std::uint32_t screenWindow = 0, smallWindow = 0;
  std::optional<Scene> scene;
  std::map<Scene, double> baselineRate;  // X server CPU seconds per second, nothing capturing
  std::map<Scene, std::vector<double>> baselineRates;  // every look at it
  std::string failure;

  std::string display() const { return server->display(); }
  int serverPid() const { return server->serverPid(); }
  int clientPid() const { return client->pid(); }
};
std::unique_ptr<Desktop> desktop;

Desktop* openDesktop() {
  if (desktop) return desktop->failure.empty() ? desktop.get() : nullptr;
  desktop = std::make_unique<Desktop>();
  try {
    harness::XServerOptions options;
    options.monitors = {{"bench", 0, 0, kScreenWidth, kScreenHeight}};
    options.windowManager = true;
    desktop->server = std::make_unique<harness::XServer>(options);
    desktop->client = std::make_unique<harness::TestClient>(*desktop->server);
    desktop->services = x11::openDesktop(desktop->display(), {});
    platform::install(desktop->services);
  } catch (const std::exception& e) {
    desktop->failure = std::string("cannot set up the X desktop: ") + e.what();
    std::fprintf(stderr, "%s\n", desktop->failure.c_str());
    return nullptr;
  }
  return desktop.get();
}

// Brings the desktop into `scene`, and measures the X server's own CPU there once, or again
// (more briefly) when `fresh`.
double enterScene(Desktop& d, Scene scene, bool fresh = false) {
  if (d.scene != scene) {
    const bool wantScreen = scene != Scene::busyWindow;
    if (wantScreen && !d.screenWindow) {
      harness::WindowSpec wanted;
      wanted.title = "Bench full screen";
      wanted.x = 0;
      wanted.y = 0;
      wanted.width = kScreenWidth;
      wanted.height = kScreenHeight;
      wanted.pattern = 1;
      // No frame and no placement by the window manager: exactly the screen.
      wanted.overrideRedirect = true;
      d.screenWindow = d.client->open(wanted);
    } else if (!wantScreen && d.screenWindow) {
      d.client->close(d.screenWindow);
      d.screenWindow = 0;
    }
    if (scene == Scene::busyWindow && !d.smallWindow) {
      harness::WindowSpec wanted;
      wanted.title = "Bench window";
      wanted.x = 200;
      wanted.y = 150;
      wanted.width = kWindowWidth;
      wanted.height = kWindowHeight;
      wanted.pattern = 2;
      d.smallWindow = d.client->open(wanted);
    }
    if (blockPerMille(scene))
      d.client->animateBlock(kFps, blockPerMille(scene));
    else if (scene == Scene::typingScreen)
      d.client->animateTyping(kFps, kTypedGlyphs);
    else
      d.client->animate(scene == Scene::staticScreen     ? 0
                        : scene == Scene::halfRateScreen ? kFps / 2
                                                         : kFps);
    d.scene = scene;
    std::this_thread::sleep_for(1s);  // let the new scene settle before measuring it
  }
  auto it = d.baselineRate.find(scene);
  if (it != d.baselineRate.end() && !fresh) return it->second;
  const double s0 = processCpuSeconds(d.serverPid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(
      it != d.baselineRate.end() ? kRoundBaselineSeconds : kBaselineSeconds));
  const double rate = (processCpuSeconds(d.serverPid()) - s0) /
                      std::chrono::duration<double>(Clock::now() - t0).count();
  d.baselineRate[scene] = rate;
  d.baselineRates[scene].push_back(rate);
  return rate;
}

// ---------------------------------------------------------------------------------------
// The comparison tools

struct ToolPass {
  std::string name;
  Scene scene;
  bool ffmpeg;  // else GStreamer
  bool cursor;
  bool window;         // the 800x600 window instead of the screen
  bool damage = true;  // ximagesrc's use-damage (its default)
};

std::vector<std::string> toolCommand(const ToolPass& pass, Desktop& d) {
  const std::string size = pass.window
                               ? std::to_string(kWindowWidth) + "x" + std::to_string(kWindowHeight)
                               : std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight);
  if (pass.ffmpeg) {
    std::vector<std::string> argv{"ffmpeg",
                                  "-hide_banner",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-nostats",
                                  "-progress",
                                  "pipe:1",
                                  "-stats_period",
                                  "0.1",
                                  "-f",
                                  "x11grab",
                                  "-framerate",
                                  std::to_string(kFps),
                                  "-video_size",
                                  size,
                                  "-draw_mouse",
                                  pass.cursor ? "1" : "0"};
    if (pass.window) {
      argv.push_back("-window_id");
      argv.push_back(std::to_string(d.smallWindow));
    }
    argv.push_back("-i");
    argv.push_back(d.display() + (pass.window ? "" : "+0,0"));
    for (const char* a : {"-f", "rawvideo", "-pix_fmt", "bgr0", "-y", "/dev/null"})
      argv.push_back(a);
    return argv;
  }
  // Line-buffered so that each buffer's line arrives when fakesink gets it.
  std::vector<std::string> argv{"stdbuf",
                                "-oL",
                                "gst-launch-1.0",
                                "-v",
                                "ximagesrc",
                                "display-name=" + d.display(),
                                std::string("show-pointer=") + (pass.cursor ? "true" : "false")};
  if (pass.window) argv.push_back("xid=" + std::to_string(d.smallWindow));
  if (!pass.damage) argv.push_back("use-damage=false");
  for (const char* a : {"!", "video/x-raw,framerate=60/1", "!", "fakesink", "silent=false"})
    argv.push_back(a);
  return argv;
}

// How a registered pass runs: its share of the pass time, and whether the X server's own cost
// is looked at again first (the first pass of a round).
struct Turn {
  double seconds;
  bool freshBaseline;
};

void runTool(benchmark::State& state, const ToolPass& pass, Turn turn) {
  PassResult r;
  for (auto _ : state) {
    r = PassResult{};
    r.ran = true;
    Desktop* d = openDesktop();
    if (!d) {
      r.failure = "no X desktop";
      state.SkipWithError(r.failure.c_str());
      continue;
    }
    const double baseline = enterScene(*d, pass.scene, turn.freshBaseline);
    std::atomic<int> childPid{0};
    Meter meter([&childPid] { return processCpuSeconds(childPid.load()); }, d->serverPid(),
                d->clientPid());
    std::uint64_t pendingFrame = 0, lines = 0;  // reader thread only
    auto onLine = [&](std::string_view line) {
      if (pass.ffmpeg) {
        if (line.rfind("frame=", 0) == 0)
          std::from_chars(line.data() + 6, line.data() + line.size(), pendingFrame);
        else if (line.rfind("progress=", 0) == 0)
          meter.frames(pendingFrame);
      } else if (line.find("last-message = chain") != std::string_view::npos) {
        meter.frames(++lines);
      }
    };
    try {
      ToolProcess child(toolCommand(pass, *d), d->server->environment(), onLine);
      childPid = child.pid();
      const auto started = Clock::now();
      while (meter.total() == 0 && Clock::now() - started < 10s && !child.exited())
        std::this_thread::sleep_for(10ms);
      if (meter.total() == 0) {
        r.failure = "no frames in 10 s:\n" + child.tail();
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
        auto a = meter.atNextFrame(2000ms);
        if (a) std::this_thread::sleep_for(std::chrono::duration<double>(turn.seconds));
        auto b = a ? meter.atNextFrame(2000ms) : std::nullopt;
        if (!a || !b)
          r.failure = "the tool stopped reporting frames:\n" + child.tail();
        else
          fillFromSnapshots(r, *a, *b, baseline);
      }
      child.stop();
    } catch (const std::exception& e) {
      r.failure = e.what();
    }
    if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
    state.SetIterationTime(std::max(r.seconds, 1e-3));
  }
  merge(results[pass.name], r);
  state.counters["fps"] = r.fps();
  state.counters["ms_per_frame"] = r.grossMs();
  state.counters["net_ms_per_frame"] = r.netMs();
}

// ---------------------------------------------------------------------------------------
// The module, through CCaptureManager

struct ModulePass {
  std::string name;
  Scene scene;
  bool window;          // the 800x600 window instead of the display
  bool record;          // the frame record callback is set too
  bool copies;          // measure the record and memcpys in the callback (no CPU figures)
  bool perSecond;       // a static desktop: few frames, so measure by the clock
  bool direct = false;  // the platform's stream without the manager
  bool cursor = true;   // (direct only; the manager always shows it)
  // Every frame read and scaled whole (SCM_X11_FULL_FRAMES=1): the path before frames were
  // read by their changes, kept measurable beside it.
  bool wholeFrames = false;
  // The changes copied by MIT-SHM GetImage of rows (SCM_X11_REGION_COPY=shm-rows) instead of
  // an XRender composite clipped to them: the two ways the X server can copy a region.
  bool shmRows = false;
};

// What the host's callbacks see. Shared with the callbacks, which may outlive a pass.
struct Delivery {
  std::atomic<std::uint64_t> buffers{0}, records{0};
  std::shared_ptr<Meter> meter;
  std::mutex mutex;  // guards what follows
  std::vector<std::uint64_t> frameNumbers;
  std::vector<double> paintLatencyMs, ptsLatencyMs;
  std::uint64_t undecodable = 0;
  std::string streamError;
  bool streamCounted = false;
  std::uint64_t streamSkipped = 0, streamUnchanged = 0;
  int markX = 0, markY = 0;  // where the painted window's mark is in a delivered frame
  // The copy measurements.
  bool measureCopies = false;
  delivery::BytePool pool{4};
  std::optional<rt::Dictionary> heldRecord;
  std::vector<std::uint8_t> reused, hot;
  std::vector<std::vector<std::uint8_t>> rotating;
  std::size_t rotation = 0;
};

// A fresh anonymous mapping per frame: its pages fault in as the copy first touches them.
struct FreshPages {
  explicit FreshPages(std::size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;
  ~FreshPages() {
    if (data_) munmap(data_, size_);
  }
  std::uint8_t* data() const { return data_; }

 private:
  std::size_t size_;
  std::uint8_t* data_;
};

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One frame of the copy measurement: exactly one copy is the first to read the frame that the
// X server has just written (cold), by turns; then a memcpy from the now cached source into a
// reused buffer (the hot-cache figure).
void measureCopy(Delivery& d, const media::SampleBuffer& sample, std::uint64_t index) {
  const media::PixelBufferRef& pixels = sample.imageBuffer();
  if (!pixels || !pixels->baseAddress()) return;
  const std::size_t size = pixels->bytesPerRow() * pixels->height();
  const std::uint8_t* source = pixels->baseAddress();
  std::lock_guard lock(d.mutex);
  if (d.reused.size() != size) {
    d.reused.assign(size, 1);
    d.hot.assign(size, 1);
    d.rotating.assign(3, std::vector<std::uint8_t>(size, 1));
    copies.width = pixels->width();
    copies.height = pixels->height();
    copies.bytesPerRow = pixels->bytesPerRow();
  }
  const auto t0 = Clock::now();
  switch (index % 4) {
    case 0: {
      auto record = delivery::getVideoFrame(sample, d.pool);
      copies.recordMs.push_back(msSince(t0));
      d.heldRecord = std::move(record);  // the host keeps the previous record meanwhile
      break;
    }
    case 1:
      std::memcpy(d.reused.data(), source, size);
      benchmark::ClobberMemory();
      copies.reusedMs.push_back(msSince(t0));
      break;
    case 2:
      std::memcpy(d.rotating[d.rotation].data(), source, size);
      benchmark::ClobberMemory();
      copies.rotatingMs.push_back(msSince(t0));
      d.rotation = (d.rotation + 1) % d.rotating.size();
      break;
    default: {
      FreshPages fresh(size);
      if (!fresh.data()) return;
      std::memcpy(fresh.data(), source, size);
      benchmark::ClobberMemory();
      copies.freshMs.push_back(msSince(t0));
      break;
    }
  }
  const auto t1 = Clock::now();
  std::memcpy(d.hot.data(), source, size);
  benchmark::ClobberMemory();
  copies.hotMs.push_back(msSince(t1));
  // The stream's own pass that makes every pixel opaque, on that cached copy.
  const auto t2 = Clock::now();
  frames::makeOpaque(d.hot.data(), pixels->bytesPerRow(), 0, 0, static_cast<int>(pixels->width()),
                     static_cast<int>(pixels->height()));
  benchmark::ClobberMemory();
  copies.opaqueMs.push_back(msSince(t2));
}

void onVideoBuffer(Delivery& d, const media::SampleBufferRef& sample) {
  const std::int64_t arrivedNs = steadyNowNs();
  const std::uint64_t count = ++d.buffers;
  const int phase = d.meter->frames(count);
  if (phase != 1 || !sample) return;  // only between the measurement's two snapshots
  if (d.measureCopies) {
    measureCopy(d, *sample, count);
    return;
  }
  const std::optional<harness::PaintMark> stamp = bench::markAt(*sample, d.markX, d.markY);
  const double ptsNs = media::seconds(sample->presentationTimeStamp()) * 1e9;
  std::lock_guard lock(d.mutex);
  if (!stamp) {
    ++d.undecodable;
    return;
  }
  d.frameNumbers.push_back(stamp->frame);
  d.paintLatencyMs.push_back(static_cast<double>(arrivedNs - stamp->paintTimeNs) * 1e-6);
  d.ptsLatencyMs.push_back((static_cast<double>(arrivedNs) - ptsNs) * 1e-6);
}

// The frames the client painted during the measurement that never reached the host, and
// what arrived twice or out of order.
void countFrames(PassResult& r, const std::vector<std::uint64_t>& numbers) {
  r.decoded = true;
  r.framesDecoded = numbers.size();
  if (numbers.empty()) return;
  std::set<std::uint64_t> seen(numbers.begin(), numbers.end());
  r.distinct = seen.size();
  r.duplicates = numbers.size() - seen.size();
  r.missing = (*seen.rbegin() - *seen.begin() + 1) - seen.size();
  for (std::size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] < numbers[i - 1]) ++r.outOfOrder;
}

// A running capture of the module, started one of two ways.
class Capture {
 public:
  virtual ~Capture() = default;
  // The failure, or empty once frames are on their way.
  virtual std::string start() = 0;
  virtual std::string stop() = 0;
};

// Through CCaptureManager, as a host does (the cursor is always shown there).
class ManagerCapture final : public Capture {
 public:
  ManagerCapture(Desktop& d, const ModulePass& pass, std::shared_ptr<Delivery> delivered)
      : desktop_(d),
        pass_(pass),
        delivered_(delivered),
        manager_(manager::ScreenCaptureManager::create()) {
    manager_->setVideoBufferCallback(
        [delivered](const media::SampleBufferRef& s) { onVideoBuffer(*delivered, s); });
    if (pass.record)
      manager_->setWebRTCVideoCallback([delivered](rt::Dictionary) { ++delivered->records; });
    if (pass.window)
      manager_->setCaptureQuality(kWindowWidth, kWindowHeight, kFps);
    else
      manager_->setCaptureQuality(kScreenWidth, kScreenHeight, kFps);
  }

  std::string start() override {
    std::optional<rt::Dictionary> source = findSource();
    if (!source) return "no source to capture";
    auto e = completion([&](auto c) { manager_->setCaptureSource(*source, c); });
    if (!e || *e) return "setCaptureSource: " + (e ? describe(*e) : "timed out");
    e = completion([&](auto c) { manager_->startCapture(c); });
    if (!e || *e) return "startCapture: " + (e ? describe(*e) : "timed out");
    return "";
  }

  std::string stop() override {
    // The engine's stream, read on the engine's strand, for the platform stream's counters.
    auto actor = manager_->captureActor();
    auto promise = std::make_shared<std::promise<sc::StreamRef>>();
    auto future = promise->get_future();
    asio::post(actor->strand(), [actor, promise] { promise->set_value(actor->stream); });
    if (auto stream = awaitFor(future))
      if (auto x11Stream = std::dynamic_pointer_cast<x11::X11Stream>(*stream)) {
        std::lock_guard lock(delivered_->mutex);
        delivered_->streamCounted = true;
        delivered_->streamSkipped = x11Stream->framesSkipped();
        delivered_->streamUnchanged = x11Stream->framesUnchanged();
      }
    auto e = completion([&](auto c) { manager_->stopCapture(c); });
    manager_.reset();
    if (!e || *e) return "stopCapture: " + (e ? describe(*e) : "timed out");
    return "";
  }

 private:
  std::optional<rt::Dictionary> findSource() {
    if (pass_.window) {
      rt::Dictionary source;
      source.emplace("type", "window");
      source.emplace("id", std::to_string(desktop_.smallWindow));
      return source;
    }
    return bench::firstDisplay(*manager_);
  }

  Desktop& desktop_;
  const ModulePass& pass_;
  std::shared_ptr<Delivery> delivered_;
  std::shared_ptr<manager::ScreenCaptureManager> manager_;
};

// Where the stream's samples and end go: to the pass's delivery.
class StreamSink final : public sc::StreamOutput, public sc::StreamDelegate {
 public:
  explicit StreamSink(std::shared_ptr<Delivery> delivered) : delivered_(std::move(delivered)) {}
  void streamDidOutputSampleBuffer(const sc::StreamRef&, const media::SampleBufferRef& sample,
                                   std::int64_t type) override {
    if (type == sc::kStreamOutputScreen) onVideoBuffer(*delivered_, sample);
  }
  void streamDidStopWithError(const sc::StreamRef&, const rt::ErrorRef& error) override {
    std::lock_guard lock(delivered_->mutex);
    delivered_->streamError = describe(error);
  }

 private:
  std::shared_ptr<Delivery> delivered_;
};

// The platform's stream alone, configured as the manager configures it but for the cursor:
// what the backend costs without the engine's routing.
class StreamCapture final : public Capture {
 public:
  StreamCapture(const ModulePass& pass, std::shared_ptr<Delivery> delivered)
      : pass_(pass),
        delivered_(delivered),
        sink_(std::make_shared<StreamSink>(std::move(delivered))) {}

  std::string start() override {
    auto services = platform::current();
    using Listed = std::pair<sc::ShareableContentRef, rt::ErrorRef>;
    auto promise = std::make_shared<std::promise<Listed>>();
    auto future = promise->get_future();
    services->screenCapture->getShareableContent(
        [promise](sc::ShareableContentRef content, rt::ErrorRef error) {
          promise->set_value({std::move(content), std::move(error)});
        });
    auto listed = awaitFor(future);
    if (!listed) return "getShareableContent timed out";
    if (listed->second) return "getShareableContent: " + describe(listed->second);
    if (!listed->first || listed->first->displays.empty()) return "no display";
    auto filter =
        sc::ContentFilter::displayExcludingApplications(listed->first->displays.front(), {}, {});
    auto config = std::make_shared<sc::StreamConfiguration>();
    config->width = kScreenWidth;
    config->height = kScreenHeight;
    config->minimumFrameInterval = media::makeTime(1, kFps);
    config->pixelFormat = media::kPixelFormat32BGRA;
    config->showsCursor = pass_.cursor;
    config->queueDepth = 3;
    stream_ = services->screenCapture->makeStream(filter, config, sink_);
    if (auto error = stream_->addStreamOutput(sink_, sc::kStreamOutputScreen, queue_))
      return "addStreamOutput: " + describe(error);
    auto e = completion([&](auto c) { stream_->startCapture(c); });
    if (!e || *e) return "startCapture: " + (e ? describe(*e) : "timed out");
    return "";
  }

  std::string stop() override {
    if (!stream_) return "";
    auto e = completion([&](auto c) { stream_->stopCapture(c); });
    if (auto x11Stream = std::dynamic_pointer_cast<x11::X11Stream>(stream_)) {
      std::lock_guard lock(delivered_->mutex);
      delivered_->streamCounted = true;
      delivered_->streamSkipped = x11Stream->framesSkipped();
      delivered_->streamUnchanged = x11Stream->framesUnchanged();
    }
    stream_.reset();
    if (!e || *e) return "stopCapture: " + (e ? describe(*e) : "timed out");
    return "";
  }

 private:
  const ModulePass& pass_;
  std::shared_ptr<Delivery> delivered_;
  std::shared_ptr<StreamSink> sink_;
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::makeSerialQueue("bench.samples");
  sc::StreamRef stream_;
};

void runModule(benchmark::State& state, const ModulePass& pass, Turn turn) {
  PassResult r;
  for (auto _ : state) {
    r = PassResult{};
    r.ran = true;
    Desktop* d = openDesktop();
    if (!d) {
      r.failure = "no X desktop";
      state.SkipWithError(r.failure.c_str());
      continue;
    }
    const double baseline = enterScene(*d, pass.scene, turn.freshBaseline);
    rt::setLogSink([](std::string_view) {});
    auto delivered = std::make_shared<Delivery>();
    delivered->meter = std::make_shared<Meter>(ownCpuSeconds, d->serverPid(), d->clientPid());
    delivered->measureCopies = pass.copies;
    if (!pass.window) {
      const harness::WindowGeometry g = d->client->geometry(d->screenWindow);
      delivered->markX = g.x;
      delivered->markY = g.y;
    }
    if (pass.copies) copies = CopyFigures{};
    std::unique_ptr<Capture> capture;
    if (pass.direct)
      capture = std::make_unique<StreamCapture>(pass, delivered);
    else
      capture = std::make_unique<ManagerCapture>(*d, pass, delivered);

    // The stream reads the setting when it starts, on its own strand; nothing else starts a
    // stream meanwhile.
    if (pass.wholeFrames) ::setenv("SCM_X11_FULL_FRAMES", "1", 1);
    if (pass.shmRows) ::setenv("SCM_X11_REGION_COPY", "shm-rows", 1);
    r.failure = capture->start();
    ::unsetenv("SCM_X11_FULL_FRAMES");
    ::unsetenv("SCM_X11_REGION_COPY");
    if (r.failure.empty()) {
      const auto started = Clock::now();
      while (delivered->buffers == 0 && Clock::now() - started < 10s)
        std::this_thread::sleep_for(10ms);
      if (delivered->buffers == 0) r.failure = "no frame in 10 s";
    }
    if (r.failure.empty()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
      const double seconds = pass.copies ? kCopySeconds : turn.seconds;
      Meter& meter = *delivered->meter;
      auto a = pass.perSecond ? std::optional(meter.now()) : meter.atNextFrame(2000ms);
      if (a) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      auto b = !a               ? std::nullopt
               : pass.perSecond ? std::optional(meter.now())
                                : meter.atNextFrame(2000ms);
      if (!a || !b)
        r.failure = "the capture stopped delivering frames";
      else
        fillFromSnapshots(r, *a, *b, baseline);
    }
    if (std::string stopped = capture->stop(); r.failure.empty()) r.failure = stopped;
    // Once stopped nothing more arrives: every buffer of the capture should have its record.
    r.buffersInAll = delivered->buffers;
    r.records = delivered->records;
    r.streamSkipped = delivered->streamSkipped;
    r.streamUnchanged = delivered->streamUnchanged;
    r.streamCounted = delivered->streamCounted;
    capture.reset();
    rt::setLogSink(nullptr);
    {
      std::lock_guard lock(delivered->mutex);
      if (r.failure.empty() && !delivered->streamError.empty())
        r.failure = "the stream ended: " + delivered->streamError;
      if (!pass.copies && !pass.perSecond) {
        countFrames(r, delivered->frameNumbers);
        r.undecodable = delivered->undecodable;
        r.paintMs = delivered->paintLatencyMs;
        r.ptsMs = delivered->ptsLatencyMs;
      }
      delivered->heldRecord.reset();
    }
    if (pass.copies) {
      copies.ran = true;
      copies.failure = r.failure;
    }
    if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
    state.SetIterationTime(std::max(r.seconds, 1e-3));
  }
  merge(results[pass.name], r);
  state.counters["fps"] = r.fps();
  state.counters["ms_per_frame"] = r.grossMs();
  state.counters["net_ms_per_frame"] = r.netMs();
}

// ---------------------------------------------------------------------------------------
// The passes, in the order they run

// The passes the ratio goals compare, run by turns in rounds: for each share of the screen
// that changes a frame, the module with and without the record, ximagesrc with and without
// its damage, x11grab; at 100% also the module reading every frame whole.
struct ChangeScene {
  Scene scene;
  std::string label;  // "" for the whole screen, whose passes keep their plain names
};
const std::vector<ChangeScene> changeScenes{{Scene::busyScreen, ""},
                                            {Scene::quarterScreen, ", 25% changing"},
                                            {Scene::tenthScreen, ", 10% changing"},
                                            {Scene::hundredthScreen, ", 1% changing"},
                                            {Scene::typingScreen, ", typing"}};
const std::string kBufferPass = "module display, buffer callback";
const std::string kRecordPass = "module display, buffer + record callbacks";
const std::string kWholeBufferPass = "module display whole frames, buffer callback";
const std::string kWholeRecordPass = "module display whole frames, buffer + record callbacks";
const std::string kShmRowsPass = "module display MIT-SHM rows, buffer callback";
const std::string kX11grabPass = "ffmpeg x11grab, cursor";
const std::string kDamagePass = "gstreamer ximagesrc, cursor";
const std::string kNoDamagePass = "gstreamer ximagesrc use-damage=false, cursor";

std::vector<ModulePass> comparedModulePasses(const ChangeScene& c) {
  std::vector<ModulePass> passes{
      {kBufferPass + c.label, c.scene, false, false, false, false},
      {kRecordPass + c.label, c.scene, false, true, false, false},
  };
  ModulePass rows{kShmRowsPass + c.label, c.scene, false, false, false, false};
  rows.shmRows = true;
  passes.push_back(rows);
  if (c.scene == Scene::busyScreen) {
    ModulePass whole{kWholeBufferPass, c.scene, false, false, false, false};
    whole.wholeFrames = true;
    passes.push_back(whole);
    whole.name = kWholeRecordPass;
    whole.record = true;
    passes.push_back(whole);
  }
  return passes;
}
std::vector<ToolPass> comparedToolPasses(const ChangeScene& c) {
  return {
      {kX11grabPass + c.label, c.scene, true, true, false},
      {kDamagePass + c.label, c.scene, false, true, false},
      {kNoDamagePass + c.label, c.scene, false, true, false, false},
  };
}
// The rest, once each, in this order.
const std::vector<ModulePass> modulePasses{
    {"module display, record vs memcpy", Scene::busyScreen, false, false, true, false},
    {"module stream alone, cursor", Scene::busyScreen, false, false, false, false, true, true},
    {"module stream alone, no cursor", Scene::busyScreen, false, false, false, false, true, false},
};
const std::vector<ToolPass> toolPasses{
    {"ffmpeg x11grab, no cursor", Scene::busyScreen, true, false, false},
    {"gstreamer ximagesrc, no cursor", Scene::busyScreen, false, false, false},
    {"gstreamer ximagesrc use-damage=false, no cursor", Scene::busyScreen, false, false, false,
     false},
};
const std::vector<ModulePass> halfRatePasses{
    {"module display, client at 30 fps", Scene::halfRateScreen, false, false, false, false},
};
const std::vector<ModulePass> staticPasses{
    {"module display, static desktop", Scene::staticScreen, false, false, false, true},
};
const std::vector<ToolPass> staticToolPasses{
    {"gstreamer ximagesrc, static desktop", Scene::staticScreen, false, true, false},
};
const std::vector<ModulePass> windowPasses{
    {"module window 800x600", Scene::busyWindow, true, false, false, false},
};
const std::vector<ToolPass> windowToolPasses{
    {"ffmpeg x11grab, window 800x600", Scene::busyWindow, true, true, true},
    {"gstreamer ximagesrc, window 800x600", Scene::busyWindow, false, true, true},
};

void registerPasses() {
  auto add = [](const std::string& name, const std::string& shown, auto run) {
    if (std::find(passOrder.begin(), passOrder.end(), name) == passOrder.end())
      passOrder.push_back(name);
    benchmark::RegisterBenchmark(shown.c_str(), run)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  };
  const Turn once{passSeconds, false};
  for (int round = 1; round <= rounds; ++round) {
    const std::string suffix = rounds > 1 ? ", round " + std::to_string(round) : "";
    for (const ChangeScene& c : changeScenes) {
      bool first = true;  // the first pass of a scene in a round looks at the server again
      for (const ModulePass& p : comparedModulePasses(c)) {
        const Turn turn{passSeconds / rounds, first};
        add(p.name, p.name + suffix, [p, turn](benchmark::State& s) { runModule(s, p, turn); });
        first = false;
      }
      for (const ToolPass& p : comparedToolPasses(c)) {
        const Turn turn{passSeconds / rounds, false};
        add(p.name, p.name + suffix, [p, turn](benchmark::State& s) { runTool(s, p, turn); });
      }
    }
  }
  auto addModule = [&](const std::vector<ModulePass>& passes) {
    for (const ModulePass& p : passes)
      add(p.name, p.name, [p, once](benchmark::State& s) { runModule(s, p, once); });
  };
  auto addTool = [&](const std::vector<ToolPass>& passes) {
    for (const ToolPass& p : passes)
      add(p.name, p.name, [p, once](benchmark::State& s) { runTool(s, p, once); });
  };
  addModule(modulePasses);
  addTool(toolPasses);
  addModule(halfRatePasses);
  addModule(staticPasses);
  addTool(staticToolPasses);
  addModule(windowPasses);
  addTool(windowToolPasses);
}

// ---------------------------------------------------------------------------------------
// The summary

const PassResult* figure(const std::string& name) {
  auto it = results.find(name);
  if (it == results.end() || !it->second.ran || !it->second.failure.empty()) return nullptr;
  return &it->second;
}

void goal(const std::string& what, double value, double limit, const char* unit) {
  std::printf("  %-62s %8.3f%s  goal <= %.3f%s  %s\n", what.c_str(), value, unit, limit, unit,
              value <= limit ? "PASS" : "FAIL");
}

void notMeasured(const std::string& what) {
  std::printf("  %-62s not measured  FAIL\n", what.c_str());
}

void ratioGoal(const std::string& what, const std::string& a, const std::string& b, double limit) {
  const PassResult* x = figure(a);
  const PassResult* y = figure(b);
  if (!x || !y || !x->frames || y->netMs() <= 0) return notMeasured(what);
  goal(what, x->netMs() / y->netMs(), limit, "x");
  if (x->roundNetMs.size() > 1 && x->roundNetMs.size() == y->roundNetMs.size()) {
    std::printf("  %-62s", "    by round:");
    for (std::size_t i = 0; i < x->roundNetMs.size(); ++i)
      std::printf(" %.3fx", y->roundNetMs[i] > 0 ? x->roundNetMs[i] / y->roundNetMs[i] : 0.0);
    std::printf("\n");
  }
}

// What a frame of the scene changes on the screen, in bytes (as the client paints it).
double changedBytesPerFrame(Scene scene) {
  const double mark = harness::pattern::kMarkWidth * harness::pattern::kMarkHeight * 4.0;
  if (scene == Scene::typingScreen) return kTypedGlyphs * 9.0 * 18.0 * 4.0 + mark;
  if (const int perMille = blockPerMille(scene)) {
    // The block's new place and the 8-pixel strip it leaves.
    const double side = std::sqrt(perMille / 1000.0);
    const double width = std::floor(kScreenWidth * side), height = std::floor(kScreenHeight * side);
    return (width + 8) * height * 4.0 + mark;
  }
  return static_cast<double>(kScreenWidth) * kScreenHeight * 4.0;
}

// This machine's memory-copy speed for frame-sized copies that miss the caches, bytes a second.
double memcpyBytesPerSecond() {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  std::vector<std::uint8_t> from(kSize, 1), to(kSize, 0);
  std::memcpy(to.data(), from.data(), kSize);  // pages in
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    std::memcpy(to.data(), from.data(), kSize);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(to.data());
    if (seconds > 0) best = std::max(best, kSize / seconds);
  }
  return best;
}

bool isPerSecond(const std::string& name) { return name.find("static") != std::string::npos; }

void printSummary() {
  std::printf("\n=== X11 capture summary: %dx%d @ %d fps, %.0f s per pass", kScreenWidth,
              kScreenHeight, kFps, passSeconds);
  if (desktop && desktop->server) std::printf(", Xvfb %s", desktop->display().c_str());
  std::printf(" ===\n");
  if (desktop && !desktop->failure.empty()) std::printf("  %s\n", desktop->failure.c_str());
  if (desktop)
    for (const auto& [scene, rates] : desktop->baselineRates) {
      std::printf("  X server with nothing capturing (%s): %.1f%% of a core", sceneName(scene),
                  mean(rates) * 100);
      if (rates.size() > 1)
        std::printf(" (mean of %zu looks, %.1f-%.1f%%)", rates.size(),
                    *std::min_element(rates.begin(), rates.end()) * 100,
                    *std::max_element(rates.begin(), rates.end()) * 100);
      std::printf("\n");
    }
  if (rounds > 1)
    std::printf(
        "  The compared passes ran by turns in %d rounds of %.1f s, each round after a fresh "
        "look at the X server's own cost; their figures are the rounds' sums\n",
        rounds, passSeconds / rounds);
  std::printf(
      "  CPU per frame = capturing process + X server (ms of CPU per delivered frame); "
      "net = less the X server's CPU with nothing capturing\n");
  std::printf("  %-48s %6s %7s %9s %9s %9s %9s\n", "pass", "fps", "frames", "capt ms", "X ms",
              "gross ms", "net ms");
  for (const std::string& name : passOrder) {
    auto it = results.find(name);
    if (it == results.end() || !it->second.ran) continue;
    const PassResult& r = it->second;
    if (!r.failure.empty()) {
      std::printf("  %-48s failed: %s\n", name.c_str(), r.failure.c_str());
      continue;
    }
    if (name.find("record vs memcpy") != std::string::npos) continue;
    if (isPerSecond(name)) {
      std::printf("  %-48s %6.1f %7llu   per second: capturer %.1f ms, X %.1f ms, net %.1f ms\n",
                  name.c_str(), r.fps(), static_cast<unsigned long long>(r.frames),
                  r.capturerCpu * 1e3 / r.seconds, r.serverCpu * 1e3 / r.seconds,
                  r.netCpuPerSecond() * 1e3);
      continue;
    }
    const double n = r.frames ? static_cast<double>(r.frames) : 1;
    std::printf("  %-48s %6.1f %7llu %9.3f %9.3f %9.3f %9.3f\n", name.c_str(), r.fps(),
                static_cast<unsigned long long>(r.frames), r.capturerCpu * 1e3 / n,
                r.serverCpu * 1e3 / n, r.grossMs(), r.netMs());
  }
  {
    const PassResult* busy = figure("module display, buffer callback");
    if (busy && busy->seconds > 0)
      std::printf("  %-48s %6s %7s   per second: net %.1f ms\n",
                  "(module display, buffer callback)", "", "", busy->netCpuPerSecond() * 1e3);
  }

  std::printf(
      "\n  The module's frames (numbers and paint times decoded from the client's pattern; "
      "missing = painted during the pass, never delivered)\n");
  for (const std::string& name : passOrder) {
    const PassResult* r = figure(name);
    if (!r || !r->decoded) continue;
    std::printf(
        "  %-48s decoded %llu (undecodable %llu), distinct %llu, missing %llu, repeated "
        "%llu, out of order %llu\n",
        name.c_str(), static_cast<unsigned long long>(r->framesDecoded),
        static_cast<unsigned long long>(r->undecodable),
        static_cast<unsigned long long>(r->distinct), static_cast<unsigned long long>(r->missing),
        static_cast<unsigned long long>(r->duplicates),
        static_cast<unsigned long long>(r->outOfOrder));
    std::printf(
        "  %-48s paint->callback p50 %.2f ms p99 %.2f ms max %.2f ms; capture time->"
        "callback p50 %.2f ms p99 %.2f ms\n",
        "", r->paintP50, r->paintP99, r->paintMax, r->ptsP50, r->ptsP99);
    if (r->streamCounted)
      std::printf(
          "  %-48s stream: ticks with nothing changed %llu, frames skipped for want of a "
          "free buffer %llu (whole capture)\n",
          "", static_cast<unsigned long long>(r->streamUnchanged),
          static_cast<unsigned long long>(r->streamSkipped));
    if (name.find("record") != std::string::npos)
      std::printf("  %-48s records %llu for %llu buffers (whole capture)\n", "",
                  static_cast<unsigned long long>(r->records),
                  static_cast<unsigned long long>(r->buffersInAll));
  }

  if (copies.ran) {
    std::printf(
        "\n  Record build vs memcpy out of the same shared-memory frame (%zux%zu, stride "
        "%zu); by turns, each is the first to read the frame the X server just wrote\n",
        copies.width, copies.height, copies.bytesPerRow);
    if (!copies.failure.empty()) std::printf("  failed: %s\n", copies.failure.c_str());
    auto row = [](const char* what, const std::vector<double>& v) {
      std::printf("  %-62s p50 %.3f ms  mean %.3f ms  (%zu frames)\n", what, percentile(v, 50),
                  mean(v), v.size());
    };
    row("record build (recycled pool buffers; host keeps the previous)", copies.recordMs);
    row("memcpy into one reused buffer", copies.reusedMs);
    row("memcpy into 3 rotating buffers", copies.rotatingMs);
    row("memcpy into fresh pages (a new mapping per frame)", copies.freshMs);
    row("memcpy again from the now cached source (hot)", copies.hotMs);
    // Only scaled frames and sources the server cannot read as opaque pay this pass; a 1:1
    // display frame of a depth-24 screen is read opaque by the server and skips it.
    row("alpha pass of scaled frames (frames::makeOpaque), on that copy", copies.opaqueMs);
    const double record = percentile(copies.recordMs, 50);
    const double rotating = percentile(copies.rotatingMs, 50);
    if (rotating > 0 && record > 0)
      std::printf(
          "  record / memcpy: %.2fx against rotating buffers, both cold (the fair "
          "figure); %.2fx against one reused buffer; %.2fx against a hot-cache memcpy; "
          "%.2fx against fresh pages\n",
          record / rotating, record / std::max(1e-9, percentile(copies.reusedMs, 50)),
          record / std::max(1e-9, percentile(copies.hotMs, 50)),
          record / std::max(1e-9, percentile(copies.freshMs, 50)));
  }

  // The screen changing in part: what each costs per frame, beside the physical floor (the
  // bytes that changed, copied once at this machine's memory-copy speed).
  const double bandwidth = memcpyBytesPerSecond();
  std::printf(
      "\n  The screen changing in part (net ms of CPU per frame; floor = changed bytes at this "
      "machine's memcpy speed, %.1f GB/s)\n",
      bandwidth / 1e9);
  std::printf("  %-16s %10s %8s %9s %9s %9s %9s %9s %9s %9s %9s\n", "changing", "bytes/frm",
              "floor", "module", "+record", "shm rows", "whole", "+record", "ximg dmg",
              "ximg -dmg", "x11grab");
  auto net = [](const std::string& name) {
    const PassResult* r = figure(name);
    return r && r->frames ? r->netMs() : -1.0;
  };
  for (const ChangeScene& c : changeScenes) {
    const double bytes = changedBytesPerFrame(c.scene);
    const bool whole = c.scene == Scene::busyScreen;
    std::printf("  %-16s %10.0f %8.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f\n",
                c.label.empty() ? "100%" : c.label.substr(2).c_str(), bytes,
                bandwidth > 0 ? bytes / bandwidth * 1e3 : 0.0, net(kBufferPass + c.label),
                net(kRecordPass + c.label), net(kShmRowsPass + c.label),
                whole ? net(kWholeBufferPass) : -1.0,
                whole ? net(kWholeRecordPass) : -1.0, net(kDamagePass + c.label),
                net(kNoDamagePass + c.label), net(kX11grabPass + c.label));
  }
  std::printf(
      "  (module: the X server copies the changes by an XRender composite clipped to them; shm "
      "rows: by MIT-SHM GetImage of whole rows; whole: every frame read whole; -1: not run or "
      "failed)\n");
  for (const ChangeScene& c : changeScenes)
    if (const double rows = net(kShmRowsPass + c.label), composite = net(kBufferPass + c.label);
        rows > 0 && composite > 0)
      std::printf("  %-16s composite / MIT-SHM rows: %.3fx\n",
                  c.label.empty() ? "100%" : c.label.substr(2).c_str(), composite / rows);

  std::printf("\n  Goals\n");
  const std::string buffer = kBufferPass;
  const std::string record = kRecordPass;
  // ximagesrc's cheaper configuration with the cursor is the reference.
  std::string ximagesrc = kDamagePass;
  if (const PassResult* other = figure(kNoDamagePass);
      other && other->frames && (!figure(ximagesrc) || other->netMs() < figure(ximagesrc)->netMs()))
    ximagesrc = kNoDamagePass;
  ratioGoal("module (buffer callback) / " + ximagesrc.substr(10), buffer, ximagesrc, 1.0);
  ratioGoal("module (buffer callback) / x11grab, both with cursor", buffer, kX11grabPass, 0.55);
  ratioGoal("module (with record) / x11grab, both with cursor", record, kX11grabPass, 0.85);
  // Frames that cost what changed in them; with the record the same within 1.2 times.
  ratioGoal("100%: module / its whole-frame path", buffer, kWholeBufferPass, 1.05);
  ratioGoal("100%: module with record / its whole-frame path", record, kWholeRecordPass,
            1.05 * 1.2);
  const std::string tenth = ", 10% changing", hundredth = ", 1% changing", typing = ", typing";
  ratioGoal("10%: module / its 100%", buffer + tenth, buffer, 0.3);
  ratioGoal("10%: module / ximagesrc use-damage=true at 10%", buffer + tenth, kDamagePass + tenth,
            0.5);
  ratioGoal("1%: module / its 100%", buffer + hundredth, buffer, 0.1);
  ratioGoal("typing: module / its 100%", buffer + typing, buffer, 0.1);
  ratioGoal("10%: module with record / its 100%", record + tenth, record, 0.3 * 1.2);
  ratioGoal("10%: module with record / ximagesrc use-damage=true at 10%", record + tenth,
            kDamagePass + tenth, 0.5 * 1.2);
  ratioGoal("1%: module with record / its 100%", record + hundredth, record, 0.1 * 1.2);
  ratioGoal("typing: module with record / its 100%", record + typing, record, 0.1 * 1.2);
  {
    const PassResult* still = figure("module display, static desktop");
    const PassResult* busy = figure(buffer);
    if (still && busy && busy->netCpuPerSecond() > 0)
      goal("module static / busy desktop, CPU per second",
           std::max(0.0, still->netCpuPerSecond()) / busy->netCpuPerSecond(), 0.1, "x");
    else
      notMeasured("module static / busy desktop, CPU per second");
  }
  std::vector<std::string> delivering{"module display, client at 30 fps", "module window 800x600"};
  for (const ChangeScene& c : changeScenes) {
    delivering.push_back(buffer + c.label);
    delivering.push_back(record + c.label);
  }
  delivering.push_back(kWholeBufferPass);
  delivering.push_back(kWholeRecordPass);
  for (const std::string& name : delivering) {
    const PassResult* r = figure(name);
    if (!r || !r->decoded || !r->framesDecoded) {
      notMeasured("frames lost, " + name);
      continue;
    }
    goal("frames lost, " + name, static_cast<double>(r->missing + r->undecodable), 0, "");
    if (name.find("record") != std::string::npos)
      goal("records lost, " + name,
           static_cast<double>(r->buffersInAll) - static_cast<double>(r->records), 0, "");
    goal("paint->callback p99, " + name, r->paintP99, 1000.0 / kFps, " ms");
  }
}

}  // namespace
}  // namespace scm

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      scm::passSeconds = std::stod(arg.substr(10));
      continue;
    }
    if (arg.rfind("--warmup=", 0) == 0) {
      scm::warmUpSeconds = std::stod(arg.substr(9));
      continue;
    }
    if (arg.rfind("--rounds=", 0) == 0) {
      scm::rounds = std::max(1, std::stoi(arg.substr(9)));
      continue;
    }
    args.push_back(argv[i]);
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
