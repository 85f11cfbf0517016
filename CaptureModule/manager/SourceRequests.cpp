// Placeholder until the source requests land.
#include "CaptureModule/manager/ScreenCaptureManager.h"

namespace scm::manager {

void ScreenCaptureManager::setCaptureSource(const rt::Dictionary&, Completion) {}
void ScreenCaptureManager::getAvailableSources(SourcesCompletion) {}
void ScreenCaptureManager::debugDisplayInfo(ReportCompletion) {}
void ScreenCaptureManager::validateSourceId(const std::string&, ValidationCompletion) {}

}  // namespace scm::manager
