#pragma once
// The simulated services of one desktop, each over the desktop's shared state. Made once per
// desktop; thread-safe.

#include <memory>

#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/sim/DesktopState.h"

namespace scm::sim {

std::shared_ptr<sc::ScreenCaptureService> makeScreenCaptureService(
    std::shared_ptr<DesktopState> desktop);
std::shared_ptr<sys::ScreenCaptureAccess> makeScreenCaptureAccess(
    std::shared_ptr<DesktopState> desktop);
std::shared_ptr<sys::MediaCapture> makeMediaCapture(std::shared_ptr<DesktopState> desktop);
std::shared_ptr<sys::UserInterface> makeUserInterface(std::shared_ptr<DesktopState> desktop);

}  // namespace scm::sim
