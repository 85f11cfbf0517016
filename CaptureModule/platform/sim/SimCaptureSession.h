#pragma once
// The simulated microphone capture session and its audio data output. While running with an
// input and an audio data output that has a delegate, the session produces microphone
// samples (linear PCM float32, mono, 48 kHz, 1024 frames a buffer) on a worker-pool timer
// that holds the session weakly, and hands each to the delegate on the output's queue.
// Thread-safe.

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/sim/DesktopState.h"
#include "CaptureModule/platform/system/MediaCapture.h"

namespace scm::sim {

class SimAudioDataOutput final : public sys::AudioDataOutput {
 public:
  void setSampleBufferDelegate(std::shared_ptr<sys::AudioSampleBufferDelegate> delegate,
                               std::shared_ptr<dispatch::Queue> queue) override;
  // Hands `sample` to the delegate on its queue; false without a delegate.
  bool deliver(const media::SampleBufferRef& sample, const sys::CaptureConnectionRef& connection);
  bool hasDelegate() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<sys::AudioSampleBufferDelegate> delegate_;
  std::shared_ptr<dispatch::Queue> queue_;
};

class SimCaptureSession final : public sys::CaptureSession {
 public:
  static std::shared_ptr<SimCaptureSession> make(std::shared_ptr<DesktopState> desktop);
  explicit SimCaptureSession(std::shared_ptr<DesktopState> desktop);  // use make()
  ~SimCaptureSession() override;

  bool canAddInput(const sys::CaptureInputRef& input) override;
  void addInput(sys::CaptureInputRef input) override;
  bool canAddOutput(const sys::CaptureOutputRef& output) override;
  void addOutput(sys::CaptureOutputRef output) override;
  void startRunning() override;
  void stopRunning() override;
  bool isRunning() const override;

  // Delivers through every audio data output (when running); false when none took it.
  bool deliver(const media::SampleBufferRef& sample);
  std::size_t buffersProduced() const { return produced_.load(); }

 private:
  void schedule();  // under mutex_
  void tick(std::uint64_t generation);
  std::vector<std::shared_ptr<SimAudioDataOutput>> audioOutputs() const;  // under mutex_

  const std::shared_ptr<DesktopState> desktop_;
  std::weak_ptr<SimCaptureSession> self_;
  const sys::CaptureConnectionRef connection_;
  const media::FormatDescriptionRef format_;
  const rt::Data bytes_;

  mutable std::mutex mutex_;
  std::vector<sys::CaptureInputRef> inputs_;
  std::vector<sys::CaptureOutputRef> outputs_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<std::size_t> produced_{0};
};

}  // namespace scm::sim
