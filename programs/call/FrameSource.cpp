/*
 * Moves captured video and audio into the pipeline's appsrc elements. Video records pass through
 * onVideo to pushLocked, which the idle timer also calls to repeat the latest frame; audio passes
 * through onAudio, which stamps it by counting samples. The callbacks and the timer share the
 * stamps, the caps and stopped_ under one mutex, so nothing more is pushed once stop() has
 * returned. The object must be owned by a shared_ptr before a callback is requested or the timer
 * started, because both take weak references to it.
 */
#include "programs/call/FrameSource.h"

#include <gst/app/gstappsrc.h>

#include <asio/post.hpp>

#include <cmath>
#include <cstring>

#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::call {
namespace {

constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// A read-only GstBuffer over shared bytes, which it keeps alive until GStreamer lets it go.
GstBuffer* wrap(const rt::Data& data, std::size_t offset, std::size_t size) {
  // The heap copy of the handle holds the bytes. release() passes it to the GstBuffer, whose
  // destroy function puts it back into a unique_ptr that deletes it at once. The read-only flag
  // justifies the const_cast: an element that wants to write has to copy first.
  auto holder = std::make_unique<rt::Data>(data);
  auto* bytes = const_cast<std::uint8_t*>(data->data());
  return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes + offset, size, 0, size,
                                     holder.release(), [](gpointer held) {
                                       std::unique_ptr<rt::Data>(static_cast<rt::Data*>(held));
                                     });
}

// Accepts signed and unsigned integers. Anything else reads as 0, which onVideo refuses as a width
// or height.
std::int64_t intOf(const rt::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return 0;
  if (auto* i = it->second.get<std::int64_t>()) return *i;
  if (auto* u = it->second.get<std::uint64_t>()) return static_cast<std::int64_t>(*u);
  return 0;
}

}  // namespace

FrameSource::FrameSource(Pipeline& pipeline, std::int32_t fps, asio::any_io_executor host)
    : pipeline_(pipeline), fps_(fps), idleTimer_(std::move(host)) {}

rt::Block FrameSource::videoCallback() {
  // The block holds a weak reference, so it neither keeps the source alive nor calls into a
  // destroyed one. The locked pointer keeps the object alive for the length of the call.
  return [weak = weak_from_this()](const std::vector<rt::Value>& args) {
    auto self = weak.lock();
    const rt::Dictionary* record = args.empty() ? nullptr : args[0].dictionary();
    if (self && record) self->onVideo(*record);
  };
}

rt::Block FrameSource::audioCallback() {
  return [weak = weak_from_this()](const std::vector<rt::Value>& args) {
    auto self = weak.lock();
    if (self && !args.empty()) self->onAudio(args[0]);
  };
}

void FrameSource::onVideo(const rt::Dictionary& record) {
  auto pixels = record.find("pixelData");
  const rt::Data* data = pixels == record.end() ? nullptr : pixels->second.get<rt::Data>();
  auto format = record.find("pixelFormatName");
  const std::string* formatName = format == record.end() ? nullptr : format->second.string();
  Frame frame{data ? *data : nullptr, intOf(record, "width"), intOf(record, "height")};
  // Rows are taken as tightly packed: 1280x720 needs 3,686,400 bytes, and pushLocked uses just
  // that many of a larger buffer. A record without a format name is taken as BGRA.
  if (!frame.pixels || frame.width <= 0 || frame.height <= 0 ||
      (formatName && *formatName != "BGRA") ||
      frame.pixels->size() < static_cast<std::size_t>(frame.width * frame.height * 4)) {
    framesRefused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto stamp = record.find("timestamp");
  const double* seconds = stamp == record.end() ? nullptr : stamp->second.get<double>();
  // Seconds become nanoseconds: 12.5 turns into 12,500,000,000. A missing or non-finite stamp
  // falls back to the present running time.
  GstClockTime pts = seconds && std::isfinite(*seconds)
                         ? pipeline_.runningTimeOf(std::llround(*seconds * 1e9))
                         : pipeline_.runningTimeNow();
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  latest_ = frame;
  pushLocked(frame, pts);
}

void FrameSource::pushLocked(const Frame& frame, GstClockTime pts) {
  GstElement* appsrc = pipeline_.videoInput();
  if (!appsrc) return;
  // Caps must reach the appsrc before the first buffer of a new size. The remembered size starts
  // at zero, so the first frame sets them too.
  if (frame.width != capsWidth_ || frame.height != capsHeight_) {
    CapsRef caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width",
                                     G_TYPE_INT, static_cast<int>(frame.width), "height",
                                     G_TYPE_INT, static_cast<int>(frame.height), "framerate",
                                     GST_TYPE_FRACTION, fps_, 1, nullptr));
    gst_app_src_set_caps(GST_APP_SRC(appsrc), caps.get());
    capsWidth_ = frame.width;
    capsHeight_ = frame.height;
  }
  // Stamps only move forward, also when a repeat went out just before a late frame.
  if (lastPts_ && pts <= *lastPts_) pts = *lastPts_ + GST_MSECOND;
  // Remembers the corrected stamp: after a push at 500 ms, a frame stamped 480 ms goes out at 501
  // ms, and the next one is compared with 501.
  lastPts_ = pts;
  GstBuffer* buffer =
      wrap(frame.pixels, 0, static_cast<std::size_t>(frame.width * frame.height * 4));
  GST_BUFFER_PTS(buffer) = pts;
  // The nominal length at the configured rate, 33,333,333 ns at 30 fps, whatever the real distance
  // to the next frame.
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(GST_SECOND, 1, fps_);
  gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);  // takes the buffer; never blocks
  // Repeats pass here as well: they restart the idle period, and framesPushed_ includes them.
  lastPush_ = std::chrono::steady_clock::now();
  framesPushed_.fetch_add(1, std::memory_order_relaxed);
}

