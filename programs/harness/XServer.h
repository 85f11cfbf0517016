#pragma once
// A private X server for tests, benchmarks and the demo host: Xvfb on a display number of its
// own (-displayfd), one screen spanning the given RandR monitors, and openbox with a private
// configuration and no session, so that windows are managed as on a desktop.
//
// The constructor returns once the server answers, exactly the given monitors exist and (with a
// window manager) openbox manages windows. Everything it started is stopped by pid and reaped by
// the destructor. Parallel instances never share a display or a folder. Used from one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scm::harness {

class ChildProcess;

struct MonitorSpec {
  std::string name;  // the RandR monitor's name: letters, digits, '-' and '_'
  int x = 0, y = 0, width = 0, height = 0;
};

struct XServerOptions {
  // The screen is their bounding box from 0,0; each is a RandR monitor (xrandr --setmonitor).
  std::vector<MonitorSpec> monitors{{"left", 0, 0, 1280, 720}, {"right", 1280, 0, 1024, 768}};
  bool windowManager = true;         // openbox; start() waits until it manages windows
  std::string xvfbProgram = "Xvfb";  // for tests of the start failure
  // The root window's colour (0xRRGGBB), e.g. a desktop background for a person to see;
  // none: the server's black.
  std::optional<std::uint32_t> rootColour;
};

// True when an X server answers on `display` (e.g. ":0"); a quick connect and disconnect.
bool displayAnswers(const std::string& display);

class XServer {
 public:
  // Starts Xvfb (-displayfd, -noreset, 24-bit), the monitors, openbox. Throws
  // std::runtime_error that says what could not be started, with that program's own words.
  explicit XServer(XServerOptions options = {});
  ~XServer();  // stops what it started, by pid, and reaps it
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const;  // ":N"
  int serverPid() const;
  int windowManagerPid() const;  // 0 without one
  const XServerOptions& options() const { return options_; }
  int screenWidth() const;
  int screenHeight() const;
  // A private folder that lives as long as the server (logs of its programs, scratch files).
  const std::string& directory() const { return directory_; }
  // The environment entries that point a program at this server (DISPLAY and private XDG
  // folders), for the programs a test or the demo starts.
  std::vector<std::string> environment() const;
  void killServer();  // SIGKILL the X server now and reap it (fault tests)

 private:
  void startXvfb();
  void setMonitors();
  void startWindowManager();

  XServerOptions options_;
  std::string directory_;
  std::string display_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> openbox_;
  int displayNumber_ = -1;
  int width_ = 0, height_ = 0;
};

}  // namespace scm::harness
