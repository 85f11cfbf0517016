// Stream routing of the full build: where each stream sample goes, inside the engine. The
// routing runs on the strand and is synchronous, so the host's data callbacks run one at a
// time, on a pool thread, never during another engine operation. Samples are dropped unless a
// capture is both capturing and streaming; nothing is ever reported back.
#include <cassert>
#include <string>
#include <utility>

#include "CaptureModule/delivery/VideoFrameRecord.h"
#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/platform/runtime/Format.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::engine {
namespace {

void routeScreen(CaptureActor& actor, const media::SampleBufferRef& sample, double rel) {
  media::PixelBufferRef pixels = delivery::getImageBuffer(*sample);
  if (!pixels) return;
  if (actor.directVideoCallback) actor.directVideoCallback(pixels, rel);
  if (actor.videoBufferCallback) actor.videoBufferCallback(sample);
  // The record (a copy of every pixel) is built only for a host that receives it: nobody
  // else can see it, and it is most of a routed frame's cost.
  if (!actor.webrtcVideoCallback) return;
  std::optional<rt::Dictionary> record = delivery::getVideoFrame(*sample);
  if (record) actor.webrtcVideoCallback(std::move(*record));
}

// These lines are written for every buffer: each is built in place rather than concatenated.
void routeSystemAudio(CaptureActor& actor, const media::SampleBufferRef& sample, double rel) {
  rt::log(rt::LogLine().text("🎵 System audio buffer received, time: ").number(rel));
  const media::FormatDescriptionRef& format = sample->formatDescription();
  if (const media::AudioStreamBasicDescription* description =
          format ? format->streamBasicDescription() : nullptr) {
    rt::log(rt::LogLine()
                .text("🎵 Audio format - Channels: ")
                .integer(description->mChannelsPerFrame)
                .text(", Sample Rate: ")
                .number(description->mSampleRate)
                .text(", Format: ")
                .integer(description->mFormatID));
    if (description->mFormatID == media::kAudioFormatLinearPCM)
      rt::log("🎵 Audio is Linear PCM - good for processing");
    else
      rt::log(rt::LogLine()
                  .text("⚠️ Audio format is not Linear PCM: ")
                  .integer(description->mFormatID));
  }
  rt::log(rt::LogLine().text("🎵 Audio samples in buffer: ").integer(sample->numSamples()));
  if (actor.directAudioCallback) actor.directAudioCallback(sample);
  if (actor.audioBufferCallback) actor.audioBufferCallback(sample);
  if (actor.webrtcAudioCallback) {
    rt::log("🎵 Calling webrtcAudioCallback");
    actor.webrtcAudioCallback(sample);
  } else {
    rt::log("⚠️ webrtcAudioCallback is nil!");
  }
}

void routeMicrophone(CaptureActor& actor, const media::SampleBufferRef& sample, double rel) {
  rt::log(rt::LogLine().text("🎵 Microphone audio buffer received, time: ").number(rel));
  if (actor.audioBufferCallback) actor.audioBufferCallback(sample);
  if (actor.webrtcAudioCallback) actor.webrtcAudioCallback(sample);
}

void routeStreamSample(CaptureActor& actor, const sc::StreamRef& from,
                       const media::SampleBufferRef& sample, std::int64_t type) {
  assert(actor.onStrand());
  if (!sample || !actor.admitStreamSample(from, *sample, type)) return;
  const media::Time pts = sample->presentationTimeStamp();
  // The first routed sample of any type, even of an unknown one, fixes the time origin.
  if (media::compare(actor.firstSampleTime, media::kTimeZero) == 0) actor.firstSampleTime = pts;
  const double rel = media::seconds(media::subtract(pts, actor.firstSampleTime));
  switch (type) {
    case sc::kStreamOutputScreen:
      routeScreen(actor, sample, rel);
      break;
    case sc::kStreamOutputAudio:
      routeSystemAudio(actor, sample, rel);
      break;
    case sc::kStreamOutputMicrophone:
      routeMicrophone(actor, sample, rel);
      break;
    default:
      rt::log("⚠️ Unknown stream output type");
      break;
  }
}
}  // namespace

void CaptureActor::deliverStreamSample(const sc::StreamRef& stream,
                                       const media::SampleBufferRef& sample, std::int64_t type) {
  routeStreamSample(*this, stream, sample, type);
}

}  // namespace scm::engine
