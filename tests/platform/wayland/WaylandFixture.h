#pragma once
// A private headless GNOME session (mutter on a 1280x720 virtual monitor, PipeWire, the
// portal) per test, the backend's desktop over it, and helpers that run a portal session or a
// stream and collect what it delivers. Each test gets its own session, so tests run in
// parallel and a fault test's killed component harms no other test.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/media/PixelBuffer.h"
#include "CaptureModule/platform/wayland/DesktopContext.h"
#include "CaptureModule/platform/wayland/ScreenCastPortal.h"
#include "CaptureModule/platform/wayland/WaylandStream.h"
#include "programs/harness/GnomeSession.h"
#include "tests/support/Waiting.h"

namespace scm::wayland::test {

using harness::GnomeSession;
using harness::GnomeSessionOptions;
using scm::test::kBound;
using Component = GnomeSession::Component;

inline constexpr const char* kMonitorToken = "00000000-0000-4000-8000-0000000000c1";

// A copy of one frame's pixels.
struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
  static Shot of(const media::PixelBuffer& frame) {
    Shot shot{int(frame.width()), int(frame.height()), {}};
    shot.bgra.resize(frame.width() * frame.height() * 4);
    const auto* from = static_cast<const std::uint8_t*>(frame.baseAddress());
    for (std::size_t y = 0; y < frame.height(); ++y)
      std::memcpy(&shot.bgra[y * frame.width() * 4], from + y * frame.bytesPerRow(),
                  frame.width() * 4);
    return shot;
  }
  const std::uint8_t* at(int x, int y) const {
    return &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
  }
};

// Keeps what a stream delivered.
class Collector final : public sc::StreamOutput {
 public:
  void streamDidOutputSampleBuffer(const sc::StreamRef&, const media::SampleBufferRef& sample,
                                   std::int64_t type) override {
    if (type != sc::kStreamOutputScreen) return;
    std::lock_guard lock(mutex_);
    ++frames_;
    last_ = sample;
    changed_.notify_all();
  }
  media::SampleBufferRef waitFrames(std::size_t n, std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return frames_ >= n; })) return nullptr;
    return last_;
  }
  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    last_ = nullptr;
  }
  // The first frame (copied, the pool buffer given back) for which `good` holds; nothing at
  // the bound.
  std::optional<Shot> waitFor(const std::function<bool(const Shot&)>& good,
                              std::chrono::milliseconds bound = kBound) {
    return waitFor(good, {}, bound);
  }
  // As above; `again` is called every 2 s while no frame has been good: on a loaded machine
  // the compositor can lose a picture (sent before our end of the link was ready, or while
  // every buffer was queued to us), and a still window paints no other by itself.
  std::optional<Shot> waitFor(const std::function<bool(const Shot&)>& good,
                              const std::function<void()>& again,
                              std::chrono::milliseconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto nextTry = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t seen = 0;
    for (;;) {
      media::SampleBufferRef sample;
      {
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return frames_ > seen && last_; };
        while (!changed_.wait_until(lock, again ? std::min(deadline, nextTry) : deadline, ready)) {
          if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
          lock.unlock();
          again();
          nextTry = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          lock.lock();
        }
        seen = frames_;
        sample = std::move(last_);
      }
      Shot shot = Shot::of(*sample->imageBuffer());
      sample.reset();
      if (good(shot)) return shot;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t frames_ = 0;
  media::SampleBufferRef last_;
};

// Records the errors a stream ended with.
class Ends final : public sc::StreamDelegate {
 public:
  void streamDidStopWithError(const sc::StreamRef&, const rt::ErrorRef& error) override {
    probe_.callback()(error);
  }
  rt::ErrorRef wait(std::chrono::milliseconds bound = kBound) {
    auto call = probe_.wait(1, bound);
    return call ? std::get<0>(call->arguments) : nullptr;
  }
  std::size_t count() const { return probe_.count(); }

 private:
  scm::test::Probe<rt::ErrorRef> probe_;
};

