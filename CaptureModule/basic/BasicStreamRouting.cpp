// Stream routing of the basic build: every routed sample reaches the host as a copy re-stamped
// with stream-relative time that shares the sample's data; the video record carries the pixel
// buffer itself. Microphone stream samples are ignored (the capture session delivers them).

#include <cassert>

#include "CaptureModule/basic/BasicVideoFrameRecord.h"
#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/platform/runtime/Format.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::engine {

namespace {

void routeStreamSample(CaptureActor& actor, const sc::StreamRef& from,
                       const media::SampleBufferRef& sample, std::int64_t type) {
  assert(actor.onStrand());
  if (!sample || !actor.admitStreamSample(from, *sample, type)) return;
  const media::Time pts = sample->presentationTimeStamp();
  if (media::compare(actor.firstSampleTime, media::kTimeZero) == 0) actor.firstSampleTime = pts;
  const media::Time relative = media::subtract(pts, actor.firstSampleTime);

  media::SampleTimingInfo timing;
  timing.duration = sample->duration();
  timing.presentationTimeStamp = relative;
  timing.decodeTimeStamp = media::kTimeInvalid;
  media::SampleBufferRef copy = sample->copyWithNewTiming(timing);
  if (!copy) return;

  if (type == sc::kStreamOutputScreen) {
    actor.lastVideoTime = relative;
    rt::log("Video buffer for WebRTC, time: " + rt::formatDouble(media::seconds(relative)));
    if (actor.videoBufferCallback) actor.videoBufferCallback(copy);
    // Built only for a host that receives it (see the full build's routing).
    if (actor.webrtcVideoCallback) {
      std::optional<rt::Dictionary> record = basic::getVideoFrame(*copy);
      if (record) actor.webrtcVideoCallback(std::move(*record));
    }
  } else if (type == sc::kStreamOutputAudio) {
    actor.lastAudioTime = relative;
    rt::log("Audio buffer for WebRTC, time: " + rt::formatDouble(media::seconds(relative)));
    if (actor.audioBufferCallback) actor.audioBufferCallback(copy);
    if (actor.webrtcAudioCallback) actor.webrtcAudioCallback(copy);
  }
}

}  // namespace

void CaptureActor::deliverStreamSample(const sc::StreamRef& stream,
                                       const media::SampleBufferRef& sample, std::int64_t type) {
  routeStreamSample(*this, stream, sample, type);
}

}  // namespace scm::engine
