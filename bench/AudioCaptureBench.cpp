// What capturing system audio costs, the module next to parec, in one run on one private
// sound server (pipewire-pulse, a null sink as the default output) while a player of ours
// (this program again, in its own process, so the module's own-process exclusion does not
// hide it) plays a click every 250 ms into the sink:
//  - CPU per second of audio capture: the capturing process plus the sound server's processes,
//    less what the server spends playing with nothing capturing (each process's CPU-time
//    clock), measured right before and right after each pass, so that the machine's drift over
//    a run does not decide the figure. parec and the module take turns, in rounds, for the same
//    reason. Capture cost only on both sides: parec's output is read and searched for clicks
//    in this process, which is not counted for parec, so where the module captures inside this
//    process the same work of ours (the audio callback's click finding and bookkeeping, timed
//    around every call on the calling thread's CPU clock, and the thread reading the player's
//    output) is taken out of this process's figure;
//  - latency from the player's write of a click into the sink to the host's callback (for
//    parec: to our read of its output), p50 and p99;
//  - gaps in the module's audio over 60 s (presentation times that do not follow on);
//  - what one hand-over to the worker pool costs on this machine (the module has one per
//    buffer, parec none), and what the module's figure would be if that were all it added.
// The goals are printed beside the figures; nothing here fails a build or a test.
//
// Flags (besides Google Benchmark's): --seconds=N (default 60) sets the module's measured time,
// split over the rounds; parec's takes half of it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/defer.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/pulse/PulseAudio.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "programs/harness/SoundServer.h"
#include "programs/harness/XServer.h"

extern char** environ;

namespace scm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double moduleSeconds = 60;
constexpr double kWarmUpSeconds = 2;
constexpr double kIdleSeconds = 2;  // each measure of the server with nothing capturing
constexpr int kRounds = 4;
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kChunkFrames = kRate / 100;  // the player writes 10 ms at a time
constexpr int kClickEveryChunks = 25;      // a click every 250 ms
constexpr int kClickFrames = 48;           // 1 ms at full scale
constexpr float kClickLevel = 0.8f, kThreshold = 0.4f;

std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double clockSeconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of every thread of a process, in seconds; 0 when the process is gone. The same
// nanosecond clock as ownCpuSeconds(), so that another process's figure and ours compare
// (/proc/<pid>/stat rounds to clock ticks, 10 ms, a large part of a pass's figure).
double processCpuSeconds(int pid) {
  clockid_t clock{};
  if (clock_getcpuclockid(pid, &clock) != 0) return 0;
  return clockSeconds(clock);
}

double ownCpuSeconds() { return clockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

std::int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// ---------------------------------------------------------------------------------------
// The player (this program with --play): silence with a click at the start of every 25th
// chunk, written in 10 ms chunks on its own clock; prints "click <steady ns>" as each click is
// handed to the server.

int play() {
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Two chunks queued: little enough to keep the player's own latency small.
  attr.tlength = static_cast<std::uint32_t>(2 * kChunkFrames * kChannels * sizeof(float));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  std::unique_ptr<pa_simple, void (*)(pa_simple*)> stream(
      pa_simple_new(nullptr, "scm-bench-player", PA_STREAM_PLAYBACK, nullptr, "clicks", &format,
                    nullptr, &attr, &error),
      pa_simple_free);
  if (!stream) {
    std::fprintf(stderr, "player: %s\n", pa_strerror(error));
    return 1;
  }
  std::vector<float> silence(kChunkFrames * kChannels, 0.0f), click = silence;
  std::fill(click.begin(), click.begin() + kClickFrames * kChannels, kClickLevel);
  auto next = Clock::now();
  for (std::uint64_t chunk = 0;; ++chunk) {
    const bool isClick = chunk % kClickEveryChunks == 0;
    const std::vector<float>& data = isClick ? click : silence;
    const std::int64_t written = steadyNowNs();
    if (pa_simple_write(stream.get(), data.data(), data.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "player: %s\n", pa_strerror(error));
      return 1;
    }
    if (isClick) {
      // How long until what was just written plays into the sink.
      const pa_usec_t latency = pa_simple_get_latency(stream.get(), &error);
      std::printf("click %lld %lld\n", static_cast<long long>(written),
                  static_cast<long long>(latency) * 1000);
      std::fflush(stdout);
    }
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
}

// ---------------------------------------------------------------------------------------
// Child processes

// A program whose standard output goes to `onData` (on a reader thread) and standard error to
// a kept tail. Stopped (SIGTERM, then SIGKILL) and reaped by its own pid.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               std::function<void(const char*, std::size_t)> onData)
      : onData_(std::move(onData)) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    readFd_ = out[0];
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string prefix = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(env.begin(), env.end(),
                       [&](const std::string& x) { return x.rfind(prefix, 0) == 0; }))
        env.push_back(entry);
    }
    std::vector<std::string> args = argv;
    std::vector<char*> argvPtrs, envPtrs;
    for (std::string& a : args) argvPtrs.push_back(a.data());
    argvPtrs.push_back(nullptr);
    for (std::string& e : env) envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, argvPtrs[0], &actions, nullptr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(readFd_);
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    pid_ = pid;
    reader_ = std::thread([this] {
      char chunk[16384];
      for (;;) {
        const ssize_t n = read(readFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        onData_(chunk, static_cast<std::size_t>(n));
      }
    });
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  int pid() const { return pid_; }

  // The CPU time of the thread reading the program's output (in this process), in seconds.
  double readerCpuSeconds() {
    clockid_t clock{};
    if (!reader_.joinable() || pthread_getcpuclockid(reader_.native_handle(), &clock) != 0)
      return 0;
    return clockSeconds(clock);
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const auto bound = Clock::now() + 3s;
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > bound) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) close(readFd_);
    readFd_ = -1;
  }

 private:
  std::function<void(const char*, std::size_t)> onData_;
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::thread reader_;
};

