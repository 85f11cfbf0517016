// The process default platform, chosen once per process: the Wayland desktop inside a Wayland
// session (WAYLAND_DISPLAY set) whose ScreenCast portal answers, else the X11 desktop when an X
// display can be opened, else the simulated desktop with its typical world.
// SCM_PLATFORM=wayland, x11 or sim overrides the choice. One whole platform, never a mix: a host
// that asks for X11 on a machine without a display gets a desktop whose every call fails with the
// reason, not a simulated one that would pass for a real capture.

#include "CaptureModule/platform/default/DefaultServices.h"

#include <cstdlib>
#include <string>

#include "CaptureModule/platform/gtk/GtkPeripherals.h"
#include "CaptureModule/platform/pulse/PulseAudio.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"
#include "CaptureModule/platform/wayland/WaylandDesktop.h"
#include "CaptureModule/platform/x11/X11Desktop.h"

namespace scm::platform {

namespace {

std::shared_ptr<Services> simulated() {
  static std::shared_ptr<sim::SimulatedDesktop> desktop = [] {
    auto d = sim::SimulatedDesktop::create();
    d->populateDefaultWorld();
    return d;
  }();
  return desktop->services();
}

// The peripherals of a real X desktop that the other Linux backends supply.
x11::DesktopPeripherals x11Peripherals(const std::string& display) {
  x11::DesktopPeripherals peripherals;
  // The sound server's parts are there even when no server answers now: a share of the screen
  // then starts without its sound and gets it once a server answers, a capture of audio alone
  // or of the microphone fails to start with the reason ("Connection refused").
  if (auto absent = pulse::probe({}))
    rt::log("⚠️ Sound server: none answers (" + absent->localizedDescription() +
            "); no system audio or microphone until one does");
  peripherals.systemAudio = pulse::makeSystemAudioSource({});
  peripherals.mediaCapture = pulse::makeMediaCapture({});
  peripherals.userInterface = gtk::makeUserInterface(display);
  peripherals.makePicker = [display](std::weak_ptr<sc::ScreenCaptureService> service) {
    return gtk::makePicker(std::move(service), display);
  };
  return peripherals;
}

std::shared_ptr<Services> openX11(const std::string& display) {
  if (display.empty())
    rt::raise(x11::noDisplayError("Cannot open an X display: DISPLAY is not set"));
  return x11::openDesktop(display, x11Peripherals(display));
}

std::shared_ptr<Services> openWayland(const std::string& waylandDisplay) {
  wayland::WaylandOptions options;
  options.waylandDisplay = waylandDisplay;
  // The toolkit runs on the Wayland display too (the chooser dialog); the picker is the
  // portal's own dialog.
  wayland::DesktopPeripherals peripherals = x11Peripherals(waylandDisplay);
  peripherals.makePicker = nullptr;
  return wayland::openDesktop(std::move(options), std::move(peripherals));
}

}  // namespace

std::shared_ptr<Services> chooseDefaultServices(const std::string& requested,
                                                const std::string& display) {
  return chooseDefaultServices(requested, display, "");
}

std::shared_ptr<Services> chooseDefaultServices(const std::string& requested,
                                                const std::string& display,
                                                const std::string& waylandDisplay) {
  if (!requested.empty() && requested != "wayland" && requested != "x11" && requested != "sim") {
    rt::log("⚠️ Platform: unknown SCM_PLATFORM=" + requested +
            " (use wayland, x11 or sim); choosing by display");
    return chooseDefaultServices("", display, waylandDisplay);
  }
  if (requested == "wayland") {
    wayland::WaylandOptions probe;
    probe.waylandDisplay = waylandDisplay;
    if (auto why = wayland::probePortal(probe))
      rt::log(
          "❌ Platform: Wayland desktop requested (SCM_PLATFORM=wayland) but its ScreenCast "
          "portal is unavailable: " +
          why->localizedDescription() + "; every capture call fails with it");
    else
      rt::log("ℹ️ Platform: Wayland desktop" +
              (waylandDisplay.empty() ? std::string() : " on " + waylandDisplay) +
              " (SCM_PLATFORM=wayland)");
    return openWayland(waylandDisplay);
  }
  if (requested == "x11" && !waylandDisplay.empty())
    rt::log("⚠️ Platform: SCM_PLATFORM=x11 inside a Wayland session (WAYLAND_DISPLAY=" +
            waylandDisplay + "): only programs that run through XWayland will show");
  if (requested.empty() && !waylandDisplay.empty()) {
    wayland::WaylandOptions probe;
    probe.waylandDisplay = waylandDisplay;
    if (auto why = wayland::probePortal(probe)) {
      // X11 here would capture black wherever a native Wayland window is.
      rt::log("❌ Platform: Wayland desktop on " + waylandDisplay +
              ", but its ScreenCast portal is unavailable: " + why->localizedDescription() +
              "; every capture call fails with it (SCM_PLATFORM=x11 captures XWayland programs "
              "only)");
    } else {
      rt::log("ℹ️ Platform: Wayland desktop on " + waylandDisplay +
              " (WAYLAND_DISPLAY is set and the ScreenCast portal answers)");
    }
    return openWayland(waylandDisplay);
  }
  if (requested == "sim") {
    rt::log("ℹ️ Platform: simulated desktop (SCM_PLATFORM=sim)");
    return simulated();
  }
  if (requested == "x11") {
    try {
      auto services = openX11(display);
      rt::log("ℹ️ Platform: X11 desktop on display " + display + " (SCM_PLATFORM=x11)");
      return services;
    } catch (const rt::Failure& failure) {
      rt::log("❌ Platform: X11 desktop requested (SCM_PLATFORM=x11) but unavailable: " +
              failure.error()->localizedDescription() + "; every capture call fails with it");
      return x11::unavailableDesktop(failure.error());
    }
  }
  try {
    auto services = openX11(display);
    rt::log("ℹ️ Platform: X11 desktop on display " + display);
    return services;
  } catch (const rt::Failure& failure) {
    rt::log("ℹ️ Platform: simulated desktop (no X display: " +
            failure.error()->localizedDescription() + ")");
    return simulated();
  }
}

std::shared_ptr<Services> makeDefaultServices() {
  static std::shared_ptr<Services> services = [] {
    const char* requested = std::getenv("SCM_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    return chooseDefaultServices(requested ? requested : "", display ? display : "",
                                 waylandDisplay ? waylandDisplay : "");
  }();
  return services;
}

}  // namespace scm::platform