class WaylandTest : public ::testing::Test {
 protected:
  explicit WaylandTest(GnomeSessionOptions options = {}) : session_(std::move(options)) {
    options_.busAddress = session_.busAddress();
    options_.waylandDisplay = session_.waylandDisplay();
    options_.stateFolder = session_.stateHome();
    options_.callBound = std::chrono::milliseconds(5000);
    options_.tokenStartBound = std::chrono::milliseconds(8000);
    desktop_ = std::make_shared<DesktopContext>();
    desktop_->options = options_;
    desktop_->tokens = std::make_shared<RestoreTokens>(tokenFolder(options_));
    desktop_->bus = Bus::open(options_.busAddress, options_.callBound);
  }

  // The one display of the session (its virtual monitor).
  OutputInfo monitor() const {
    auto outputs = desktop_->outputs();
    EXPECT_EQ(outputs.size(), 1u);
    return outputs.empty() ? OutputInfo{} : outputs.front();
  }

  // The portal knows the monitor by this token, and the module holds it for the display.
  void grantMonitor() {
    session_.seedMonitorToken(kMonitorToken);
    desktop_->tokens->put({RestoreTokens::displayKey(monitor().id), kMonitorToken, 0, 0, ""});
  }

  sc::ContentFilterRef monitorFilter() const {
    OutputInfo o = monitor();
    auto display = std::make_shared<sc::Display>(
        o.id, o.width, o.height, sys::Rect{0, 0, double(o.width), double(o.height)});
    return sc::ContentFilter::displayExcludingWindows(display, {});
  }

  std::shared_ptr<WaylandStream> makeStream(int width, int height,
                                            std::shared_ptr<Ends> ends = nullptr,
                                            sc::ContentFilterRef filter = nullptr) {
    auto config = std::make_shared<sc::StreamConfiguration>();
    config->width = width;
    config->height = height;
    config->queueDepth = 4;
    auto stream = WaylandStream::make(desktop_, filter ? filter : monitorFilter(), config,
                                      std::move(ends), nullptr);
    stream->addStreamOutput(collector_, sc::kStreamOutputScreen,
                            dispatch::makeSerialQueue("test.frames"));
    return stream;
  }

  // Runs a completion-style call and waits (bounded) for its error (null: success).
  static std::optional<rt::ErrorRef> await(
      const std::function<void(std::function<void(rt::ErrorRef)>)>& call,
      std::chrono::milliseconds bound = kBound) {
    // Shared with the callback: a completion that comes after the bound finds it still there.
    auto probe = std::make_shared<scm::test::Probe<rt::ErrorRef>>();
    call([probe](rt::ErrorRef error) { probe->callback()(std::move(error)); });
    auto done = probe->wait(1, bound);
    if (!done) return std::nullopt;
    return std::get<0>(done->arguments);
  }
  static std::optional<rt::ErrorRef> start(WaylandStream& stream) {
    return await([&](auto done) { stream.startCapture(done); });
  }
  static std::optional<rt::ErrorRef> stop(WaylandStream& stream) {
    return await([&](auto done) { stream.stopCapture(done); });
  }

  GnomeSession session_;
  WaylandOptions options_;
  std::shared_ptr<DesktopContext> desktop_;
  std::shared_ptr<Collector> collector_ = std::make_shared<Collector>();
};

// Runs ScreenCastPortal::open on the worker pool and hands back its outcome.
struct OpenOutcome {
  std::optional<ScreenCastGrant> grant;
  rt::ErrorRef error;
};
inline std::future<OpenOutcome> openPortal(std::shared_ptr<ScreenCastPortal> portal,
                                           ScreenCastSelection selection,
                                           std::function<void(rt::ErrorRef)> onEnded = {}) {
  auto promise = std::make_shared<std::promise<OpenOutcome>>();
  auto future = promise->get_future();
  tasks::spawnDetached(tasks::makeStrand(),
                       [portal, selection, onEnded, promise]() -> tasks::Task<void> {
                         OpenOutcome outcome;
                         try {
                           auto ended = onEnded ? onEnded : [](rt::ErrorRef) {};
                           outcome.grant = co_await portal->open(selection, ended);
                         } catch (...) {
                           outcome.error = rt::errorFrom(std::current_exception());
                         }
                         promise->set_value(std::move(outcome));
                       });
  return future;
}

inline bool isCode(const rt::ErrorRef& error, ErrorCode code) {
  return error && error->domain() == kErrorDomain && error->code() == code;
}

}  // namespace scm::wayland::test
