// Starting a capture in the basic build: the selected source's video at its own size, the
// system audio, and the microphone through a capture session beside the stream, all at once.
// A missing source is asked for in the chooser dialog.
//
// The start gives the strand up while it waits for the microphone answer, the dialog, the
// source's snapshot and the stream's start. A failed start writes no line of its own and
// leaves `stream`, `isCapturing` and `isStreaming` as they were. A successful one takes
// `stream` and `captureSession` together when it ends, and stops the pair it replaced then,
// so overlapping starts and stops never leave a stream or session running that the engine
// does not hold.

#include <cassert>
#include <string>
#include <utility>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::engine {
namespace {

constexpr const char* kScreenCapturePrivacyPage =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

std::shared_ptr<sc::StreamConfiguration> basicConfiguration(std::int64_t width,
                                                            std::int64_t height) {
  auto config = std::make_shared<sc::StreamConfiguration>();
  config->width = width;
  config->height = height;
  config->capturesAudio = true;
  config->excludesCurrentProcessAudio = false;
  config->sampleRate = 48000;
  config->channelCount = 1;
  config->minimumFrameInterval = media::makeTime(1, 30);
  config->queueDepth = 3;
  config->pixelFormat = media::kPixelFormat32BGRA;
  config->showsCursor = true;
  return config;
}

// Adds the default microphone and an audio data output that delivers to the engine's delegate
// on the sample queue.
void buildMicrophoneSession(CaptureActor& actor, const sys::CaptureSessionRef& session) {
  sys::MediaCapture& media = *actor.services().mediaCapture;
  sys::CaptureDeviceRef microphone = media.defaultDevice(sys::kMediaTypeAudio);
  if (!microphone) fail("Microphone unavailable");
  rt::ErrorRef inputError;
  sys::CaptureInputRef input = media.makeDeviceInput(microphone, &inputError);
  if (!input) {
    if (!inputError) fail("Microphone unavailable");
    rt::raise(inputError);
  }
  if (!session->canAddInput(input)) fail("Failed to add audio input");
  session->addInput(input);
  rt::log("Microphone audio input added");
  sys::AudioDataOutputRef output = media.makeAudioDataOutput();
  output->setSampleBufferDelegate(actor.outputDelegate, actor.sampleBufferQueue);
  if (!session->canAddOutput(output)) fail("Failed to add audio output");
  session->addOutput(output);
  rt::log("Microphone audio output added");
}

// A failed start leaves its session, never started, in `captureSession`, unless the engine
// holds a running one: that is a capture still under way, and it stays the one a stop ends.
void keepFailedSession(CaptureActor& actor, sys::CaptureSessionRef session) {
  if (!actor.captureSession || !actor.captureSession->isRunning())
    actor.captureSession = std::move(session);
}

// What a successful start replaced would otherwise go on capturing with nothing left that can
// stop it; its answers change nothing.
tasks::Task<void> stopReplaced(sc::StreamRef stream, sys::CaptureSessionRef session) {
  if (session) session->stopRunning();
  if (!stream) co_return;
  try {
    co_await sc::stopCapture(*stream);
  } catch (...) {
  }
}

}  // namespace

tasks::Task<void> CaptureActor::startCapture() {
  auto body = [self = shared_from_this()]() -> tasks::Task<void> {
    CaptureActor& actor = *self;
    assert(actor.onStrand());
    co_await actor.waitForStopToFinish();
    actor.errorMessage.reset();

    if (!actor.services().screenCaptureAccess->preflight()) {
      rt::log("No screen capture permission");
      actor.errorMessage = "Screen capture permission denied.";
      dispatch::mainQueue().async(
          [ui = actor.services().userInterface] { ui->openURL(kScreenCapturePrivacyPage); });
      fail("No screen capture permission");
    }

    co_await actor.requestMicrophoneAccess();
    assert(actor.onStrand());

    if (!actor.contentFilter) {
      CaptureSource chosen = co_await actor.selectSource();
      co_await actor.setCaptureSource(chosen.type, chosen.id);
      assert(actor.onStrand());
    }
    co_await actor.waitForStopToFinish();
    // A stop that ran while this start waited may have cleared the source again.
    if (!actor.contentFilter) fail("No content filter available");

    auto config = basicConfiguration(actor.captureWidth, actor.captureHeight);

    // What this start replaces is decided when it ends, not now: another start or a stop may
    // run while the stream starts, and whatever runs by then is what this start must stop or
    // leave in place.
    sys::CaptureSessionRef session = actor.services().mediaCapture->makeCaptureSession();
    sc::StreamRef newStream;
    try {
      buildMicrophoneSession(actor, session);
      newStream = actor.services().screenCapture->makeStream(actor.contentFilter, config,
                                                             actor.outputDelegate);
      for (std::int64_t type : {sc::kStreamOutputScreen, sc::kStreamOutputAudio})
        if (rt::ErrorRef error =
                newStream->addStreamOutput(actor.outputDelegate, type, actor.sampleBufferQueue))
          rt::raise(error);
      co_await sc::startCapture(*newStream);
      assert(actor.onStrand());
      co_await actor.waitForStopToFinish();
    } catch (...) {
      keepFailedSession(actor, std::move(session));
      throw;
    }

    session->startRunning();
    rt::log(std::string("AVCaptureSession started, state: ") +
            (session->isRunning() ? "true" : "false"));
    sc::StreamRef replacedStream = std::exchange(actor.stream, newStream);
    sys::CaptureSessionRef replacedSession = std::exchange(actor.captureSession, session);
    const bool wasCapturing = actor.isCapturing;
    actor.isCapturing = true;
    actor.isStreaming = true;
    actor.captureStarted(newStream,
                         {actor.contentFilter, config,
                          {sc::kStreamOutputScreen, sc::kStreamOutputAudio}},
                         replacedStream, wasCapturing);
    rt::log("Video and audio capture started for WebRTC streaming");
    co_await stopReplaced(std::move(replacedStream), std::move(replacedSession));
  };
  co_return co_await tasks::enterWith(strand(), std::move(body));
}

}  // namespace scm::engine
