/*
 * Drives a child process in the session by text requests, one line for each call, through the
 * ClientChannel that the constructor opens. Titles and app ids pass through protocol::hex, so a
 * space in them cannot split the line. Two things go beyond a single request: the last positive
 * frame rate is kept here for resume(), and paintLog() asks repeatedly until it has the whole log.
 */
#include "programs/harness/WaylandTestClient.h"

#include <atomic>
#include <stdexcept>

#include "programs/harness/ClientChannel.h"
#include "programs/harness/ClientProtocol.h"
#include "programs/harness/GnomeSession.h"

#ifndef SCM_WAYLAND_CLIENT_PATH
#error "SCM_WAYLAND_CLIENT_PATH names the scm-wayland-client program"
#endif

namespace scm::harness {

WaylandTestClient::WaylandTestClient(const GnomeSession& session) {
  static std::atomic<int> serial{0};
  channel_ = std::make_unique<ClientChannel>(
      SCM_WAYLAND_CLIENT_PATH, session.clientEnvironment(),
      session.folder() + "/logs/wayland-client-" + std::to_string(++serial) + ".log",
      "Wayland test client");
}

WaylandTestClient::~WaylandTestClient() = default;

std::string WaylandTestClient::program() { return SCM_WAYLAND_CLIENT_PATH; }

int WaylandTestClient::pid() const { return channel_->pid(); }

std::string WaylandTestClient::request(const std::string& line,
                                       std::chrono::milliseconds bound) const {
  return channel_->request(line, bound);
}

std::uint32_t WaylandTestClient::open(const WaylandWindowSpec& s) {
  return static_cast<std::uint32_t>(std::stoul(request(
      "open " + protocol::hex(s.title) + " " + protocol::hex(s.appId) + " " +
      std::to_string(s.width) + " " + std::to_string(s.height) + " " + std::to_string(s.pattern))));
}

void WaylandTestClient::resize(std::uint32_t window, int width, int height) {
  request("resize " + std::to_string(window) + " " + std::to_string(width) + " " +
          std::to_string(height));
}
void WaylandTestClient::setTitle(std::uint32_t window, const std::string& title) {
  request("title " + std::to_string(window) + " " + protocol::hex(title));
}
void WaylandTestClient::paintFrame(std::uint32_t window, std::uint64_t frame) {
  request("paint " + std::to_string(window) + " " + std::to_string(frame));
}
void WaylandTestClient::close(std::uint32_t window) { request("close " + std::to_string(window)); }
void WaylandTestClient::animate(int fps) {
  request("animate " + std::to_string(fps));
  // Kept only after the request succeeded and only when positive: animate(30), pause(), resume()
  // sends "animate 30" again, and animate(0) does not lose the rate either.
  if (fps > 0) fps_ = fps;
}
void WaylandTestClient::pause() { request("animate 0"); }
void WaylandTestClient::resume() {
  // Before a first positive rate there is nothing to resume, and no request is sent.
  if (fps_ > 0) request("animate " + std::to_string(fps_));
}

std::uint64_t WaylandTestClient::framesPainted() const { return std::stoull(request("frames")); }

bool WaylandTestClient::waitForFrame(std::uint64_t frame, std::chrono::milliseconds bound) const {
  return request("waitframe " + std::to_string(frame) + " " + std::to_string(bound.count()),
                 bound + std::chrono::seconds(10)) == "1";
}

// Reads the log in pages: the number of entries held so far is the offset of the next request, and
// the total is taken afresh from each answer, so entries added meanwhile are fetched too.
std::vector<PaintLogEntry> WaylandTestClient::paintLog() const {
  std::vector<PaintLogEntry> log;
  for (;;) {
    auto w = protocol::words(request("log " + std::to_string(log.size())));
    // An answer is the total and then four words an entry, so 9 words are two entries and 8 are
    // unreadable.
    if (w.empty() || (w.size() - 1) % 4 != 0)
      throw std::runtime_error("Wayland test client: log: unreadable answer");
    const std::size_t total = std::stoull(w[0]);
    for (std::size_t i = 1; i + 3 < w.size(); i += 4)
      log.push_back({static_cast<std::uint32_t>(std::stoul(w[i])), std::stoull(w[i + 1]),
                     std::stoll(w[i + 2]), std::stoll(w[i + 3])});
    // An answer without entries also ends the loop; otherwise the same offset would be asked for
    // again and again.
    if (log.size() >= total || w.size() == 1) return log;
  }
}

}  // namespace scm::harness