// ---------------------------------------------------------------------------------------
// Clicks: written by the player, found in what a capturer delivers

// The player's click times, from its output lines. Thread-safe.
class ClickLog {
 public:
  void onData(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    pending_.append(data, size);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = pending_.substr(start, end - start);
      if (line.rfind("click ", 0) == 0) {
        char* end = nullptr;
        const long long written = std::strtoll(line.c_str() + 6, &end, 10);
        const long long latency = std::strtoll(end, nullptr, 10);
        writes_.push_back(written);
        played_[written] = written + latency;
      }
    }
    pending_.erase(0, start);
  }
  // The latest click written at or before `ns`, if one was written less than a click period
  // before it.
  std::optional<std::int64_t> writtenBefore(std::int64_t ns) const {
    std::lock_guard lock(mutex_);
    auto it = std::upper_bound(writes_.begin(), writes_.end(), ns);
    if (it == writes_.begin()) return std::nullopt;
    --it;
    if (ns - *it > 240'000'000) return std::nullopt;
    return *it;
  }
  // When the sink played the click written at `written` (the write plus the player's
  // playback latency then).
  std::int64_t playedAt(std::int64_t written) const {
    std::lock_guard lock(mutex_);
    auto it = played_.find(written);
    return it == played_.end() ? written : it->second;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return writes_.size();
  }
  std::size_t countBetween(std::int64_t from, std::int64_t to) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        writes_.begin(), writes_.end(), [&](std::int64_t w) { return w >= from && w < to; }));
  }

 private:
  mutable std::mutex mutex_;
  std::string pending_;
  std::vector<std::int64_t> writes_;
  std::map<std::int64_t, std::int64_t> played_;
};

// Finds click onsets in interleaved float frames (the first channel) and keeps their arrival
// times, for matching with the player's writes once a pass is over: by then the player's line
// for every click has come in, and the clicks written near the end have arrived. A click
// split across two deliveries is one onset (the quiet run carries over). One thread.
class ClickFinder {
 public:
  void onFrames(const float* samples, std::size_t frames, std::int64_t arrivedNs) {
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = std::fabs(samples[i * kChannels]);
      if (v >= kThreshold && quietFrames_ >= kRate / 20) onsets.push_back(arrivedNs);
      quietFrames_ = v < kThreshold ? quietFrames_ + 1 : 0;
    }
  }
  std::vector<std::int64_t> onsets;  // arrival times, steady ns

 private:
  std::size_t quietFrames_ = kRate;
};

// ---------------------------------------------------------------------------------------
// Results

struct AudioResult {
  bool ran = false;
  std::string failure;
  double seconds = 0;
  // capturerCpu is capture cost only: the capturing process less benchCpu where that ran in
  // it (the module's passes); for parec, benchCpu is shown and was never in capturerCpu.
  double capturerCpu = 0, serverCpu = 0, serverBaseline = 0, benchCpu = 0;
  bool benchInCapturer = false;
  std::size_t clicksWritten = 0;    // in the measured time
  std::vector<double> latenciesMs;  // from the player's write, one per click found
  std::vector<double> fromSinkMs;   // from the sink's playing of it
  std::uint64_t unmatched = 0;      // onsets that follow no click of the player's
  std::uint64_t repeated = 0;       // further onsets for a click already found
  // Module only: timing continuity.
  std::uint64_t buffers = 0, frames = 0, gaps = 0, overlaps = 0;
  double worstGapMs = 0;
  double netCpuPerSecond() const {
    return seconds > 0 ? (capturerCpu + serverCpu - serverBaseline) / seconds : 0;
  }
};
AudioResult parecResult, moduleResult, aloneResult, aloneExcludingResult;

