/*
 * Builds the GStreamer pipeline from a text description and reports on it while it runs. The
 * constructor picks a codec, checks for required elements, assembles and parses the description,
 * fixes the clock, then attaches the encoder's counters and the bus hook. Frames then flow from
 * the input through two leaky queues, the converter, the encoder and the payloader into webrtcbin.
 * The bus handler must be set before play(), because streaming threads read it without a lock.
 */
#include "programs/call/Pipeline.h"

#include <time.h>

#include <stdexcept>
#include <vector>

namespace scm::call {
namespace {

struct Needed {
  const char* element;
  const char* package;
};

// Looks only in the registry, without making an element; GStreamer must be initialised first.
bool present(const char* element) {
  GstElementFactory* factory = gst_element_factory_find(element);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

void require(const std::vector<Needed>& needed) {
  // Stops at the first missing element, so the list's order decides which one is named.
  for (const Needed& n : needed)
    if (!present(n.element))
      throw std::runtime_error(std::string("the GStreamer element '") + n.element +
                               "' is missing (Debian package " + n.package + ")");
}

Needed encoderElement(Codec codec) {
  switch (codec) {
    case Codec::vp8:
      return {"vp8enc", "gstreamer1.0-plugins-good"};
    case Codec::openh264:
      return {"openh264enc", "gstreamer1.0-plugins-bad"};
    default:
      return {"x264enc", "gstreamer1.0-plugins-ugly"};
  }
}

// Encoder settings for real-time screen content: no look-ahead, no B-frames, one thread for
// x264 (its sliced threads are not decodable by every receiver after RTP), a key frame at least
// every 10 s and whenever the far end asks for one.
std::string encoderDescription(Codec codec, std::int32_t kbps) {
  // Shared tail of both H.264 encoders, starting with its own link sign. config-interval=-1 sends
  // the parameter sets with each key frame, so a receiver can start decoding at any of them.
  const std::string h264Pay =
      " ! video/x-h264,profile=constrained-baseline"
      " ! rtph264pay name=pay pt=96 config-interval=-1 aggregate-mode=zero-latency mtu=1200"
      " ! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000";
  switch (codec) {
    case Codec::vp8:
      // vp8enc and openh264enc take bits per second, x264enc takes kilobits: 2500 kbps becomes
      // 2500000 here and stays 2500 there. The key interval of 300 frames is 10 s at 30 fps and 5
      // s at 60 fps.
      return "vp8enc name=enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate=" +
             std::to_string(kbps * 1000) +
             " keyframe-max-dist=300 threads=2 lag-in-frames=0 error-resilient=default"
             " buffer-size=1000 buffer-initial-size=500 buffer-optimal-size=600"
             " ! rtpvp8pay name=pay pt=96 picture-id-mode=15-bit mtu=1200"
             " ! application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
    case Codec::openh264:
      return "openh264enc name=enc bitrate=" + std::to_string(kbps * 1000) +
             " rate-control=bitrate complexity=low usage-type=screen gop-size=300"
             " multi-thread=2" +
             h264Pay;
    default:
      return "x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=" +
             std::to_string(kbps) + " key-int-max=300 threads=1" + h264Pay;
  }
}

void countBuffers(GstElement* element, const char* padName, bool bytes,
                  std::atomic<std::uint64_t>& frames, std::atomic<std::uint64_t>* byteCount) {
  PadRef pad(gst_element_get_static_pad(element, padName));
  if (!pad) return;
  struct Target {
    std::atomic<std::uint64_t>* frames;
    std::atomic<std::uint64_t>* bytes;
  };
  // The probe keeps bare pointers into the pipeline's counters, so buffers must have stopped
  // before those are freed; ~Pipeline goes to NULL first.
  auto* target = g_new(Target, 1);  // freed by the probe's destroy notify
  *target = {&frames, bytes ? byteCount : nullptr};
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* t = static_cast<Target*>(data);
        // The counters order no other data, so relaxed increments are enough.
        t->frames->fetch_add(1, std::memory_order_relaxed);
        if (t->bytes)
          t->bytes->fetch_add(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)),
                              std::memory_order_relaxed);
        return GST_PAD_PROBE_OK;
      },
      target, g_free);
}

}  // namespace

std::optional<Codec> bestPresentCodec() {
  for (Codec c : {Codec::x264, Codec::vp8, Codec::openh264})
    if (present(encoderElement(c).element)) return c;
  return std::nullopt;
}

