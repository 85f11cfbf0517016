// The capture requests of the full build: the mode starts and the quality request. Thin
// bridges to the engine; the manager decides nothing itself and every failure comes from the
// engine, reaching the completion unchanged. (The plain start and the stop are in
// StartStopRequests.cpp, shared by both builds.)

#include <cassert>
#include <string>
#include <utility>

#include "CaptureModule/manager/Conventions.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::manager {
namespace {

// A start in the given mode. Mode and start run in one visit to the engine, so no other
// operation can change the mode before the start has read it. A stop in progress is let
// finish first, before the mode changes, for the same reason.
void startInMode(std::string label, std::shared_ptr<engine::CaptureActor> actor,
                 engine::CaptureMode mode, ScreenCaptureManager::Completion completion) {
  completionRequest(
      std::move(label),
      [actor = std::move(actor), mode]() -> tasks::Task<void> {
        // Named, not a temporary of the co_await: GCC 12 destroys a closure temporary of an
        // awaited expression twice when the awaited task fails.
        auto inEngine = [actor, mode]() -> tasks::Task<void> {
          assert(actor->onStrand());
          co_await actor->waitForStopToFinish();
          actor->setCaptureMode(mode);
          co_await actor->startCapture();
        };
        co_await tasks::enterWith(actor->strand(), std::move(inEngine));
      },
      std::move(completion));
}

}  // namespace

void ScreenCaptureManager::startAudioOnlyCapture(Completion completion) {
  rt::log("🎵 startAudioOnlyCapture called");
  startInMode("startAudioOnlyCapture", captureActor_, engine::CaptureMode::audioOnly,
              std::move(completion));
}

void ScreenCaptureManager::startAudioVideoCapture(Completion completion) {
  rt::log("📹🎵 startAudioVideoCapture called");
  startInMode("startAudioVideoCapture", captureActor_, engine::CaptureMode::audioAndVideo,
              std::move(completion));
}

void ScreenCaptureManager::setCaptureQuality(std::int32_t width, std::int32_t height,
                                             std::int32_t fps) {
  rt::log("📐 ScreenCaptureManager.setCaptureQuality called");
  rt::log("   Width: " + std::to_string(width));
  rt::log("   Height: " + std::to_string(height));
  rt::log("   FPS: " + std::to_string(fps));
  engineUpdate(
      std::static_pointer_cast<ScreenCaptureManager>(shared_from_this()),
      [width = std::int64_t{width}, height = std::int64_t{height}, fps = std::int64_t{fps}](
          engine::CaptureActor& actor) { actor.setCaptureQuality(width, height, fps); },
      [] { rt::log("📐 Quality set in actor"); });
}

}  // namespace scm::manager