// Long enough after the measured time for the clicks written in it to arrive; one arriving
// later than a click period after its write is not matched with it anyway.
constexpr auto kArrivalGrace = 300ms;

// Matches the onsets a capturer delivered with the clicks the player wrote in [from, to): each
// onset goes with the latest click written before it (within a click period), and counts for
// that click once. Onsets of clicks written outside [from, to) are left out either way.
void matchClicks(AudioResult& r, const ClickLog& log, const std::vector<std::int64_t>& onsets,
                 std::int64_t from, std::int64_t to) {
  r.clicksWritten += log.countBetween(from, to);
  std::vector<std::int64_t> found;
  for (const std::int64_t arrived : onsets) {
    if (arrived < from) continue;
    const std::optional<std::int64_t> written = log.writtenBefore(arrived);
    if (!written) {
      ++r.unmatched;
      continue;
    }
    if (*written < from || *written >= to) continue;
    if (std::find(found.begin(), found.end(), *written) != found.end()) {
      ++r.repeated;
      continue;
    }
    found.push_back(*written);
    r.latenciesMs.push_back(static_cast<double>(arrived - *written) * 1e-6);
    r.fromSinkMs.push_back(static_cast<double>(arrived - log.playedAt(*written)) * 1e-6);
  }
}

std::string setupFailure;

// The server's CPU per second while the player plays and nothing captures, over each idle
// measure: the passes' baselines come from those next to them.
std::vector<double> idleRates;

struct Servers {
  std::unique_ptr<harness::XServer> x;
  std::unique_ptr<harness::SoundServer> sound;
  ClickLog clicks;
  std::vector<std::string> env;          // what a client needs to reach the sound server
  std::unique_ptr<ChildProcess> player;  // feeds `clicks`, so it stops first
  std::vector<int> soundPids;            // the sound server's processes
};
std::unique_ptr<Servers> servers;
std::string selfPath;

double soundServerCpu() {
  double sum = 0;
  for (int pid : servers->soundPids) sum += processCpuSeconds(pid);
  return sum;
}

// The sound server's processes among those this process started (and theirs): the harness
// starts them, so they are found by ancestry and name.
std::vector<int> findSoundServerPids() {
  std::map<int, std::pair<int, std::string>> processes;  // pid -> (parent, name)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    processes[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
  }
  std::vector<int> found;
  const int self = getpid();
  for (const auto& [pid, info] : processes) {
    const std::string& comm = info.second;
    if (comm != "pipewire" && comm != "pipewire-pulse" && comm != "wireplumber") continue;
    for (int up = info.first, hops = 0; up > 1 && hops < 16; ++hops) {
      if (up == self) {
        found.push_back(pid);
        break;
      }
      auto it = processes.find(up);
      if (it == processes.end()) break;
      up = it->second.first;
    }
  }
  return found;
}

Servers* openServers() {
  if (servers) return setupFailure.empty() ? servers.get() : nullptr;
  servers = std::make_unique<Servers>();
  try {
    harness::XServerOptions options;
    options.monitors = {{"bench", 0, 0, 640, 480}};
    options.windowManager = false;
    servers->x = std::make_unique<harness::XServer>(options);
    servers->sound = std::make_unique<harness::SoundServer>();
    servers->env = servers->sound->clientEnvironment();
    servers->soundPids = findSoundServerPids();
    if (servers->soundPids.empty())
      throw std::runtime_error("the sound server's processes are not found");
    Servers* s = servers.get();
    s->player = std::make_unique<ChildProcess>(
        std::vector<std::string>{selfPath, "--play"}, s->env,
        [s](const char* data, std::size_t size) { s->clicks.onData(data, size); });
    const auto bound = Clock::now() + 10s;
    while (s->clicks.count() < 2 && Clock::now() < bound) std::this_thread::sleep_for(10ms);
    if (s->clicks.count() < 2) throw std::runtime_error("the player does not play");
  } catch (const std::exception& e) {
    setupFailure = std::string("cannot set up the servers: ") + e.what();
    std::fprintf(stderr, "%s\n", setupFailure.c_str());
    return nullptr;
  }
  return servers.get();
}

