// The plain start and the stop: thin bridges from the host's calls to the engine. The manager
// decides nothing itself; every failure comes from the engine and reaches the completion
// unchanged.

#include <utility>

#include "CaptureModule/manager/Conventions.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::manager {

void ScreenCaptureManager::startCapture(Completion completion) {
  rt::log("startCaptureWithCompletion called");
  completionRequest(
      "startCapture", [actor = captureActor_] { return actor->startCapture(); },
      std::move(completion));
}

void ScreenCaptureManager::stopCapture(Completion completion) {
  rt::log("stopCaptureWithCompletion called");
  completionRequest(
      "stopCapture", [actor = captureActor_] { return actor->stopCapture(); },
      std::move(completion));
}

}  // namespace scm::manager
