#pragma once
// What an X desktop answers for a peripheral no backend supplies, as a system without it
// would: no microphone (authorized, since there is no permission model, but no device), a
// dialog that is cancelled and settings pages that open nothing, a picker whose start fails.
// Also the parts of a desktop that cannot be opened, whose every call fails with one error.
// All thread-safe; asynchronous answers come from the worker pool, never the caller's stack.

#include <memory>

#include "CaptureModule/platform/capture/ContentSharingPicker.h"
#include "CaptureModule/platform/capture/ScreenCaptureService.h"
#include "CaptureModule/platform/system/MediaCapture.h"
#include "CaptureModule/platform/system/UserInterface.h"

namespace scm::x11 {

// The response of a cancelled dialog: its second button, with nothing selected.
inline constexpr std::int64_t kDialogCancelledResponse = sys::kAlertFirstButtonReturn + 1;

// A system without a microphone. `authorizationStatus` is what it answers (authorized on a
// desktop without a permission model; restricted on one that cannot be opened).
std::shared_ptr<sys::MediaCapture> makeNoMicrophone(std::int64_t authorizationStatus);
std::shared_ptr<sys::UserInterface> makeNoUserInterface();
// A picker whose setActive(true) tells every observer that the start failed with `error`.
std::shared_ptr<sc::ContentSharingPicker> makeUnavailablePicker(rt::ErrorRef error);
rt::ErrorRef pickerUnavailableError();
// A stream whose outputs are refused and whose start fails with `error`.
sc::StreamRef makeFailedStream(rt::ErrorRef error);
// A capture service whose listings fail and whose streams cannot start, all with `error`.
std::shared_ptr<sc::ScreenCaptureService> makeUnavailableScreenCapture(rt::ErrorRef error);

}  // namespace scm::x11
