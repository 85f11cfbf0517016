#pragma once
// The toolkit's part of a real X desktop (GTK 3): the chooser dialog with settings addresses,
// and the shared content-sharing picker. These are what x11::DesktopPeripherals takes; this
// header names no GTK type, so anything may include it.

#include <memory>
#include <string>

#include "CaptureModule/platform/capture/ContentSharingPicker.h"
#include "CaptureModule/platform/capture/ScreenCaptureService.h"
#include "CaptureModule/platform/system/UserInterface.h"

namespace scm::gtk {

// The user interface on `displayName` (empty: $DISPLAY). runModal shows a real modal GTK
// dialog on the main thread (called elsewhere, it runs there and the caller waits). openURL
// logs that this system has no page for the module's privacy-settings addresses, and hands
// any other address to `opener` (the desktop's default handler), spawned without a shell and
// without waiting for it. Thread-safe.
std::shared_ptr<sys::UserInterface> makeUserInterface(std::string displayName,
                                                      std::string opener = "xdg-open");

// The shared picker over `service` on `displayName`: while active, a window on the main thread
// lists the service's displays and windows (as the module lists them) with live thumbnails
// from the service's own streams; a choice, a cancel or a failure to show reaches the
// observers on the main thread. The service is held weakly. Thread-safe.
std::shared_ptr<sc::ContentSharingPicker> makePicker(
    std::weak_ptr<sc::ScreenCaptureService> service, std::string displayName);

}  // namespace scm::gtk
