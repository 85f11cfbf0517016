#pragma once
// The whole platform of a real X desktop: the screen-capture service and permission over one
// XConnection, plus the peripherals that other backends supply (the sound server, the
// toolkit). Made once per desktop; the services are thread-safe.

#include <functional>
#include <memory>
#include <string>

#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/capture/SystemAudio.h"

namespace scm::x11 {

struct DesktopPeripherals {
  std::shared_ptr<sc::SystemAudioSource> systemAudio;  // null: audio outputs produce nothing
  std::shared_ptr<sys::MediaCapture> mediaCapture;     // null: no microphone
  std::shared_ptr<sys::UserInterface> userInterface;   // null: the dialog is cancelled, a
                                                       // settings page opens nothing
  // Makes the shared picker over this desktop's capture service (weak: no cycle).
  // null: the picker's start fails with a clear error.
  std::function<std::shared_ptr<sc::ContentSharingPicker>(std::weak_ptr<sc::ScreenCaptureService>)>
      makePicker;
};

// The whole platform of a real X desktop. Throws rt::Failure when the display can't be opened.
// For every missing peripheral it says once in the log what the system lacks.
std::shared_ptr<platform::Services> openDesktop(const std::string& displayName,
                                                DesktopPeripherals peripherals);

// The error of a display that cannot be opened (the X11 domain, code "no display").
rt::ErrorRef noDisplayError(std::string message);

// A platform whose every call fails (or answers "no") with `error`: what a host gets when it
// asked for a real desktop that cannot be opened, instead of a simulated one.
std::shared_ptr<platform::Services> unavailableDesktop(rt::ErrorRef error);

}  // namespace scm::x11
