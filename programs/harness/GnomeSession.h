#pragma once
// A private headless GNOME session for the Wayland tests, benchmarks and the demo host: its own
// runtime folder (mktemp -d), session bus, PipeWire + WirePlumber, mutter or gnome-shell on a
// virtual monitor, the permission store and xdg-desktop-portal with its GNOME backend. Owned
// by one test (or host); construct and destroy it on one thread, which must live as long as
// the session (its servers die with that thread). answerDialog() may run on any thread.
//
// - Ready when the portal's ScreenCast interface answers; every step is bounded, and a failed
//   step throws std::runtime_error naming the program, how it ended and the end of its log.
// - The bus activates nothing: every service is started here, so that a crashed portal
//   backend is never replaced by one that D-Bus starts without the Wayland display.
// - Settings come from a private key file (GSETTINGS_BACKEND=keyfile): no animations, new
//   windows centred, so that the portal's dialog is where answerDialog() looks for it.
// - Everything started is stopped by pid in reverse order and reaped; the folder is removed.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace scm::harness {

class ChildProcess;
class SessionBus;

// Which page of the portal's dialog to choose from, when it offers monitors and windows.
enum class DialogPage { asShown, monitor, window };

struct GnomeApp {
  std::string appId;  // the .desktop file's name without ".desktop"
  std::string exec;
  std::string name;
};

struct GnomeSessionOptions {
  enum class Compositor { mutter, gnomeShell } compositor = Compositor::mutter;
  int width = 1280, height = 720;  // the virtual monitor
  std::vector<GnomeApp> apps;      // written to <session>/data/applications/<appId>.desktop
};

class GnomeSession {
 public:
  explicit GnomeSession(GnomeSessionOptions options = {});
  ~GnomeSession();
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  const std::string& busAddress() const { return busAddress_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  const std::string& waylandDisplay() const { return waylandDisplay_; }  // absolute path
  const std::string& stateHome() const { return stateHome_; }
  const std::string& folder() const { return folder_; }  // the session's own; logs in logs/
  const GnomeSessionOptions& options() const { return options_; }
  std::vector<std::string> clientEnvironment() const;

  // The restore data's match for the virtual monitor (xdg-desktop-portal-gnome's form).
  static constexpr const char* kMonitorMatch = "MetaVendor:MetaVirtualMonitor:0x00";
  void seedMonitorToken(const std::string& token);
  void seedWindowToken(const std::string& token, const std::string& appId,
                       const std::string& title);

  // Waits (bounded) until the portal's dialog is on screen, then selects the source at
  // `index` and clicks Share (share) or clicks Cancel, through mutter's RemoteDesktop pointer
  // API, and waits until the dialog is gone. Throws saying what it saw when it cannot.
  void answerDialog(bool share, int index = 0);
  // The same on a chosen page of a dialog that offers both monitors and windows, and with a
  // bound of the caller's (e.g. short, where the dialog may not come at all).
  void answerDialog(bool share, int index, DialogPage page);
  void answerDialog(bool share, int index, DialogPage page, std::chrono::milliseconds bound);

  enum class Component { compositor, portal, portalBackend, pipewire };
  void kill(Component component);  // SIGKILL now and reap, for fault tests
  pid_t pid(Component component) const;

  // The end of a component's log (for a test's failure message).
  std::string logTail(Component component) const;

 private:
  struct Started;
  void start();
  void startBus();
  void startPipewire();
  void startCompositor();
  void leaveOverview();
  void startPortal();
  ChildProcess& spawn(const std::string& name, std::vector<std::string> argv,
                      std::vector<std::string> extraEnvironment = {});
  std::vector<std::string> environment() const;
  [[noreturn]] void failStep(const std::string& name, const std::string& what) const;
  template <typename Ready>
  void waitUntil(const std::string& name, Ready ready);
  std::string logPath(const std::string& name) const;
  void seed(const std::string& token, unsigned sourceType, void* match);  // a GVariant*
  static const char* nameOf(Component component);

  GnomeSessionOptions options_;
  std::string folder_, runtimeDir_, busAddress_, waylandDisplay_, stateHome_;
  std::vector<std::unique_ptr<Started>> started_;  // in start order; stopped in reverse
  std::unique_ptr<SessionBus> bus_;
  std::mutex dialogMutex_;  // one answerDialog() at a time
};

}  // namespace scm::harness
