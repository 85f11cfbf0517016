// Starting a capture: from the stored mode, source and quality to a running stream whose
// samples reach the output delegate on the sample queue.
//
// The start gives the strand up while it looks up the main display (audio-only) and while the
// stream starts. Before it writes the engine's fields after either wait it lets a stop that
// began meanwhile finish, so the stop's reset never wipes what this start sets.

#include <cassert>
#include <exception>
#include <string>
#include <utility>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::engine {
namespace {

// The stream this start replaced in `stream` would otherwise run on with nothing left that
// can stop it. Its answer changes nothing: it may already be stopped (a quality update stops
// it first, the platform may have ended it), so a refusal is not worth reporting.
tasks::Task<void> stopReplacedStream(sc::StreamRef replaced) {
  if (!replaced) co_return;
  try {
    co_await sc::stopCapture(*replaced);
  } catch (...) {
  }
}

std::shared_ptr<sc::StreamConfiguration> configurationFor(CaptureMode mode, std::int64_t width,
                                                          std::int64_t height, std::int64_t fps) {
  auto config = std::make_shared<sc::StreamConfiguration>();
  if (mode == CaptureMode::audioOnly) {
    // The service always produces video; a single pixel once a second costs next to nothing.
    config->width = 1;
    config->height = 1;
    config->minimumFrameInterval = media::makeTime(1, 1);
    rt::log("🎵 Audio-only mode: minimal video config");
  } else {
    config->width = width;
    config->height = height;
    config->minimumFrameInterval = media::makeTime(1, static_cast<std::int32_t>(fps));
    config->pixelFormat = media::kPixelFormat32BGRA;
    config->showsCursor = true;
    config->queueDepth = width > 640 ? 3 : 2;
    rt::log("📹 Video configured: " + std::to_string(width) + "x" + std::to_string(height) + " @ " +
            std::to_string(fps) + " fps");
  }
  if (mode != CaptureMode::videoOnly) {
    config->capturesAudio = true;
    config->excludesCurrentProcessAudio = true;
    config->sampleRate = 48000;
    config->channelCount = 2;
    rt::log("🎵 Audio configured: 48kHz, 2 channels");
  }
  return config;
}

}  // namespace

tasks::Task<void> CaptureActor::startCapture() {
  // Named, not a temporary of the co_await: GCC 12 destroys a closure temporary of an awaited
  // expression twice when the awaited task fails.
  auto body = [self = shared_from_this()]() -> tasks::Task<void> {
    CaptureActor& actor = *self;
    assert(actor.onStrand());
    co_await actor.waitForStopToFinish();

    // The stream is built from the configuration as it stands now; changes made while this
    // start waits apply to the next start.
    const CaptureMode mode = actor.captureMode;
    const std::int64_t width = actor.requestedWidth;
    const std::int64_t height = actor.requestedHeight;
    const std::int64_t fps = actor.requestedFPS;
    rt::log("🚀 startCapture called with mode: " + std::string(caseName(mode)));
    actor.errorMessage.reset();

    if (!actor.services().screenCaptureAccess->preflight()) {
      rt::log("❌ No screen capture permission");
      actor.errorMessage = "Screen capture permission denied.";
      fail("No screen capture permission");
    }

    if (mode == CaptureMode::audioOnly) {
      rt::log("🎵 Audio-only mode - skipping video setup");
      sc::DisplayRef mainDisplay;
      try {
        mainDisplay = co_await actor.getMainDisplay();
      } catch (...) {
        // Without a display the start goes on with whatever source was set before.
      }
      assert(actor.onStrand());
      co_await actor.waitForStopToFinish();
      if (mainDisplay)
        actor.contentFilter = sc::ContentFilter::displayExcludingApplications(mainDisplay, {}, {});
    } else if (!actor.contentFilter) {
      rt::log("❌ No content filter set");
      fail("No content filter available");
    }
    if (!actor.contentFilter) fail("No content filter available");

    auto config = configurationFor(mode, width, height, fps);
    rt::log("📋 Creating SCStream with configuration");
    sc::StreamRef newStream = actor.services().screenCapture->makeStream(
        actor.contentFilter, config, actor.outputDelegate);

    std::exception_ptr failure;
    CaptureActor::StreamRecipe recipe{actor.contentFilter, config, {}};
    if (mode != CaptureMode::audioOnly) {
      rt::log("📹 Adding video output handler");
      if (rt::ErrorRef error = newStream->addStreamOutput(
              actor.outputDelegate, sc::kStreamOutputScreen, actor.sampleBufferQueue))
        failure = std::make_exception_ptr(rt::Failure(error));
      else
        recipe.outputTypes.push_back(sc::kStreamOutputScreen);
    }
    if (!failure && mode != CaptureMode::videoOnly) {
      rt::log("🎵 Adding audio output handler");
      if (rt::ErrorRef error = newStream->addStreamOutput(
              actor.outputDelegate, sc::kStreamOutputAudio, actor.sampleBufferQueue))
        rt::log("⚠️ Audio not added: " + error->description());
      else
        recipe.outputTypes.push_back(sc::kStreamOutputAudio);
    }
    if (!failure) {
      rt::log("📋 Starting capture...");
      try {
        co_await sc::startCapture(*newStream);
      } catch (...) {
        failure = std::current_exception();
      }
      assert(actor.onStrand());
      co_await actor.waitForStopToFinish();
    }

    if (failure) {
      rt::log("❌ Failed to start capture: " + rt::errorFrom(failure)->description());
      sc::StreamRef replaced = std::exchange(actor.stream, nullptr);
      if (actor.isCapturing) actor.captureEnded(replaced);
      actor.isCapturing = false;
      actor.isStreaming = false;
      co_await stopReplacedStream(std::move(replaced));
      std::rethrow_exception(failure);
    }

    sc::StreamRef replaced = std::exchange(actor.stream, newStream);
    const bool wasCapturing = actor.isCapturing;
    actor.isCapturing = true;
    actor.isStreaming = true;
    actor.captureStarted(newStream, std::move(recipe), replaced, wasCapturing);
    rt::log("✅ Capture started successfully in " + std::string(caseName(mode)) + " mode!");
    co_await stopReplacedStream(std::move(replaced));
  };
  co_return co_await tasks::enterWith(strand(), std::move(body));
}

}  // namespace scm::engine
