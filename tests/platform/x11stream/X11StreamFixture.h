#pragma once
// A private X server (Xvfb with two monitors and openbox), our test client with known windows,
// a connection of the backend to that server, and helpers that run an X11 stream and collect
// what it delivers. Each test gets its own server, so tests run in parallel.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/x11/X11Stream.h"
#include "CaptureModule/platform/x11/XConnection.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/TestClient.h"
#include "programs/harness/XServer.h"
#include "tests/support/Waiting.h"

namespace scm::x11::test {

using harness::Bgra;
using scm::test::kBound;

inline constexpr Bgra kOpaqueBlack{0, 0, 0, 0xFF};

// Keeps what a stream delivered: every sample's time, the last few samples of each type.
class Collector final : public sc::StreamOutput {
 public:
  void streamDidOutputSampleBuffer(const sc::StreamRef&, const media::SampleBufferRef& sample,
                                   std::int64_t type) override {
    std::lock_guard lock(mutex_);
    ++counts_[type == sc::kStreamOutputAudio ? 1 : 0];
    if (type == sc::kStreamOutputScreen) {
      times_.push_back(sample->presentationTimeStamp());
      recent_.push_back(sample);
      if (recent_.size() > 2) recent_.pop_front();  // the stream's pool stays unexhausted
    }
    changed_.notify_all();
  }
  // Waits until `n` frames have arrived in all; the latest one, or null at the bound.
  media::SampleBufferRef waitFrames(std::size_t n, std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return counts_[0] >= n; })) return nullptr;
    return recent_.back();
  }
  // Waits for a frame (the latest when it arrives) that satisfies `accept`; null at the bound.
  media::SampleBufferRef waitFrameWhere(
      const std::function<bool(const media::PixelBuffer&)>& accept,
      std::chrono::milliseconds bound = kBound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;
    for (;;) {
      if (counts_[0] > checked && !recent_.empty()) {
        checked = counts_[0];
        if (accept(*recent_.back()->imageBuffer())) return recent_.back();
      }
      if (!changed_.wait_until(lock, deadline, [&] { return counts_[0] > checked; }))
        return nullptr;
    }
  }
  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return counts_[0];
  }
  std::size_t audioBuffers() const {
    std::lock_guard lock(mutex_);
    return counts_[1];
  }
  std::vector<media::Time> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  void dropFrames() {
    std::lock_guard lock(mutex_);
    recent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t counts_[2] = {0, 0};
  std::vector<media::Time> times_;
  std::deque<media::SampleBufferRef> recent_;
};

class StopRecorder final : public sc::StreamDelegate {
 public:
  void streamDidStopWithError(const sc::StreamRef&, const rt::ErrorRef& error) override {
    probe.callback()(error);
  }
  scm::test::Probe<rt::ErrorRef> probe;
};

// A stream with a screen output on its own serial queue.
struct RunningStream {
  std::shared_ptr<X11Stream> stream;
  std::shared_ptr<Collector> output = std::make_shared<Collector>();
  std::shared_ptr<StopRecorder> delegate = std::make_shared<StopRecorder>();
};

class X11StreamTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The server a test of this fixture runs on.
  virtual harness::XServerOptions serverOptions() const { return {}; }

  const harness::XServer& server() const { return *server_; }
  harness::TestClient& client() { return *client_; }
  const std::shared_ptr<XConnection>& connection() const { return connection_; }

  // The RandR monitor called `name` ("left", "right").
  MonitorInfo monitor(const std::string& name) const;
  // The application identifier the content listing gives the owner of `window`.
  std::string applicationOf(std::uint32_t window) const;
  static sc::ContentFilterRef displayFilter(std::uint32_t monitorID);
  static sc::ContentFilterRef windowFilter(std::uint32_t window);
  static sc::ContentFilterRef applicationFilter(std::uint32_t monitorID, std::string application);
  static std::shared_ptr<sc::StreamConfiguration> configuration(int width, int height, int fps = 30,
                                                                bool cursor = false);

  // Makes a stream, adds its screen output and starts it; fails the test when it does not.
  RunningStream start(sc::ContentFilterRef filter, sc::StreamConfigurationRef configuration);
  // Null when the stop completed (within the bound), else a description of what went wrong.
  static rt::ErrorRef startStream(X11Stream& stream);
  static bool stopStream(X11Stream& stream);

  std::unique_ptr<harness::XServer> server_;
  std::unique_ptr<harness::TestClient> client_;
  std::shared_ptr<XConnection> connection_;
};

// Sends SIGCONT to a stopped X server (by its pid) whatever way the test leaves.
struct ContinueOnExit {
  int pid;
  ~ContinueOnExit();
};

// Compares a rectangle of a frame with a window's pattern (window pixel (wx, wy) shown at frame
// pixel (fx + wx, fy + wy)), leaving out the mark. Returns the number of differing pixels and
// describes the first in *first.
std::size_t patternMismatches(const media::PixelBuffer& frame, int fx, int fy, int width,
                              int height, std::uint32_t pattern, std::string* first);
// Every pixel of the rectangle is exactly `colour`.
bool allPixels(const media::PixelBuffer& frame, int x, int y, int width, int height, Bgra colour);
Bgra pixelAt(const media::PixelBuffer& frame, int x, int y);

}  // namespace scm::x11::test