// What the server spends per second with nothing capturing, over the next kIdleSeconds.
double idleServerRate() {
  const double c0 = soundServerCpu();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
  const double rate =
      (soundServerCpu() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
  idleRates.push_back(rate);
  return rate;
}

// A pass's baseline: the server's idle rate before and after it, over its measured time.
void addBaseline(AudioResult& r, double passSeconds, double before, double after) {
  r.serverBaseline += (before + after) / 2 * passSeconds;
}

// ---------------------------------------------------------------------------------------
// parec

// One parec pass of `seconds` after a warm-up, added to `r`; returns the time measured.
double parecPass(AudioResult& r, Servers& s, double seconds) {
  ClickFinder finder;
  std::mutex mutex;  // the finder is fed on the reader thread, read here
  std::string partial;
  double measured = 0;
  try {
    ChildProcess parec(
        {"parec", "--device=" + std::string(harness::SoundServer::kOutput) + ".monitor",
         "--format=float32le", "--rate=" + std::to_string(kRate),
         "--channels=" + std::to_string(kChannels), "--latency-msec=10", "--raw",
         "--client-name=scm-bench-parec"},
        s.env, [&](const char* data, std::size_t size) {
          const std::int64_t arrived = steadyNowNs();
          std::lock_guard lock(mutex);
          partial.append(data, size);
          const std::size_t frameBytes = kChannels * sizeof(float);
          const std::size_t frames = partial.size() / frameBytes;
          std::vector<float> samples(frames * kChannels);
          std::memcpy(samples.data(), partial.data(), frames * frameBytes);
          partial.erase(0, frames * frameBytes);
          finder.onFrames(samples.data(), frames, arrived);
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
    const std::int64_t w0 = steadyNowNs();
    const double p0 = processCpuSeconds(parec.pid()), s0 = soundServerCpu();
    const double b0 = parec.readerCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double p1 = processCpuSeconds(parec.pid()), s1 = soundServerCpu();
    const double b1 = parec.readerCpuSeconds();
    measured = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::int64_t w1 = steadyNowNs();
    std::this_thread::sleep_for(kArrivalGrace);
    const std::size_t found = r.latenciesMs.size();
    {
      std::lock_guard lock(mutex);
      matchClicks(r, s.clicks, finder.onsets, w0, w1);
    }
    r.seconds += measured;
    r.capturerCpu += p1 - p0;
    r.serverCpu += s1 - s0;
    r.benchCpu += b1 - b0;  // our reading and click finding, in this process: not parec's
    if (r.latenciesMs.size() == found) r.failure = "parec delivered no clicks";
  } catch (const std::exception& e) {
    r.failure = e.what();
  }
  return measured;
}

// ---------------------------------------------------------------------------------------
// The module, through CCaptureManager (audio only)

template <typename Call>
std::optional<rt::ErrorRef> completion(Call call) {
  auto promise = std::make_shared<std::promise<rt::ErrorRef>>();
  auto future = promise->get_future();
  call([promise](rt::ErrorRef error) { promise->set_value(std::move(error)); });
  if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string describe(const rt::ErrorRef& error) { return error ? error->description() : ""; }

// What the host's audio callback sees; shared with the callback.
struct AudioDelivery {
  std::mutex mutex;
  ClickFinder finder;
  bool measuring = false;
  // CPU time spent in onAudio, on the threads calling it: the bench's, not the capture's.
  std::atomic<std::int64_t> analysisNs{0};
  std::uint64_t buffers = 0, frames = 0, gaps = 0, overlaps = 0;
  double worstGapMs = 0;
  std::optional<double> expectedNext;  // seconds
  std::string problem;
};

void analyse(AudioDelivery& d, const media::SampleBufferRef& sample) {
  const std::int64_t arrived = steadyNowNs();
  if (!sample) return;
  const media::AudioStreamBasicDescription* format =
      sample->formatDescription() ? sample->formatDescription()->streamBasicDescription() : nullptr;
  std::lock_guard lock(d.mutex);
  if (!format || sample->audioBuffers().empty()) {
    d.problem = "an audio sample without a format or data";
    return;
  }
  const auto n = static_cast<std::size_t>(sample->numSamples());
  const double pts = media::seconds(sample->presentationTimeStamp());
  if (d.measuring) {
    ++d.buffers;
    d.frames += n;
    if (d.expectedNext) {
      const double offMs = (pts - *d.expectedNext) * 1e3;
      if (offMs > 1.0) ++d.gaps;
      if (offMs < -1.0) ++d.overlaps;
      d.worstGapMs = std::max(d.worstGapMs, std::fabs(offMs));
    }
  }
  d.expectedNext = pts + static_cast<double>(n) / format->mSampleRate;
  // Interleaved float: one buffer; non-interleaved: the first channel's buffer is enough.
  const rt::Data& data = sample->audioBuffers().front();
  if (!data) return;
  const bool interleaved = sample->audioBuffers().size() == 1;
  const std::size_t channels = interleaved ? format->mChannelsPerFrame : 1;
  const std::size_t available = data->size() / (sizeof(float) * std::max<std::size_t>(channels, 1));
  const std::size_t frames = std::min(n, available);
  std::vector<float> samples(frames * channels), first(frames * kChannels);
  std::memcpy(samples.data(), data->data(), samples.size() * sizeof(float));
  for (std::size_t i = 0; i < frames; ++i) first[i * kChannels] = samples[i * channels];
  d.finder.onFrames(first.data(), frames, arrived);
}

// The host's audio callback: the analysis, timed on the calling thread's CPU clock.
void onAudio(AudioDelivery& d, const media::SampleBufferRef& sample) {
  const std::int64_t started = threadCpuNs();
  analyse(d, sample);
  d.analysisNs.fetch_add(threadCpuNs() - started, std::memory_order_relaxed);
}

// Lets a started capture run for `seconds` after a warm-up and adds to `r` what it delivered
// meanwhile; returns the time measured. This process's CPU is the module's plus ours: our part
// (the callback's analysis and the thread reading the player's output) is measured over the
// same time and taken out.
double measure(AudioResult& r, Servers& s, AudioDelivery& delivered, double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  {
    std::lock_guard lock(delivered.mutex);
    delivered.measuring = true;
  }
  const std::int64_t w0 = steadyNowNs();
  const double s0 = soundServerCpu();
  const double c0 = ownCpuSeconds(), b0 = s.player->readerCpuSeconds();
  const std::int64_t a0 = delivered.analysisNs.load(std::memory_order_relaxed);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::int64_t a1 = delivered.analysisNs.load(std::memory_order_relaxed);
  const double c1 = ownCpuSeconds(), b1 = s.player->readerCpuSeconds();
  const double s1 = soundServerCpu();
  const double measured = std::chrono::duration<double>(Clock::now() - t0).count();
  r.seconds += measured;
  {
    std::lock_guard lock(delivered.mutex);
    delivered.measuring = false;
  }
  const std::int64_t w1 = steadyNowNs();
  std::this_thread::sleep_for(kArrivalGrace);
  std::lock_guard lock(delivered.mutex);
  matchClicks(r, s.clicks, delivered.finder.onsets, w0, w1);
  const double bench = static_cast<double>(a1 - a0) * 1e-9 + (b1 - b0);
  r.benchCpu += bench;
  r.benchInCapturer = true;
  r.capturerCpu += c1 - c0 - bench;
  r.serverCpu += s1 - s0;
  r.buffers += delivered.buffers;
  r.frames += delivered.frames;
  r.gaps += delivered.gaps;
  r.overlaps += delivered.overlaps;
  r.worstGapMs = std::max(r.worstGapMs, delivered.worstGapMs);
  if (!delivered.problem.empty())
    r.failure = delivered.problem;
  else if (!delivered.buffers)
    r.failure = "no audio delivered";
  return measured;
}

void setCounters(benchmark::State& state, const AudioResult& r) {
  state.counters["cpu_ms_per_s"] = r.netCpuPerSecond() * 1e3;
  state.counters["p99_ms"] = percentile(r.latenciesMs, 99);
  state.counters["gaps"] = static_cast<double>(r.gaps);
}

// One pass of the module through CCaptureManager, as a host captures audio (its own process's
// playback left out), added to `r`; returns the time measured.
double modulePass(AudioResult& r, Servers& s, manager::ScreenCaptureManager& m, double seconds) {
  auto delivered = std::make_shared<AudioDelivery>();
  m.setAudioBufferCallback(
      [delivered](const media::SampleBufferRef& sample) { onAudio(*delivered, sample); });
  double measured = 0;
  if (auto e = completion([&](auto c) { m.startAudioOnlyCapture(c); }); !e || *e)
    r.failure = "startAudioOnlyCapture: " + (e ? describe(*e) : "timed out");
  else
    measured = measure(r, s, *delivered, seconds);
  if (auto stopped = completion([&](auto c) { m.stopCapture(c); }); !stopped || *stopped)
    if (r.failure.empty())
      r.failure = "stopCapture: " + (stopped ? describe(*stopped) : "timed out");
  m.setAudioBufferCallback(nullptr);
  return measured;
}

// parec and the module in turns, kRounds of each, every pass between two measures of the
// server with nothing capturing.
void BM_ParecAndModule(benchmark::State& state) {
  for (auto _ : state) {
    parecResult = AudioResult{};
    moduleResult = AudioResult{};
    parecResult.ran = moduleResult.ran = true;
    Servers* s = openServers();
    if (!s) {
      parecResult.failure = moduleResult.failure = setupFailure;
      state.SkipWithError(setupFailure.c_str());
      continue;
    }
    // The engine logs every audio buffer; a host's log goes somewhere, ours nowhere (the
    // lines are still made).
    rt::setLogSink([](std::string_view) {});
    try {
      x11::DesktopPeripherals peripherals;
      peripherals.systemAudio = pulse::makeSystemAudioSource({s->sound->address()});
      platform::install(x11::openDesktop(s->x->display(), std::move(peripherals)));
    } catch (const std::exception& e) {
      moduleResult.failure = std::string("cannot open the desktop: ") + e.what();
    }
    auto m = manager::ScreenCaptureManager::create();
    double idle = idleServerRate();
    for (int round = 0; round < kRounds; ++round) {
      if (parecResult.failure.empty()) {
        const double measured = parecPass(parecResult, *s, moduleSeconds / 2 / kRounds);
        const double after = idleServerRate();
        addBaseline(parecResult, measured, idle, after);
        idle = after;
      }
      if (moduleResult.failure.empty()) {
        const double measured = modulePass(moduleResult, *s, *m, moduleSeconds / kRounds);
        const double after = idleServerRate();
        addBaseline(moduleResult, measured, idle, after);
        idle = after;
      }
    }
    m.reset();
    platform::install(nullptr);
    rt::setLogSink(nullptr);
    const std::string failure =
        moduleResult.failure.empty() ? parecResult.failure : moduleResult.failure;
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.SetIterationTime(std::max(moduleResult.seconds + parecResult.seconds, 1e-3));
  }
  state.counters["parec_cpu_ms_per_s"] = parecResult.netCpuPerSecond() * 1e3;
  setCounters(state, moduleResult);
}

// The backend's system-audio capture alone, without the engine, with and without leaving this
// process's playback out: what the exclusion costs.
void BM_SourceAlone(benchmark::State& state) {
  const bool exclude = state.range(0) != 0;
  AudioResult& r = exclude ? aloneExcludingResult : aloneResult;
  for (auto _ : state) {
    r = AudioResult{};
    r.ran = true;
    Servers* s = openServers();
    if (!s) {
      r.failure = setupFailure;
      state.SkipWithError(r.failure.c_str());
      continue;
    }
    rt::setLogSink([](std::string_view) {});
    auto source = pulse::makeSystemAudioSource({s->sound->address()});
    sc::StreamConfiguration config;
    config.capturesAudio = true;
    config.excludesCurrentProcessAudio = exclude;
    config.sampleRate = kRate;
    config.channelCount = kChannels;
    auto delivered = std::make_shared<AudioDelivery>();
    auto capture = source->makeCapture(
        config, [delivered](media::SampleBufferRef sample) { onAudio(*delivered, sample); });
    auto started = std::make_shared<std::promise<rt::ErrorRef>>();
    auto future = started->get_future();
    capture->start(sc::SystemAudioCapture::WithoutServer::fail,
                   [started](rt::ErrorRef error) { started->set_value(std::move(error)); });
    if (future.wait_for(30s) != std::future_status::ready)
      r.failure = "start timed out";
    else if (rt::ErrorRef error = future.get())
      r.failure = "start: " + describe(error);
    if (r.failure.empty()) {
      const double before = idleServerRate();
      const double measured = measure(r, *s, *delivered, moduleSeconds / 3);
      capture->stop();
      addBaseline(r, measured, before, idleServerRate());
    }
    capture->stop();
    capture.reset();
    rt::setLogSink(nullptr);
    if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
    state.SetIterationTime(std::max(r.seconds, 1e-3));
  }
  setCounters(state, r);
}

// ---------------------------------------------------------------------------------------
// What one hand-over to the worker pool costs on this machine
//
// The module's path from the sound server's thread to the host has one hand-over to the worker
// pool per buffer (samples reach the engine on its sample queue); parec reads and writes on one
// thread. What a hand-over costs depends on the machine: waking a sleeping thread costs a few
// microseconds on bare metal and tens of them in some virtual machines. Measured here at the
// audio's pace, once every 10 ms, in this process before any capture runs in it, in turns:
//  - a thread that wakes and does nothing: the process's CPU per wake-up;
//  - the same thread handing a job to a serial queue on the pool each time, the job queueing a
//    continuation on a strand (the module's route from a sample's arrival to the engine): the
//    difference per hand-over.

struct HandOverCost {
  bool ran = false;
  double wakeUpUs = 0, handOverUs = 0;
};
HandOverCost handOverCost;

// The process's CPU over `cycles` wake-ups of this thread, 10 ms apart, each doing `each`.
double cyclesCpu(int cycles, const std::function<void()>& each) {
  const double before = ownCpuSeconds();
  auto next = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    each();
  }
  return ownCpuSeconds() - before;
}

void BM_HandOver(benchmark::State& state) {
  constexpr int kCycles = 200, kTurns = 5;
  for (auto _ : state) {
    auto queue = dispatch::makeSerialQueue("scm.bench.hand-over");
    tasks::Strand strand = tasks::makeStrand();
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto handOver = [&] {
      queue->async([strand, arrived] {
        asio::defer(strand, [arrived] { arrived->fetch_add(1, std::memory_order_relaxed); });
      });
    };
    cyclesCpu(kCycles / 4, handOver);  // the pool's threads exist and have run
    double idle = 0, handing = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
      idle += cyclesCpu(kCycles, [] {});
      handing += cyclesCpu(kCycles, handOver);
    }
    const int expected = kCycles / 4 + kCycles * kTurns;
    const auto deadline = Clock::now() + 5s;
    while (arrived->load() < expected && Clock::now() < deadline) std::this_thread::yield();
    if (arrived->load() < expected) {
      state.SkipWithError("the pool did not run every job handed over");
      continue;
    }
    handOverCost.ran = true;
    handOverCost.wakeUpUs = idle / (kCycles * kTurns) * 1e6;
    handOverCost.handOverUs = (handing - idle) / (kCycles * kTurns) * 1e6;
    state.SetIterationTime(2.0 * kTurns * kCycles * 0.01);
  }
  state.counters["wake_up_us"] = handOverCost.wakeUpUs;
  state.counters["hand_over_us"] = handOverCost.handOverUs;
}

BENCHMARK(BM_HandOver)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ParecAndModule)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SourceAlone)
    ->ArgName("exclude")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------
