#pragma once
// Shared pieces of the sound-server tests: a private server per test, a collector of captured
// samples that a test waits on, tone measurement (Goertzel) and a player inside this process.

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CaptureModule/platform/capture/ScreenCaptureService.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/pulse/PulseAudio.h"
#include "programs/harness/SoundServer.h"
#include "programs/harness/TestClient.h"
#include "programs/harness/XServer.h"

namespace scm::test {

using namespace std::chrono_literals;

// The amplitude of the `frequency` component of `signal` (a sine of amplitude A gives ~A).
inline double toneLevel(const std::vector<float>& signal, double frequency, double rate) {
  if (signal.empty()) return 0;
  constexpr double kPi = 3.14159265358979323846;
  const double w = 2 * kPi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : signal) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(signal.size());
}

// The median of toneLevel over consecutive 10 ms windows: a short gap (a player that could not
// keep up on a loaded machine) does not lower it.
inline double steadyLevel(const std::vector<float>& signal, double frequency, double rate) {
  const auto window = static_cast<std::size_t>(rate / 100);
  std::vector<double> levels;
  for (std::size_t i = 0; i + window <= signal.size(); i += window)
    levels.push_back(
        toneLevel(std::vector<float>(signal.begin() + static_cast<std::ptrdiff_t>(i),
                                     signal.begin() + static_cast<std::ptrdiff_t>(i + window)),
                  frequency, rate));
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2),
                   levels.end());
  return levels[levels.size() / 2];
}

// Collects interleaved float samples as they arrive (any thread) and lets a test wait.
class Collector {
 public:
  struct Stamp {
    std::int64_t pts;  // ns, steady clock
    std::int64_t frames;
    std::chrono::steady_clock::time_point arrived;
  };

  std::function<void(media::SampleBufferRef)> callback() {
    return [this](const media::SampleBufferRef& sample) { add(sample); };
  }

  void add(const media::SampleBufferRef& sample) {
    const auto* asbd = sample->formatDescription()->streamBasicDescription();
    const auto& bytes = *sample->audioBuffers().at(0);
    std::lock_guard lock(mutex_);
    channels_ = asbd->mChannelsPerFrame;
    rate_ = asbd->mSampleRate;
    formatID_ = asbd->mFormatID;
    bitsPerChannel_ = asbd->mBitsPerChannel;
    const auto* first = reinterpret_cast<const float*>(bytes.data());
    const std::size_t count = bytes.size() / sizeof(float);
    for (std::size_t i = 0; i < count; i += channels_) frames_.push_back(first[i]);
    const auto pts = sample->presentationTimeStamp();
    stamps_.push_back({pts.value * (1000000000 / pts.timescale), sample->numSamples(),
                       std::chrono::steady_clock::now()});
    changed_.notify_all();
  }

  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Waits until `more` frames beyond `from` have arrived.
  bool waitFrames(std::size_t from, std::size_t more, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return frames_.size() >= from + more; });
  }
  // Waits until the last `window` frames hold `frequency` at `level` or more.
  bool waitTone(double frequency, double level, std::chrono::milliseconds bound = 10s,
                std::size_t window = 4800) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      return frames_.size() >= window && steadyLevel(lastLocked(window), frequency, rate_) >= level;
    });
  }
  std::vector<float> last(std::size_t window) const {
    std::lock_guard lock(mutex_);
    return lastLocked(window);
  }
  std::vector<float> since(std::size_t from) const {
    std::lock_guard lock(mutex_);
    return std::vector<float>(
        frames_.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames_.size())),
        frames_.end());
  }
  std::vector<Stamp> stamps() const {
    std::lock_guard lock(mutex_);
    return stamps_;
  }
  std::uint32_t channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
  }
  double rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
  }
  std::uint32_t formatID() const {
    std::lock_guard lock(mutex_);
    return formatID_;
  }
  std::uint32_t bitsPerChannel() const {
    std::lock_guard lock(mutex_);
    return bitsPerChannel_;
  }

 private:
  std::vector<float> lastLocked(std::size_t window) const {
    window = std::min(window, frames_.size());
    return std::vector<float>(frames_.end() - static_cast<std::ptrdiff_t>(window), frames_.end());
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> frames_;  // channel 0
  std::vector<Stamp> stamps_;
  std::uint32_t channels_ = 0, formatID_ = 0, bitsPerChannel_ = 0;
  double rate_ = 48000;
};

