#pragma once
// The simulated desktop's stream. Production runs on two timers on the worker pool (screen
// and audio) that hold the stream only weakly, so a released or stopped stream stops at once
// and no timer ever reaches freed memory. Samples reach each output through its own queue.
// Thread-safe.

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/sim/DesktopState.h"
#include "CaptureModule/platform/sim/FramePool.h"
#include "CaptureModule/platform/sim/SimStream.h"

namespace scm::sim {

class SimStreamImpl final : public SimStream {
 public:
  static std::shared_ptr<SimStreamImpl> make(std::shared_ptr<DesktopState> desktop,
                                             sc::ContentFilterRef filter,
                                             sc::StreamConfigurationRef configuration,
                                             std::shared_ptr<sc::StreamDelegate> delegate);

  rt::ErrorRef addStreamOutput(std::shared_ptr<sc::StreamOutput> output, std::int64_t type,
                               std::shared_ptr<dispatch::Queue> queue) override;
  void startCapture(std::function<void(rt::ErrorRef)> completion) override;
  void stopCapture(std::function<void(rt::ErrorRef)> completion) override;

  sc::ContentFilterRef filter() const override { return filter_; }
  sc::StreamConfigurationRef configuration() const override { return configuration_; }
  std::vector<std::int64_t> outputTypes() const override;
  bool isRunning() const override;
  std::size_t startCount() const override { return starts_.load(); }
  std::size_t stopCount() const override { return stops_.load(); }
  bool push(media::SampleBufferRef sample, std::int64_t type) override;
  void stopWithError(rt::ErrorRef error) override;
  void freeze() override;
  std::uint64_t framesProduced() const override { return framesProduced_.load(); }
  std::uint64_t framesSkipped() const override { return framesSkipped_.load(); }
  std::uint64_t audioBuffersProduced() const override { return audioProduced_.load(); }

  // Use make().
  SimStreamImpl(std::shared_ptr<DesktopState> desktop, sc::ContentFilterRef filter,
                sc::StreamConfigurationRef configuration,
                std::shared_ptr<sc::StreamDelegate> delegate);
  ~SimStreamImpl() override;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Output {
    std::shared_ptr<sc::StreamOutput> output;
    std::int64_t type;
    std::shared_ptr<dispatch::Queue> queue;
  };
  enum class Producer { screen, audio };

  // Under mutex_.
  void beginProduction();
  void endProduction();
  void schedule(Producer producer);
  std::vector<Output> outputsOf(std::int64_t type) const;

  void tick(Producer producer, std::uint64_t generation);
  void produceFrame(TimePoint at, const std::vector<Output>& targets, const scene::World& world);
  void produceAudio(TimePoint at, const std::vector<Output>& targets);
  void deliver(const std::vector<Output>& targets, const media::SampleBufferRef& sample,
               std::int64_t type);

  const std::shared_ptr<DesktopState> desktop_;
  const sc::ContentFilterRef filter_;
  const sc::StreamConfigurationRef configuration_;
  const std::shared_ptr<sc::StreamDelegate> delegate_;
  std::weak_ptr<SimStreamImpl> self_;  // set by make()

  // Fixed at construction from the configuration.
  const std::chrono::nanoseconds frameInterval_;  // nominal
  const std::chrono::nanoseconds audioInterval_;  // nominal
  const std::int64_t sampleRate_;
  media::FormatDescriptionRef audioFormat_;
  rt::Data audioData_;  // every buffer shares the same bytes
  FramePool pool_;

  mutable std::mutex mutex_;
  std::vector<Output> outputs_;
  bool running_ = false;
  bool frozen_ = false;
  std::uint64_t generation_ = 0;  // a tick of an earlier run finds a newer number and ends
  asio::steady_timer screenTimer_;
  asio::steady_timer audioTimer_;
  TimePoint screenDeadline_;
  TimePoint audioDeadline_;

  std::atomic<std::uint64_t> frameNumber_{0};
  std::atomic<std::size_t> starts_{0};
  std::atomic<std::size_t> stops_{0};
  std::atomic<std::uint64_t> framesProduced_{0};
  std::atomic<std::uint64_t> framesSkipped_{0};
  std::atomic<std::uint64_t> audioProduced_{0};
};

}  // namespace scm::sim