// The summary

void goal(const std::string& what, double value, double limit, const char* unit) {
  std::printf("  %-52s %9.3f%s  goal <= %.3f%s  %s\n", what.c_str(), value, unit, limit, unit,
              value <= limit ? "PASS" : "FAIL");
}

void printSummary() {
  std::printf("\n=== System audio capture summary: %d Hz, %d channels, float ===\n", kRate,
              kChannels);
  if (!setupFailure.empty()) std::printf("  %s\n", setupFailure.c_str());
  if (!idleRates.empty())
    std::printf(
        "  sound server while the player plays, nothing capturing: %.2f%% to %.2f%% of a core "
        "over %zu measures of %.0f s (each pass is judged by the two next to it); %d rounds of "
        "parec and the module in turns\n",
        *std::min_element(idleRates.begin(), idleRates.end()) * 100,
        *std::max_element(idleRates.begin(), idleRates.end()) * 100, idleRates.size(), kIdleSeconds,
        kRounds);
  std::printf(
      "  CPU per second = capturing process + sound server, less the server's CPU with "
      "nothing capturing.\n"
      "  Capture cost only, on both sides: our reading of parec's output and click finding in "
      "it run\n"
      "  in this process and are not counted for parec; where the module captures in this "
      "process,\n"
      "  our work there (the audio callback's click finding and bookkeeping, timed on the "
      "calling\n"
      "  thread's CPU clock around every call, and the thread reading the player's output) is "
      "taken\n"
      "  out. The module's own work, its log line per buffer among it, stays counted.\n");
  auto row = [](const char* name, const AudioResult& r, bool continuity) {
    if (!r.ran) return;
    if (!r.failure.empty()) {
      std::printf("  %-28s failed: %s\n", name, r.failure.c_str());
      if (r.seconds <= 0) return;
    }
    std::printf("  %-28s %.1f s: capturer %.2f ms/s, server %.2f ms/s, net %.2f ms/s\n", name,
                r.seconds, r.capturerCpu * 1e3 / r.seconds, r.serverCpu * 1e3 / r.seconds,
                r.netCpuPerSecond() * 1e3);
    std::printf("  %-28s our own work %.2f ms/s (%s)\n", "", r.benchCpu * 1e3 / r.seconds,
                r.benchInCapturer ? "taken out of the capturer's figure"
                                  : "in this process, never in the capturer's figure");
    std::printf(
        "  %-28s clicks written %zu, found %zu (unmatched %llu, found again %llu); player's "
        "write->callback p50 %.2f ms p99 %.2f ms max %.2f ms\n",
        "", r.clicksWritten, r.latenciesMs.size(), static_cast<unsigned long long>(r.unmatched),
        static_cast<unsigned long long>(r.repeated), percentile(r.latenciesMs, 50),
        percentile(r.latenciesMs, 99), percentile(r.latenciesMs, 100));
    std::printf("  %-28s sink plays it->callback p50 %.2f ms p99 %.2f ms max %.2f ms\n", "",
                percentile(r.fromSinkMs, 50), percentile(r.fromSinkMs, 99),
                percentile(r.fromSinkMs, 100));
    if (continuity)
      std::printf(
          "  %-28s %llu buffers, %llu frames = %.1f Hz; gaps %llu, overlaps %llu, "
          "largest step off the expected time %.3f ms\n",
          "", static_cast<unsigned long long>(r.buffers), static_cast<unsigned long long>(r.frames),
          static_cast<double>(r.frames) / r.seconds, static_cast<unsigned long long>(r.gaps),
          static_cast<unsigned long long>(r.overlaps), r.worstGapMs);
  };
  row("parec (to our pipe)", parecResult, false);
  row("module, CCaptureManager", moduleResult, true);
  row("backend source alone", aloneResult, true);
  row("backend source alone, excl.", aloneExcludingResult, true);
  const AudioResult& m = moduleResult;
  const AudioResult& p = parecResult;
  if (handOverCost.ran) {
    std::printf(
        "  this machine: a thread woken every 10 ms costs %.1f us of CPU a wake-up; a hand-over "
        "to the\n  worker pool (the module's one per buffer, from the sound server's thread to "
        "the engine) adds %.1f us\n",
        handOverCost.wakeUpUs, handOverCost.handOverUs);
    if (m.ran && m.failure.empty() && m.seconds > 0 && p.ran && p.failure.empty() &&
        p.netCpuPerSecond() > 0) {
      const double perSecond =
          static_cast<double>(m.buffers) / m.seconds * handOverCost.handOverUs * 1e-6;
      std::printf(
          "  %-28s at the module's %.0f buffers a second that is %.2f ms/s: parec's net figure "
          "plus\n  %-28s the hand-overs alone would be %.3fx parec's\n",
          "", static_cast<double>(m.buffers) / m.seconds, perSecond * 1e3, "",
          (p.netCpuPerSecond() + perSecond) / p.netCpuPerSecond());
    }
  }
  std::printf("\n  Goals\n");
  const bool both = p.ran && p.failure.empty() && m.ran && m.failure.empty();
  if (both && p.netCpuPerSecond() > 0)
    goal("module CPU / parec CPU (per second, net)", m.netCpuPerSecond() / p.netCpuPerSecond(), 1.2,
         "x");
  else
    std::printf("  %-52s not measured  FAIL\n", "module CPU / parec CPU");
  if (m.ran && m.failure.empty() && !m.latenciesMs.empty()) {
    goal("module player's write->callback p99", percentile(m.latenciesMs, 99), 30, " ms");
    // The player's own latency estimate dates the playing; it jumps on a loaded machine, so
    // this figure is shown for what the capture adds, not judged.
    std::printf("  %-52s %9.3f ms  (information)\n", "module sink plays it->callback p99",
                percentile(m.fromSinkMs, 99));
  } else {
    std::printf("  %-52s not measured  FAIL\n", "module write->callback p99");
  }
  if (m.ran && m.failure.empty()) {
    goal("module gaps in " + std::to_string(static_cast<int>(m.seconds + 0.5)) + " s",
         static_cast<double>(m.gaps), 0, "");
    goal("module clicks lost",
         static_cast<double>(m.clicksWritten) - static_cast<double>(m.latenciesMs.size()), 0, "");
  } else {
    std::printf("  %-52s not measured  FAIL\n", "module gaps");
  }
}

}  // namespace
}  // namespace scm

int main(int argc, char** argv) {
  scm::selfPath = "/proc/self/exe";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--play") return scm::play();
    if (arg.rfind("--seconds=", 0) == 0) {
      scm::moduleSeconds = std::stod(arg.substr(10));
      continue;
    }
    args.push_back(argv[i]);
  }
  {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) scm::selfPath.assign(path, static_cast<std::size_t>(n));
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  scm::printSummary();
  scm::servers.reset();
  benchmark::Shutdown();
  return 0;
}
