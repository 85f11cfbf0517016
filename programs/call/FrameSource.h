#pragma once
// Feeds the pipeline's appsrc inputs from the capture module's callbacks: each video record's
// pixel bytes go into a GstBuffer without a copy (the buffer holds the record's shared data),
// stamped with the record's own presentation time; system audio is stamped from its sample
// count, starting at the module's stamp of its first buffer, so that the stream has no gaps or
// overlaps that the far end would have to conceal.
//
// A display capture sends nothing while the screen is still, yet a viewer who joins then (or
// whose decoder asks for a key frame after a loss) must see the picture. The source keeps the
// latest record and, once no frame has come for kIdleRepeat, pushes it again (and again each
// kIdleRepeat): the encoder then has input to answer a key-frame request with, at the cost of
// a tiny, nearly empty frame every half second while nothing changes.
//
// - The callbacks run on the module's threads; they never block (the appsrc drops its oldest
//   buffers when full). The idle repeat runs on the host's executor. Both take one mutex.
// - Held by the host's main(); outlives the capture (stop the capture first).

#include <gst/gst.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "CaptureModule/platform/runtime/Value.h"
#include "programs/call/Pipeline.h"

namespace scm::call {

class FrameSource : public std::enable_shared_from_this<FrameSource> {
 public:
  static constexpr std::chrono::milliseconds kIdleRepeat{500};

  FrameSource(Pipeline& pipeline, std::int32_t fps, asio::any_io_executor host);

  // The blocks for setWebRTCVideoCallback: and setAudioBufferCallback:.
  rt::Block videoCallback();
  rt::Block audioCallback();
  // Starts and ends the idle repeat (on the host's executor).
  void startIdleRepeat();
  void stop();

  std::uint64_t framesPushed() const { return framesPushed_.load(); }
  std::uint64_t framesRepeated() const { return framesRepeated_.load(); }
  std::uint64_t framesRefused() const { return framesRefused_.load(); }  // not BGRA, no data
  std::uint64_t audioBuffersPushed() const { return audioPushed_.load(); }

 private:
  struct Frame {
    rt::Data pixels;
    std::int64_t width = 0, height = 0;
  };
  void onVideo(const rt::Dictionary& record);
  void onAudio(const rt::Value& sample);
  // Under mutex_.
  void pushLocked(const Frame& frame, GstClockTime pts);
  void scheduleIdle();

  Pipeline& pipeline_;
  const std::int32_t fps_;
  asio::steady_timer idleTimer_;
  std::mutex mutex_;  // guards the fields below
  std::optional<Frame> latest_;
  std::chrono::steady_clock::time_point lastPush_{};
  std::optional<GstClockTime> lastPts_;
  std::int64_t capsWidth_ = 0, capsHeight_ = 0;
  bool stopped_ = false;
  std::optional<GstClockTime> audioStart_;
  std::uint64_t audioSamples_ = 0;
  std::int64_t audioRate_ = 0, audioChannels_ = 0;

  std::atomic<std::uint64_t> framesPushed_{0}, framesRepeated_{0}, framesRefused_{0},
      audioPushed_{0};
};

}  // namespace scm::call
