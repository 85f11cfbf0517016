#include "programs/demo/DemoEnvironment.h"

#include <cstdlib>
#include <stdexcept>

#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"
#include "programs/harness/GnomeSession.h"
#include "programs/harness/SessionBus.h"
#include "programs/harness/SoundServer.h"
#include "programs/harness/TestClient.h"
#include "programs/harness/WaylandTestClient.h"
#include "programs/harness/XServer.h"

namespace scm::demo {
namespace {

// The windows of the demo's own desktop: on both monitors, overlapping, each in its own
// colour, all animating (the frame counter in each one's top-left corner moves).
std::vector<harness::WindowSpec> demoWindows() {
  auto window = [](std::string title, std::string instance, std::string className, int x, int y,
                   int width, int height, std::uint32_t pattern) {
    harness::WindowSpec wanted;
    wanted.title = std::move(title);
    wanted.instanceName = std::move(instance);
    wanted.className = std::move(className);
    wanted.x = x;
    wanted.y = y;
    wanted.width = width;
    wanted.height = height;
    wanted.pattern = pattern;
    return wanted;
  };
  return {window("Notes — meeting agenda", "notes", "Notes", 40, 40, 560, 380, 3),
          window("Terminal", "terminal", "Terminal", 430, 250, 620, 360, 5),
          window("Video call", "videocall", "VideoCall", 820, 60, 420, 300, 8),
          window("Browser — documentation", "browser", "Browser", 1340, 60, 840, 600, 2)};
}

// The same scene in the demo's own GNOME session. A Wayland client cannot place its windows:
// the session centres each, so they differ in size to all show.
constexpr const char* kDemoAppId = "org.scm.DemoWindows";
std::vector<harness::WaylandWindowSpec> demoWaylandWindows() {
  return {{"Browser — documentation", kDemoAppId, 1100, 600, 2},
          {"Terminal", kDemoAppId, 760, 420, 5},
          {"Notes — meeting agenda", kDemoAppId, 460, 260, 3}};
}

// Why the Wayland session the demo runs in cannot be captured, or empty when it can.
std::string waylandSessionProblem() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!display || !*display) return "WAYLAND_DISPLAY is not set";
  if (!bus || !*bus) return "DBUS_SESSION_BUS_ADDRESS is not set";
  try {
    harness::SessionBus session(bus);
    std::string error;
    if (!session.tryCall({"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                          "org.freedesktop.DBus.Properties", "Get"},
                         g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "version"),
                         "(v)", std::chrono::seconds(5), &error))
      return "the ScreenCast portal does not answer (" + error + ")";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

std::unique_ptr<DemoEnvironment> DemoEnvironment::prepare(Platform platform, std::ostream& out) {
  std::unique_ptr<DemoEnvironment> environment(new DemoEnvironment());
  if (platform == Platform::wayland || platform == Platform::automatic) {
    const std::string problem = waylandSessionProblem();
    if (problem.empty()) {
      ::setenv("SCM_PLATFORM", "wayland", 1);
      environment->description_ = std::string("Wayland desktop on ") +
                                  std::getenv("WAYLAND_DISPLAY") +
                                  " ($WAYLAND_DISPLAY; the desktop asks you what to share)";
      return environment;
    }
    if (platform == Platform::wayland) {
      out << "Not in a Wayland session that can be captured (" << problem
          << "); starting a headless GNOME session (gnome-shell, the portal and test windows)\n";
      try {
        environment->startPrivateWaylandSession(out);
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("no Wayland desktop for --platform=wayland: ") +
                                 e.what());
      }
      return environment;
    }
  }
  if (platform == Platform::sim) {
    // The demo keeps the desktop to read what its streams produced.
    environment->simulated_ = sim::SimulatedDesktop::create();
    environment->simulated_->populateDefaultWorld();
    platform::install(environment->simulated_->services());
    ::setenv("SCM_PLATFORM", "sim", 1);
    environment->description_ = "simulated desktop (its typical world)";
    return environment;
  }

  const char* display = std::getenv("DISPLAY");
  if (display && *display && harness::displayAnswers(display)) {
    ::setenv("SCM_PLATFORM", "x11", 1);
    environment->description_ = std::string("X11 desktop on display ") + display + " ($DISPLAY)";
    return environment;
  }
  out << (display && *display ? std::string("The X display ") + display + " does not answer"
                              : std::string("No X display is set"))
      << "; starting a private one (Xvfb, openbox and test windows)\n";
  try {
    environment->startPrivateDesktop(out);
  } catch (const std::exception& e) {
    if (platform == Platform::x11)
      throw std::runtime_error(std::string("no X11 desktop for --platform=x11: ") + e.what());
    out << "Could not start it (" << e.what() << "); using the simulated desktop\n";
    return prepare(Platform::sim, out);
  }
  return environment;
}

void DemoEnvironment::startPrivateDesktop(std::ostream& out) {
  harness::XServerOptions options;
  options.rootColour = 0x2D4A6B;  // a desktop's dull blue
  server_ = std::make_unique<harness::XServer>(options);
  client_ = std::make_unique<harness::TestClient>(*server_);
  auto windows = demoWindows();
  for (const auto& wanted : windows) client_->open(wanted);
  client_->animate(30);
  ::setenv("DISPLAY", server_->display().c_str(), 1);
  ::setenv("SCM_PLATFORM", "x11", 1);
  std::string sound;
  startSoundServer(out, sound);
  std::string monitors;
  for (const auto& m : server_->options().monitors)
    monitors += (monitors.empty() ? "" : " and ") + m.name + " " + std::to_string(m.width) + "x" +
                std::to_string(m.height);
  description_ = "X11 desktop on display " + server_->display() + ", the demo's own (Xvfb pid " +
                 std::to_string(server_->serverPid()) + " with monitors " + monitors +
                 ", openbox pid " + std::to_string(server_->windowManagerPid()) + ", " +
                 std::to_string(windows.size()) + " animated windows of the test client pid " +
                 std::to_string(client_->pid()) + sound + ")";
  out << "Started the " << description_ << "\n";
}

void DemoEnvironment::startSoundServer(std::ostream& out, std::string& said) {
  // A machine without a display usually has no sound server either; without one, a capture
  // with system audio cannot start.
  try {
    sound_ = std::make_unique<harness::SoundServer>();
    ::setenv("PULSE_SERVER", sound_->address().c_str(), 1);
    // Something to hear: a quiet 440 Hz tone (about -15 dBFS) for five minutes, from a player
    // process of its own, so that the captured system audio has a level to show.
    tone_ = std::make_unique<harness::ChildProcess>(sound_->play(
        sound_->writeTone("demo-tone", 440, 0.25, 300, 1, 16000), harness::SoundServer::kOutput));
    said = ", a private sound server at " + sound_->address() + " playing a 440 Hz tone";
  } catch (const std::exception& e) {
    out << "No private sound server (" << e.what() << "); system audio uses the default one\n";
  }
}

void DemoEnvironment::startPrivateWaylandSession(std::ostream& out) {
  harness::GnomeSessionOptions options;
  // gnome-shell: windows can be shared too, and it looks like the desktop a person knows.
  options.compositor = harness::GnomeSessionOptions::Compositor::gnomeShell;
  options.apps = {{kDemoAppId, harness::WaylandTestClient::program(), "Demo windows"}};
  session_ = std::make_unique<harness::GnomeSession>(options);
  waylandClient_ = std::make_unique<harness::WaylandTestClient>(*session_);
  auto windows = demoWaylandWindows();
  for (const auto& wanted : windows) waylandClient_->open(wanted);
  waylandClient_->animate(30);
  for (const std::string& entry : session_->clientEnvironment()) {
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  ::setenv("SCM_PLATFORM", "wayland", 1);
  std::string sound;
  startSoundServer(out, sound);
  description_ = "Wayland desktop of the demo's own headless GNOME session (gnome-shell pid " +
                 std::to_string(session_->pid(harness::GnomeSession::Component::compositor)) +
                 " on a " + std::to_string(options.width) + "x" + std::to_string(options.height) +
                 " virtual monitor, the portal pid " +
                 std::to_string(session_->pid(harness::GnomeSession::Component::portal)) + ", " +
                 std::to_string(windows.size()) + " animated windows of the test client pid " +
                 std::to_string(waylandClient_->pid()) + sound + ")";
  out << "Started the " << description_ << "\n";
}

void DemoEnvironment::answerPortalDialog(bool window) const {
  if (!session_) throw std::runtime_error("the desktop is not the demo's own");
  session_->answerDialog(true, 0,
                         window ? harness::DialogPage::window : harness::DialogPage::monitor);
}

DemoEnvironment::~DemoEnvironment() {
  // The module's streams are stopped by the host before this; the clients, then the servers.
  client_.reset();
  waylandClient_.reset();
  tone_.reset();
  sound_.reset();
  session_.reset();
  server_.reset();
}

}  // namespace scm::demo
