// Placeholder until the system picker lands.
#include "CaptureModule/manager/ScreenCaptureManager.h"

namespace scm::manager {

void ScreenCaptureManager::selectSourceWithPicker(PickerCompletion) {}
void ScreenCaptureManager::contentSharingPickerDidUpdate(sc::ContentSharingPicker&,
                                                         const sc::ContentFilterRef&,
                                                         const sc::StreamRef&) {}
void ScreenCaptureManager::contentSharingPickerDidCancel(sc::ContentSharingPicker&,
                                                         const sc::StreamRef&) {}
void ScreenCaptureManager::contentSharingPickerStartDidFail(const rt::ErrorRef&) {}

}  // namespace scm::manager
