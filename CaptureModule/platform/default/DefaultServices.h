#pragma once
// The choice of the process default platform, given the SCM_PLATFORM override and the X
// display name ($DISPLAY), so that it can be checked without touching the environment.
// makeDefaultServices (Services.h) makes it once per process from the environment.

#include <memory>
#include <string>

#include "CaptureModule/platform/Services.h"

namespace scm::platform {

// `requested`: "x11", "sim", "wayland", or empty (choose by display; any other value is said in the
// log and ignored). `display`: the X display to open, empty for none. Logs one line that says which
// platform it chose, and why when it fell back. The simulated desktop is the process's one
// simulated desktop with its typical world.
std::shared_ptr<Services> chooseDefaultServices(const std::string& requested,
                                                const std::string& display);

// The same with the Wayland display ($WAYLAND_DISPLAY, empty for none) as well. `requested`
// may then also be "wayland". In a Wayland session whose ScreenCast portal answers, the
// choice is Wayland; one whose portal does not answer gets a Wayland desktop whose every
// capture fails with the reason (X11 there would show only XWayland programs, black elsewhere);
// SCM_PLATFORM=x11 in a Wayland session says once that only XWayland programs will show.
std::shared_ptr<Services> chooseDefaultServices(const std::string& requested,
                                                const std::string& display,
                                                const std::string& waylandDisplay);

}  // namespace scm::platform