// Plays a tone from this very process (a playback stream of our own) until destroyed.
class OwnTone {
 public:
  OwnTone(const std::string& server, const char* sink, double frequency, double amplitude) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32NE, 48000, 1};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100000, &format));
    int error = 0;
    simple_.reset(pa_simple_new(server.c_str(), "scm-test", PA_STREAM_PLAYBACK, sink, "own tone",
                                &format, nullptr, &attr, &error));
    if (!simple_) throw std::runtime_error(std::string("own playback: ") + pa_strerror(error));
    started_ = std::chrono::steady_clock::now();
    player_ = std::thread([this, frequency, amplitude] {
      constexpr double kPi = 3.14159265358979323846;
      std::vector<float> chunk(480);
      std::int64_t n = 0;
      while (!stop_) {
        for (auto& x : chunk)
          x = static_cast<float>(amplitude *
                                 std::sin(2 * kPi * frequency * static_cast<double>(n++) / 48000));
        int e = 0;
        if (pa_simple_write(simple_.get(), chunk.data(), chunk.size() * sizeof(float), &e) < 0)
          return;
      }
    });
  }
  ~OwnTone() {
    stop_ = true;
    player_.join();
  }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  struct Free {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
  };
  std::unique_ptr<pa_simple, Free> simple_;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point started_;
  std::thread player_;
};

inline std::unique_ptr<harness::SoundServer> startServer(
    harness::SoundServerKind kind = harness::SoundServerKind::pipewire) {
  try {
    return std::make_unique<harness::SoundServer>(harness::SoundServerOptions{kind});
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not start the sound server: " << e.what();
    return nullptr;
  }
}

// The id of the desktop's first display, or 0 when it lists none (within 20 s).
inline std::uint32_t firstDisplay(sc::ScreenCaptureService& service) {
  std::promise<std::uint32_t> found;
  service.getShareableContent([&found](sc::ShareableContentRef content, rt::ErrorRef) {
    found.set_value(content && !content->displays.empty() ? content->displays.front()->displayID
                                                          : 0);
  });
  auto answer = found.get_future();
  return answer.wait_for(20s) == std::future_status::ready ? answer.get() : 0;
}

// A private X server with one 640x480 monitor and a window that repaints every frame, so that
// a display capture's video keeps coming.
struct MovingDesktop {
  std::unique_ptr<harness::XServer> x;
  std::unique_ptr<harness::TestClient> client;
};

// Null, with a failure that says why, when the server or its client cannot start.
inline std::unique_ptr<MovingDesktop> startMovingDesktop() {
  try {
    auto desktop = std::make_unique<MovingDesktop>();
    harness::XServerOptions options;
    options.monitors = {{"only", 0, 0, 640, 480}};
    options.windowManager = false;
    desktop->x = std::make_unique<harness::XServer>(options);
    desktop->client = std::make_unique<harness::TestClient>(*desktop->x);
    desktop->client->open({.title = "moving", .x = 0, .y = 0, .width = 320, .height = 240});
    desktop->client->animate(30);
    return desktop;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not start the X server or its client: " << e.what();
    return nullptr;
  }
}

// How many log entries hold `part`.
inline std::size_t countOf(const std::vector<std::string>& entries, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(
      entries.begin(), entries.end(), [&](auto& e) { return e.find(part) != std::string::npos; }));
}

// Counts what the server lists (`pactl list short <what>`).
inline int countListed(const harness::SoundServer& server, const std::string& what) {
  auto text = server.pactl({"list", "short", what});
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace scm::test
