#pragma once
// Our own X client process with known windows, for tests, benchmarks and the demo host: it
// runs scm-x11-client on an XServer's display and drives it over a socket (its standard input
// and output; a write to a client that has ended fails instead of raising SIGPIPE). The
// client's pid owns its windows (the X-Resource pid of its connection is the client's), and
// each window paints a known pattern (Pattern.h) whose top-left mark carries the frame number
// and paint time.
//
// Every request returns once its effect is visible on the server (mapped and managed, moved,
// raised, iconified, gone), or throws std::runtime_error saying why (the client's own words
// when it ended). Requests are bounded; none hangs. Safe to call from several threads (one
// request at a time is sent).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace scm::harness {

class ClientChannel;
class XServer;

struct WindowSpec {
  std::string title;
  std::string instanceName = "scmclient", className = "ScmClient";
  int x = 0, y = 0, width = 320, height = 240;  // x, y: the frame's top-left (the window's own
                                                // without a window manager)
  std::uint32_t pattern = 1;                    // which known pattern it paints
  bool setNetWmPid = true;
  bool setNetWmName = true;       // false: only WM_NAME carries the title
  bool overrideRedirect = false;  // e.g. a tooltip/menu
  bool desktopType = false;       // _NET_WM_WINDOW_TYPE_DESKTOP
  std::string role{};             // WM_WINDOW_ROLE; empty: none
};

// Where a window's own area (what it paints, without the manager's frame) is, in root
// coordinates.
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

class TestClient {
 public:
  explicit TestClient(const XServer& server);  // starts scm-x11-client; throws on failure
  ~TestClient();                               // ends it by pid
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  int pid() const;
  std::uint32_t open(const WindowSpec& wanted);  // returns once mapped (and managed, with a WM)
  void move(std::uint32_t window, int x, int y);
  void resize(std::uint32_t window, int width, int height);
  void raise(std::uint32_t window);
  void minimize(std::uint32_t window);
  void close(std::uint32_t window);  // destroys it
  void animate(int fps);             // 0: static; else repaints each frame
  // Each frame paints only the mark and a moving block of `perMille` of each window's area...
  void animateBlock(int fps, int perMille);
  // ...or the mark and `glyphs` glyph-sized rectangles, as typing does.
  void animateTyping(int fps, int glyphs);
  // Paints the rectangle (window coordinates) with `pattern`'s field, in one request; returns
  // once the server has it.
  void patch(std::uint32_t window, int x, int y, int width, int height, std::uint32_t pattern);
  std::uint64_t framesPainted() const;
  // Waits until the animation has painted frame `frame` (bounded); false if it has not by then.
  bool waitForFrame(std::uint64_t frame,
                    std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
  WindowGeometry geometry(std::uint32_t window) const;

 private:
  std::string request(const std::string& line,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  std::unique_ptr<ClientChannel> channel_;
};

}  // namespace scm::harness
