#pragma once
// Our own Wayland client process with known windows, for the Wayland tests, the benchmark and
// the demo host: it runs scm-wayland-client in a GnomeSession and drives it over a socket.
// Each window (an xdg-shell toplevel with a given title and app id) paints a known pattern
// (Pattern.h) whose top-left mark carries the frame number and paint time.
//
// - Every request returns once the compositor has drawn its effect (the frame callback of
//   the commit), or throws std::runtime_error saying why (the client's own words when it
//   ended). Bounded; safe to call from several threads (one request at a time is sent).
// - The paint log has every commit with its steady_clock time, and when the compositor showed
//   it (wp_presentation, the same clock).
// - A Wayland client cannot place its windows: the session centres each new one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scm::harness {

class ClientChannel;
class GnomeSession;

struct WaylandWindowSpec {
  std::string title;
  std::string appId = "org.scm.TestClient";  // give it a .desktop file for a stable app id
  int width = 320, height = 240;
  std::uint32_t pattern = 1;
};

struct PaintLogEntry {
  std::uint32_t window = 0;
  std::uint64_t frame = 0;
  std::int64_t commitNs = 0;     // steady_clock, just before wl_surface.commit
  std::int64_t presentedNs = 0;  // steady_clock; 0 not yet known, -1 discarded by the compositor
};

class WaylandTestClient {
 public:
  // Starts scm-wayland-client with the session's client environment; throws on failure.
  explicit WaylandTestClient(const GnomeSession& session);
  ~WaylandTestClient();  // ends it by pid
  WaylandTestClient(const WaylandTestClient&) = delete;
  WaylandTestClient& operator=(const WaylandTestClient&) = delete;

  int pid() const;
  std::uint32_t open(const WaylandWindowSpec& window);  // returns once drawn
  void resize(std::uint32_t window, int width, int height);
  void setTitle(std::uint32_t window, const std::string& title);
  void paintFrame(std::uint32_t window, std::uint64_t frame);  // one frame with this number
  void close(std::uint32_t window);
  void animate(int fps);  // every window repaints at this rate (as the compositor allows)
  void pause();           // no more frames until resume()
  void resume();          // at the last animate() rate
  std::uint64_t framesPainted() const;  // the animation's frame counter
  bool waitForFrame(std::uint64_t frame,
                    std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
  std::vector<PaintLogEntry> paintLog() const;

  // The client program, for the Exec line of a .desktop entry (GnomeSessionOptions::apps).
  static std::string program();

 private:
  std::string request(const std::string& line,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  std::unique_ptr<ClientChannel> channel_;
  int fps_ = 0;
};

}  // namespace scm::harness
