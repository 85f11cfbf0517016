#pragma once
// The desktop the demo host captures, set up before the module's first manager exists and
// torn down (everything it started, by pid) when it goes away, also after an error.
//
// - sim: the simulated desktop with its typical world, installed as the platform.
// - x11: the X display in $DISPLAY when it can be opened; otherwise a private one that the
//   demo starts itself (Xvfb with two monitors, openbox, and our test client's windows with
//   titles, animating) and a private sound server for system audio. DISPLAY, PULSE_SERVER and
//   SCM_PLATFORM are set for the module's process default.
// - wayland: the Wayland session the demo runs in (WAYLAND_DISPLAY set and the ScreenCast
//   portal answering on its session bus; the user answers the desktop's dialog); otherwise a
//   headless GNOME session that the demo starts itself (gnome-shell, the portal, our Wayland
//   test client's windows, animating) and whose portal dialog it answers itself. The session's
//   variables and SCM_PLATFORM are set for the module's process default.
// - auto: the Wayland session the demo runs in, else x11 if it can be had either way, else
//   sim (saying why).
//
// Peripherals of the demo's own desktop (a sound server, a tone) belong here too, so that the
// host itself stays the same. Used from main()'s thread only.

#include <memory>
#include <ostream>
#include <string>

namespace scm::sim {
class SimulatedDesktop;
}
namespace scm::harness {
class XServer;
class TestClient;
class GnomeSession;
class WaylandTestClient;
class SoundServer;
class ChildProcess;
}  // namespace scm::harness

namespace scm::demo {

enum class Platform { automatic, wayland, x11, sim };

class DemoEnvironment {
 public:
  // Prepares the desktop; says on `out` what it starts. Throws std::runtime_error when the
  // platform asked for cannot be had (with the reason).
  static std::unique_ptr<DemoEnvironment> prepare(Platform platform, std::ostream& out);
  ~DemoEnvironment();
  DemoEnvironment(const DemoEnvironment&) = delete;
  DemoEnvironment& operator=(const DemoEnvironment&) = delete;

  // "X11 desktop on display :3 (...)", "simulated desktop".
  const std::string& description() const { return description_; }
  // The simulated desktop, when that is the platform (for its stream figures); else null.
  std::shared_ptr<sim::SimulatedDesktop> simulatedDesktop() const { return simulated_; }
  // True on the X server that the demo started itself (nobody there to answer a dialog).
  bool ownXServer() const { return server_ != nullptr; }
  // True in the GNOME session that the demo started itself.
  bool ownWaylandSession() const { return session_ != nullptr; }
  // In its own GNOME session: waits for the portal's dialog and shares its first source (a
  // window when `window`). Any thread; throws saying what it saw when it cannot.
  void answerPortalDialog(bool window) const;

 private:
  DemoEnvironment() = default;
  void startPrivateDesktop(std::ostream& out);
  void startPrivateWaylandSession(std::ostream& out);
  void startSoundServer(std::ostream& out, std::string& said);

  std::string description_;
  std::shared_ptr<sim::SimulatedDesktop> simulated_;
  // Declared in start order; destroyed in reverse, so the client ends before its server.
  std::unique_ptr<harness::XServer> server_;
  std::unique_ptr<harness::TestClient> client_;
  std::unique_ptr<harness::GnomeSession> session_;
  std::unique_ptr<harness::WaylandTestClient> waylandClient_;
  std::unique_ptr<harness::SoundServer> sound_;
  std::unique_ptr<harness::ChildProcess> tone_;  // a tone played into the private sound server
};

}  // namespace scm::demo
