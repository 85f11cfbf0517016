#pragma once
// Shared pieces of the PipeWire stream tests: a private server and a producer per test, a
// stream opened on a connection of that server, and a collector of the frames it hands on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/wayland/PwStream.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/PipeWireServer.h"
#include "tests/platform/pipewire/VideoProducer.h"

namespace scm::test {

using namespace std::chrono_literals;
inline constexpr auto kWait = 20s;

// Frames as the stream hands them on (any thread), and its faults; a test waits on either.
// Keeps only the newest frame, so the stream's pool is not used up, unless told to hold all.
class Frames {
 public:
  wayland::PwFrameHandler frameHandler() {
    return [this](media::SampleBufferRef sample) {
      std::lock_guard lock(mutex_);
      ++count_;
      times_.push_back(sample->presentationTimeStamp().value);
      if (!holdAll_) held_.clear();
      held_.push_back(std::move(sample));
      changed_.notify_all();
    };
  }
  wayland::PwFaultHandler faultHandler() {
    return [this](rt::ErrorRef error) {
      std::lock_guard lock(mutex_);
      faults_.push_back(std::move(error));
      changed_.notify_all();
    };
  }
  // Waits until `n` frames came in all; the newest, or null at the bound.
  media::SampleBufferRef wait(std::size_t n, std::chrono::milliseconds bound = kWait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return count_ >= n; })) return nullptr;
    return held_.back();
  }
  // Waits until the newest frame satisfies `test`; it, or null at the bound.
  media::SampleBufferRef waitFor(const std::function<bool(const media::SampleBufferRef&)>& test,
                                 std::chrono::milliseconds bound = kWait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return !held_.empty() && test(held_.back()); }))
      return nullptr;
    return held_.back();
  }
  rt::ErrorRef waitFault(std::chrono::milliseconds bound = kWait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return !faults_.empty(); })) return nullptr;
    return faults_.front();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::size_t faults() const {
    std::lock_guard lock(mutex_);
    return faults_.size();
  }
  std::vector<std::int64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  void holdAll(bool hold) {
    std::lock_guard lock(mutex_);
    holdAll_ = hold;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  bool holdAll_ = false;
  std::vector<media::SampleBufferRef> held_;
  std::vector<std::int64_t> times_;
  std::vector<rt::ErrorRef> faults_;
};

// Opens a stream and waits for its completion; the stream, or null with the error.
struct Opened {
  std::shared_ptr<wayland::PwStream> stream;
  rt::ErrorRef error;
};
inline Opened openStream(wayland::PwStreamOptions options, Frames& frames) {
  struct Result {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Opened> opened;
  };
  auto result = std::make_shared<Result>();
  wayland::PwStream::open(std::move(options), frames.frameHandler(), frames.faultHandler(),
                          [result](std::shared_ptr<wayland::PwStream> stream, rt::ErrorRef error) {
                            std::lock_guard lock(result->mutex);
                            result->opened = Opened{std::move(stream), std::move(error)};
                            result->done.notify_all();
                          });
  std::unique_lock lock(result->mutex);
  if (!result->done.wait_for(lock, 2 * kWait, [&] { return result->opened.has_value(); }))
    return Opened{nullptr, rt::makeError("test", 0, "open never completed")};
  return *result->opened;
}

// The pixel at (x, y) of a frame (BGRA).
inline harness::Bgra pixelOf(const media::SampleBufferRef& sample, int x, int y) {
  const auto& buffer = *sample->imageBuffer();
  const std::uint8_t* p = buffer.baseAddress() +
                          static_cast<std::size_t>(y) * buffer.bytesPerRow() +
                          static_cast<std::size_t>(x) * 4;
  return harness::Bgra{p[0], p[1], p[2], p[3]};
}

// The frame number painted into a frame at 1:1 (or `scale`), or nothing.
inline std::optional<std::uint64_t> frameNumber(const media::SampleBufferRef& sample,
                                                double scale = 1.0, int x = 0, int y = 0) {
  const auto& buffer = *sample->imageBuffer();
  auto mark = harness::pattern::decodeMark(
      buffer.baseAddress() + static_cast<std::size_t>(y) * buffer.bytesPerRow() +
          static_cast<std::size_t>(x) * 4,
      buffer.bytesPerRow(), static_cast<int>(buffer.width()) - x,
      static_cast<int>(buffer.height()) - y, scale);
  if (!mark) return std::nullopt;
  return mark->frame;
}

// A private server, a producer on it, and the options of a stream of that producer.
class PipeWireTest : public ::testing::Test {
 protected:
  void startProducer(ProducerOptions options = {}) {
    producer_ = std::make_unique<VideoProducer>(server_.connect(), options);
  }
  wayland::PwStreamOptions streamOptions() const {
    wayland::PwStreamOptions options;
    options.remoteFd = server_.connect();
    options.nodeId = producer_->nodeId();
    options.name = "test stream";
    options.minimumFrameInterval = 1ns;  // as fast as frames come, unless a test says
    return options;
  }
  // Opens a stream of the producer and waits until the producer streams to it.
  std::shared_ptr<wayland::PwStream> open(wayland::PwStreamOptions options) {
    auto opened = openStream(std::move(options), frames_);
    if (!opened.stream) {
      ADD_FAILURE() << "open failed: " << opened.error->description()
                    << "\nserver log: " << server_.log();
      return nullptr;
    }
    EXPECT_TRUE(producer_->waitStreaming()) << server_.log();
    opened_ = opened.stream;
    return opened.stream;
  }
  // Pushes a frame and waits until the stream delivered `expected` frames in all. The producer
  // may stream a moment before the consumer's end of the link does on a loaded machine, and a
  // buffer sent then never arrives: until the stream has received a picture, the frame is sent
  // again every two seconds.
  media::SampleBufferRef pushAndWait(const ProducedFrame& frame, std::size_t expected) {
    EXPECT_TRUE(producer_->push(frame));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto stream = opened_.lock();
      if (!stream || stream->picturesReceived() > 0) break;
      if (auto sample = frames_.wait(expected, 2s)) return sample;
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      if (stream->picturesReceived() == 0) producer_->push(frame);
    }
    return frames_.wait(expected);
  }
  std::weak_ptr<wayland::PwStream> opened_;  // the stream open() made last

  harness::PipeWireServer server_;
  std::unique_ptr<VideoProducer> producer_;
  Frames frames_;
};

}  // namespace scm::test
