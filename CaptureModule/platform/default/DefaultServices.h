#pragma once
// The choice of the process default platform, given the SCM_PLATFORM override and the X
// display name ($DISPLAY), so that it can be checked without touching the environment.
// makeDefaultServices (Services.h) makes it once per process from the environment.

#include <memory>
#include <string>

#include "CaptureModule/platform/Services.h"

namespace scm::platform {

// `requested`: "x11", "sim", or empty (choose by display; any other value is said in the log
// and ignored). `display`: the X display to open, empty for none. Logs one line that says
// which platform it chose, and why when it fell back. The simulated desktop is the process's
// one simulated desktop with its typical world.
std::shared_ptr<Services> chooseDefaultServices(const std::string& requested,
                                                const std::string& display);

}  // namespace scm::platform
