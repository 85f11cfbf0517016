// Placeholder until the capture control requests land.
#include "CaptureModule/manager/ScreenCaptureManager.h"

namespace scm::manager {

void ScreenCaptureManager::startCapture(Completion) {}
void ScreenCaptureManager::stopCapture(Completion) {}
void ScreenCaptureManager::startAudioOnlyCapture(Completion) {}
void ScreenCaptureManager::startAudioVideoCapture(Completion) {}
void ScreenCaptureManager::setCaptureQuality(std::int32_t, std::int32_t, std::int32_t) {}

}  // namespace scm::manager
