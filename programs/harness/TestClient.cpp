/*
 * Turns method calls into request lines for a child process and reads its answers. The constructor
 * starts the child through a ClientChannel, with the server's environment and a log of its own.
 * After that a method joins its arguments with spaces, numbers in decimal and free text through
 * protocol::hex, and hands the line to request(). The windows live in the child, so here a window
 * is only the number that open() returned.
 */
#include "programs/harness/TestClient.h"

#include <atomic>
#include <stdexcept>

#include "programs/harness/ClientChannel.h"
#include "programs/harness/ClientProtocol.h"
#include "programs/harness/XServer.h"

#ifndef SCM_X11_CLIENT_PATH
#error "SCM_X11_CLIENT_PATH names the scm-x11-client program"
#endif

namespace scm::harness {
namespace {

std::string flag(bool b) { return b ? "1" : "0"; }

}  // namespace

TestClient::TestClient(const XServer& server) {
  // Counts over all instances of the process, so two clients on one server write to different
  // logs, client-1.log and client-2.log.
  static std::atomic<int> serial{0};
  channel_ = std::make_unique<ClientChannel>(
      SCM_X11_CLIENT_PATH, server.environment(),
      server.directory() + "/client-" + std::to_string(++serial) + ".log", "test client");
}

// Defined here because the header only declares ClientChannel, and unique_ptr needs the complete
// type to delete it.
TestClient::~TestClient() = default;

int TestClient::pid() const { return channel_->pid(); }

std::string TestClient::request(const std::string& line, std::chrono::milliseconds bound) const {
  return channel_->request(line, bound);
}

// The client reads these words by position, so a field added or moved here has to change in its
// open() as well.
std::uint32_t TestClient::open(const WindowSpec& s) {
  std::string reply = request(
      "open " + protocol::hex(s.title) + " " + protocol::hex(s.instanceName) + " " +
      protocol::hex(s.className) + " " + std::to_string(s.x) + " " + std::to_string(s.y) + " " +
      std::to_string(s.width) + " " + std::to_string(s.height) + " " + std::to_string(s.pattern) +
      " " + flag(s.setNetWmPid) + " " + flag(s.setNetWmName) + " " + flag(s.overrideRedirect) +
      " " + flag(s.desktopType) + " " + protocol::hex(s.role));
  return static_cast<std::uint32_t>(std::stoul(reply));
}

void TestClient::move(std::uint32_t window, int x, int y) {
  request("move " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y));
}
void TestClient::resize(std::uint32_t window, int width, int height) {
  request("resize " + std::to_string(window) + " " + std::to_string(width) + " " +
          std::to_string(height));
}
void TestClient::raise(std::uint32_t window) { request("raise " + std::to_string(window)); }
void TestClient::minimize(std::uint32_t window) { request("minimize " + std::to_string(window)); }
void TestClient::close(std::uint32_t window) { request("close " + std::to_string(window)); }
void TestClient::animate(int fps) { request("animate " + std::to_string(fps)); }

void TestClient::animateBlock(int fps, int perMille) {
  request("animate " + std::to_string(fps) + " block " + std::to_string(perMille));
}

void TestClient::animateTyping(int fps, int glyphs) {
  request("animate " + std::to_string(fps) + " typing " + std::to_string(glyphs));
}

void TestClient::patch(std::uint32_t window, int x, int y, int width, int height,
                       std::uint32_t pattern) {
  request("patch " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
          " " + std::to_string(width) + " " + std::to_string(height) + " " +
          std::to_string(pattern));
}

std::uint64_t TestClient::framesPainted() const { return std::stoull(request("frames")); }

// The client waits up to `bound` and the channel ten seconds longer, 30 s for the default 20 s, so
// a late frame comes back as the client's own answer and not as a timeout of the channel.
bool TestClient::waitForFrame(std::uint64_t frame, std::chrono::milliseconds bound) const {
  return request("waitframe " + std::to_string(frame) + " " + std::to_string(bound.count()),
                 bound + std::chrono::seconds(10)) == "1";
}

WindowGeometry TestClient::geometry(std::uint32_t window) const {
  auto w = protocol::words(request("geometry " + std::to_string(window)));
  // Checked before the fixed indexes below are read.
  if (w.size() != 4) throw std::runtime_error("test client: geometry: unreadable answer");
  return {std::stoi(w[0]), std::stoi(w[1]), std::stoi(w[2]), std::stoi(w[3])};
}

}  // namespace scm::harness
