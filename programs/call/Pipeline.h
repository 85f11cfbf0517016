#pragma once
// The call host's GStreamer pipeline: the video input (an appsrc the FrameSource feeds, or
// ximagesrc for comparisons), conversion to I420, the encoder and its RTP payloader, the
// system audio's appsrc → Opus → RTP when asked, all into one send-only webrtcbin.
//
// - The video input is live and leaky at every queue before the encoder, so a slow encoder
//   drops the oldest frames and never blocks whoever pushes.
// - Counts what enters and leaves the encoder (frames, bytes) for the host's progress line.
// - Built and torn down on the host's thread; the counters may be read from any thread.

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "programs/call/CallOptions.h"
#include "programs/call/GstHandles.h"

namespace scm::call {

struct EncoderCounters {
  std::atomic<std::uint64_t> framesIn{0};
  std::atomic<std::uint64_t> framesOut{0};
  std::atomic<std::uint64_t> bytesOut{0};
};

class Pipeline {
 public:
  // Throws std::runtime_error saying what is missing (an element, with its Debian package) or
  // what failed to build.
  explicit Pipeline(const CallOptions& options);
  ~Pipeline();  // to NULL, every reference dropped
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The encoder chosen ("x264", "vp8", "openh264").
  Codec codec() const { return codec_; }
  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* webrtc() const { return rtc_.get(); }
  GstElement* videoInput() const { return videoSource_.get(); }  // null with ximagesrc
  GstElement* audioInput() const { return audioSource_.get(); }  // null without --audio
  const EncoderCounters& counters() const { return *counters_; }

  // Messages of the bus (errors, warnings, end of stream) are handed to `handler` on the
  // streaming thread that posted them; it must only copy and post them on.
  void onBusMessage(std::function<void(GstMessage*)> handler);

  // Starts the pipeline; throws when it cannot play.
  void play();
  // The pipeline's running time now (what a buffer stamped now would carry).
  GstClockTime runningTimeNow() const;
  // The running time of a steady-clock instant in nanoseconds (the module's stamps).
  GstClockTime runningTimeOf(std::int64_t steadyNanoseconds) const;

 private:
  static GstBusSyncReply onSyncMessage(GstBus*, GstMessage* message, gpointer self);

  Codec codec_ = Codec::x264;
  ElementRef pipeline_, rtc_, videoSource_, audioSource_;
  std::shared_ptr<EncoderCounters> counters_ = std::make_shared<EncoderCounters>();
  std::function<void(GstMessage*)> busHandler_;
};

// The encoder `--codec=auto` would take here (x264, then vp8, then openh264), or nothing.
std::optional<Codec> bestPresentCodec();

}  // namespace scm::call
