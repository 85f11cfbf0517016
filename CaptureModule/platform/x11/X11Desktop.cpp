/*
 * Assembles the platform services of an X display, in one of two shapes. openDesktop opens one
 * connection, shares it between screen capture and the access check, and moves in the peripherals
 * the caller supplied, with inert objects where one is null. unavailableDesktop needs no
 * connection and fills the same four members with objects that refuse or do nothing, its capture
 * service carrying the caller's error.
 */
#include "CaptureModule/platform/x11/X11Desktop.h"

#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/x11/X11Peripherals.h"
#include "CaptureModule/platform/x11/X11ScreenCapture.h"

namespace scm::x11 {

std::shared_ptr<platform::Services> openDesktop(const std::string& displayName,
                                                DesktopPeripherals peripherals) {
  // Comes first because it may throw: at this point nothing has been logged and no peripheral has
  // been moved.
  auto connection = XConnection::open(displayName);
  // A display without MIT-SHM is said once by the streams, when they fall back to plain images.
  // Each missing peripheral is said once, when the desktop opens.
  if (!peripherals.systemAudio && !peripherals.mediaCapture)
    rt::log(
        "ℹ️ X11 desktop: no sound server backend; system audio and the microphone are "
        "unavailable");
  else if (!peripherals.systemAudio)
    rt::log("ℹ️ X11 desktop: no sound server backend; system audio is unavailable");
  else if (!peripherals.mediaCapture)
    rt::log("ℹ️ X11 desktop: no microphone backend; the microphone is unavailable");
  if (!peripherals.userInterface)
    rt::log(
        "ℹ️ X11 desktop: no toolkit backend; the chooser dialog is cancelled and settings "
        "pages open nothing");
  if (!peripherals.makePicker)
    rt::log("ℹ️ X11 desktop: no system picker; starting the picker fails");

  auto services = std::make_shared<platform::Services>();
  // The null checks that log must stay above this call: it moves from the peripherals, and a
  // moved-from shared_ptr is null, so a later check would report a supplied backend as missing.
  services->screenCapture = X11ScreenCapture::make(connection, std::move(peripherals.systemAudio),
                                                   std::move(peripherals.makePicker));
  services->screenCaptureAccess = makeScreenCaptureAccess(connection);
  // X11 has no microphone permission model: access is authorized, there is just no device.
  services->mediaCapture = peripherals.mediaCapture
                               ? std::move(peripherals.mediaCapture)
                               : makeNoMicrophone(sys::kAuthorizationAuthorized);
  services->userInterface =
      peripherals.userInterface ? std::move(peripherals.userInterface) : makeNoUserInterface();
  return services;
}

namespace {

class NoAccess final : public sys::ScreenCaptureAccess {
 public:
  bool preflight() override { return false; }
};

}  // namespace

rt::ErrorRef noDisplayError(std::string message) {
  return rt::makeError(std::string(kErrorDomain), kErrorNoDisplay, std::move(message));
}

std::shared_ptr<platform::Services> unavailableDesktop(rt::ErrorRef error) {
  auto services = std::make_shared<platform::Services>();
  services->screenCapture = makeUnavailableScreenCapture(error);
  services->screenCaptureAccess = std::make_shared<NoAccess>();
  // With this status requestAccess answers false, whereas the inert microphone of openDesktop
  // answers true.
  services->mediaCapture = makeNoMicrophone(sys::kAuthorizationRestricted);
  services->userInterface = makeNoUserInterface();
  return services;
}

}  // namespace scm::x11
