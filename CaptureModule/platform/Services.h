#pragma once
// The platform a module instance runs on: one object per outside service. Each engine takes
// the current services when it is constructed and keeps them for its life.

#include <memory>

#include "CaptureModule/platform/capture/ScreenCaptureService.h"
#include "CaptureModule/platform/system/MediaCapture.h"
#include "CaptureModule/platform/system/ScreenCaptureAccess.h"
#include "CaptureModule/platform/system/UserInterface.h"

namespace scm::platform {

struct Services {
  std::shared_ptr<sc::ScreenCaptureService> screenCapture;
  std::shared_ptr<sys::ScreenCaptureAccess> screenCaptureAccess;
  std::shared_ptr<sys::MediaCapture> mediaCapture;
  std::shared_ptr<sys::UserInterface> userInterface;
};

// The installed services, or the process default (made on first use by the default backend,
// which the program links in). Thread-safe.
std::shared_ptr<Services> current();
// Installs the services that managers created from now on use (null: back to the default).
void install(std::shared_ptr<Services> services);
// Provided by the default-backend library that a program links (platform/default).
std::shared_ptr<Services> makeDefaultServices();

}  // namespace scm::platform
