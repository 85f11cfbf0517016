// The basic build's source-setting request: no time limit, no extra lines; the completion is
// called when the engine's resolution ends, however long it takes.

#include "CaptureModule/manager/Conventions.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/manager/SourceDictionary.h"

namespace scm::manager {

void ScreenCaptureManager::setCaptureSource(const rt::Dictionary& source, Completion completion) {
  std::optional<SourceChoice> choice = acceptSourceDictionary(source, completion);
  if (!choice) return;
  completionRequest(
      "setCaptureSource",
      [actor = captureActor_, choice = std::move(*choice)]() -> tasks::Task<void> {
        co_await actor->setCaptureSource(choice.type, choice.id);
      },
      std::move(completion));
}

}  // namespace scm::manager