Pipeline::Pipeline(const CallOptions& o) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  if (o.codec == Codec::automatic) {
    auto best = bestPresentCodec();
    if (!best)
      throw std::runtime_error(
          "no video encoder is present: none of x264enc (gstreamer1.0-plugins-ugly), vp8enc "
          "(gstreamer1.0-plugins-good), openh264enc (gstreamer1.0-plugins-bad)");
    codec_ = *best;
  } else {
    codec_ = o.codec;
  }
  // The description below does not name nicesrc: webrtcbin makes it itself for ICE, so its absence
  // would otherwise show only later.
  std::vector<Needed> needed = {{"webrtcbin", "gstreamer1.0-plugins-bad"},
                                {"nicesrc", "gstreamer1.0-nice"},
                                {"videoconvert", "gstreamer1.0-plugins-base"},
                                {"appsrc", "gstreamer1.0-plugins-base"},
                                encoderElement(codec_),
                                {codec_ == Codec::vp8 ? "rtpvp8pay" : "rtph264pay",
                                 "gstreamer1.0-plugins-good"}};
  if (o.audio) {
    needed.push_back({"opusenc", "gstreamer1.0-plugins-base"});
    needed.push_back({"rtpopuspay", "gstreamer1.0-plugins-good"});
  }
  if (o.feed == Feed::ximagesrc) needed.push_back({"ximagesrc", "gstreamer1.0-x"});
  require(needed);

  const std::string fps = std::to_string(o.fps) + "/1";
  // do-timestamp=false leaves the stamping to whoever pushes, in the pipeline's running time;
  // runningTimeNow() and runningTimeOf() compute it.
  std::string input =
      o.feed == Feed::ximagesrc
          ? "ximagesrc use-damage=false show-pointer=true ! video/x-raw,framerate=" + fps
          : "appsrc name=video is-live=true format=time do-timestamp=false block=false"
            " max-bytes=0 max-buffers=3 leaky-type=downstream";
  // Each queue starts a thread, so conversion and encoding run side by side. With 3 buffers in
  // appsrc and 2 in each queue, these places hold at most 7 frames; beyond that the oldest are
  // dropped.
  std::string description =
      input +
      " ! queue name=convq max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream"
      " ! videoconvert n-threads=1 ! video/x-raw,format=I420"
      " ! queue name=encq max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream"
      " ! " +
      encoderDescription(codec_, o.bitrateKbps) +
      " ! webrtcbin name=rtc bundle-policy=max-bundle";
  // The closing "rtc." links this branch to the same webrtcbin. Its payload type 111 must differ
  // from the video's 96, since max-bundle puts both streams on one transport.
  if (o.audio)
    description +=
        " appsrc name=audio is-live=true format=time do-timestamp=false block=false"
        " max-bytes=2000000 ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2"
        " ! opusenc bitrate=64000 frame-size=20 ! rtpopuspay pt=111"
        " ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000"
        " ! rtc.";
  GError* error = nullptr;
  GstElement* built = gst_parse_launch(description.c_str(), &error);
  GErrorRef errorRef(error);
  // The parser can return a partly built pipeline together with an error, so an error alone
  // already counts as failure.
  if (!built || error) {
    if (built) gst_object_unref(built);
    throw std::runtime_error(std::string("the pipeline could not be built: ") +
                             (error ? error->message : "unknown error"));
  }
  pipeline_.reset(built);
  rtc_.reset(gst_bin_get_by_name(GST_BIN(built), "rtc"));
  if (o.feed == Feed::module) videoSource_.reset(gst_bin_get_by_name(GST_BIN(built), "video"));
  if (o.audio) audioSource_.reset(gst_bin_get_by_name(GST_BIN(built), "audio"));

  // Stamps are running times of the system's monotonic clock, the clock of the module's stamps.
  GstClock* clock = gst_system_clock_obtain();
  g_object_set(clock, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr);
  // Keeps elements from supplying another clock. runningTimeOf() subtracts the base time from
  // steady-clock nanoseconds, which works only when both come from the same clock.
  gst_pipeline_use_clock(GST_PIPELINE(built), clock);
  gst_object_unref(clock);

  ElementRef encoder(gst_bin_get_by_name(GST_BIN(built), "enc"));
  if (encoder) {
    countBuffers(encoder.get(), "sink", false, counters_->framesIn, nullptr);
    countBuffers(encoder.get(), "src", true, counters_->framesOut, &counters_->bytesOut);
  }
  GstBus* bus = gst_element_get_bus(built);
  gst_bus_set_sync_handler(bus, &Pipeline::onSyncMessage, this, nullptr);
  gst_object_unref(bus);
}

Pipeline::~Pipeline() {
  if (!pipeline_) return;
  // NULL comes first because it ends the streaming threads, which may still post messages to the
  // hook that holds this object's pointer.
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipeline_.get());
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
}

void Pipeline::onBusMessage(std::function<void(GstMessage*)> handler) {
  busHandler_ = std::move(handler);
}

GstBusSyncReply Pipeline::onSyncMessage(GstBus*, GstMessage* message, gpointer self) {
  auto* pipeline = static_cast<Pipeline*>(self);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING:
    case GST_MESSAGE_EOS:
      if (pipeline->busHandler_) pipeline->busHandler_(message);
      break;
    default:
      break;
  }
  // Returning DROP leaves the message's reference to this function, and nothing is queued on the
  // bus. A handler that needs the message later must take its own reference.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

void Pipeline::play() {
  // The state change may still be pending here; only an immediate failure throws, and later errors
  // arrive through the bus handler.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error("the pipeline could not start playing");
}

GstClockTime Pipeline::runningTimeNow() const {
  GstClock* clock = gst_element_get_clock(pipeline_.get());
  if (!clock) return 0;
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstClockTime base = gst_element_get_base_time(pipeline_.get());
  return now > base ? now - base : 0;
}

GstClockTime Pipeline::runningTimeOf(std::int64_t steadyNanoseconds) const {
  GstClockTime base = gst_element_get_base_time(pipeline_.get());
  auto at = static_cast<GstClockTime>(steadyNanoseconds < 0 ? 0 : steadyNanoseconds);
  // With a base of 5000 ms, a stamp of 5040 ms gives 40 ms and one of 4990 ms gives 0; the
  // unsigned subtraction would otherwise wrap to a huge value.
  return at > base ? at - base : 0;
}

}  // namespace scm::call