void FrameSource::onAudio(const rt::Value& value) {
  auto sample = value.object<media::SampleBuffer>();
  GstElement* appsrc = pipeline_.audioInput();
  if (!sample || !appsrc) return;
  const auto* format = sample->formatDescription().get();
  const auto* asbd = format ? format->streamBasicDescription() : nullptr;
  if (!asbd || asbd->mFormatID != media::kAudioFormatLinearPCM || asbd->mBitsPerChannel != 32 ||
      !(asbd->mFormatFlags & kAudioFormatFlagIsFloat) || asbd->mChannelsPerFrame == 0 ||
      asbd->mSampleRate < 1)
    return;
  const auto& buffers = sample->audioBuffers();
  const std::size_t channels = asbd->mChannelsPerFrame;
  const bool planar = (asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  if (buffers.empty() || !buffers[0] || (planar && buffers.size() != channels)) return;
  GstBuffer* buffer = nullptr;
  std::size_t frames = 0;
  if (!planar) {
    // Stereo with 3840 bytes gives 3840 / 8 = 480 frames; a trailing partial frame is cut off.
    frames = buffers[0]->size() / (4 * channels);
    buffer = wrap(buffers[0], 0, frames * 4 * channels);
  } else {
    // One buffer per channel: interleave (a few KB per callback).
    frames = buffers[0]->size() / 4;
    // The first channel sets the length. A shorter channel drops the whole callback, because the
    // loop below reads that many samples from each.
    for (const auto& b : buffers)
      if (!b || b->size() / 4 < frames) return;
    buffer = gst_buffer_new_allocate(nullptr, frames * 4 * channels, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    // For stereo, frame 3 of channel 1 is read at byte 12 of its own buffer and written at byte (3
    // * 2 + 1) * 4 = 28.
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < channels; ++c)
        std::memcpy(map.data + (f * channels + c) * 4, buffers[c]->data() + f * 4, 4);
    gst_buffer_unmap(buffer, &map);
  }
  // A buffer that is not pushed still belongs to this method and must be released, here and after
  // stop().
  if (frames == 0) {
    gst_buffer_unref(buffer);
    return;
  }
  std::lock_guard lock(mutex_);
  const auto rate = static_cast<std::int64_t>(std::llround(asbd->mSampleRate));
  if (stopped_) {
    gst_buffer_unref(buffer);
    return;
  }
  // A new rate or channel count needs new caps and a new starting stamp, because samples counted
  // at the old rate cannot be turned into time with the new one.
  if (rate != audioRate_ || static_cast<std::int64_t>(channels) != audioChannels_) {
    CapsRef caps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout",
                                     G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                                     static_cast<int>(rate), "channels", G_TYPE_INT,
                                     static_cast<int>(channels), nullptr));
    gst_app_src_set_caps(GST_APP_SRC(appsrc), caps.get());
    audioRate_ = rate;
    audioChannels_ = static_cast<std::int64_t>(channels);
    audioStart_.reset();
  }
  if (!audioStart_) {
    double stamp = media::seconds(sample->presentationTimeStamp());
    audioStart_ = std::isfinite(stamp) ? pipeline_.runningTimeOf(std::llround(stamp * 1e9))
                                       : pipeline_.runningTimeNow();
    audioSamples_ = 0;
  }
  // Computed from the total count, so rounding does not add up from buffer to buffer: after 48,000
  // samples at 48,000 Hz the stamp is exactly one second past the start.
  GST_BUFFER_PTS(buffer) =
      *audioStart_ + gst_util_uint64_scale_int(audioSamples_, GST_SECOND, static_cast<int>(rate));
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(frames, GST_SECOND, static_cast<int>(rate));
  audioSamples_ += frames;
  gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  audioPushed_.fetch_add(1, std::memory_order_relaxed);
}

void FrameSource::startIdleRepeat() { scheduleIdle(); }

void FrameSource::scheduleIdle() {
  // Checks every 100 ms, so a repeat goes out about 500 to 600 ms after the last push. The timer
  // fires once per wait, and the handler arms it again.
  idleTimer_.expires_after(kIdleRepeat / 5);
  idleTimer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    auto self = weak.lock();
    // A cancelled wait arrives with an error set, which ends the chain.
    if (error || !self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (self->stopped_) return;
      if (self->latest_ && std::chrono::steady_clock::now() - self->lastPush_ >= kIdleRepeat) {
        self->pushLocked(*self->latest_, self->pipeline_.runningTimeNow());
        self->framesRepeated_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    self->scheduleIdle();
  });
}

void FrameSource::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Lets go of the last picture's memory; with stopped_ set, no later frame can fill it again.
    latest_.reset();
  }
  // The timer is not safe to use from several threads at once, so the cancel runs on its own
  // executor. The weak reference lets a late post find the source gone and do nothing.
  asio::post(idleTimer_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->idleTimer_.cancel();
  });
}

}  // namespace scm::call
