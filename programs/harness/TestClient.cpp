#include "programs/harness/TestClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "programs/harness/ChildProcess.h"
#include "programs/harness/ClientProtocol.h"
#include "programs/harness/XServer.h"

#ifndef SCM_X11_CLIENT_PATH
#error "SCM_X11_CLIENT_PATH names the scm-x11-client program"
#endif

namespace scm::harness {
namespace {

using Clock = std::chrono::steady_clock;

std::string tail(std::string text, std::size_t most = 2000) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > most) text = "..." + text.substr(text.size() - most);
  return text;
}

std::string flag(bool b) { return b ? "1" : "0"; }

}  // namespace

TestClient::TestClient(const XServer& server) {
  static std::atomic<int> serial{0};
  logPath_ = server.directory() + "/client-" + std::to_string(++serial) + ".log";
  // One socket for both directions: a write to a client that has ended fails with EPIPE
  // (MSG_NOSIGNAL) instead of killing this process with SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("cannot make a socket for the test client: " +
                             std::string(std::strerror(errno)));
  socket_ = fds[0];
  SpawnOptions spawn;
  spawn.argv = {SCM_X11_CLIENT_PATH};
  spawn.environment = server.environment();
  spawn.stdinFd = fds[1];
  spawn.stdoutFd = fds[1];
  spawn.stderrPath = logPath_;
  spawn.diesWithParent = true;
  try {
    process_ = std::make_unique<ChildProcess>(spawn);
  } catch (...) {
    ::close(fds[1]);
    ::close(socket_);
    throw;
  }
  ::close(fds[1]);
  try {
    std::lock_guard lock(mutex_);
    std::string line = readLine(std::chrono::seconds(20), "starting");
    if (line != "ready") throw std::runtime_error(failure("said '" + line + "' instead of ready"));
  } catch (...) {
    ::close(socket_);
    process_->stop();
    throw;
  }
}

TestClient::~TestClient() {
  // The client ends when its input closes; it is killed if it does not.
  ::close(socket_);
  if (!process_->waitFor(std::chrono::seconds(2))) process_->stop();
}

int TestClient::pid() const { return process_->pid(); }

std::string TestClient::failure(const std::string& what) const {
  std::string text = "the test client " + what;
  if (auto status = process_->waitFor(std::chrono::milliseconds(500)))
    text += "; it " + describeWaitStatus(*status);
  std::string log = tail(readFileText(logPath_));
  if (!log.empty()) text += ": " + log;
  return text;
}

std::string TestClient::readLine(std::chrono::milliseconds bound, const std::string& what) const {
  const auto deadline = Clock::now() + bound;
  while (true) {
    auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      throw std::runtime_error(
          failure("did not answer within " + std::to_string(bound.count()) + " ms (" + what + ")"));
    pollfd p{socket_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) throw std::runtime_error(failure("cannot be read from"));
    if (ready <= 0) continue;
    char buffer[512];
    ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n == 0) throw std::runtime_error(failure("ended while " + what));
    if (n < 0 && errno != EINTR && errno != EAGAIN)
      throw std::runtime_error(failure("cannot be read from"));
    if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string TestClient::request(const std::string& line, std::chrono::milliseconds bound) const {
  std::lock_guard lock(mutex_);
  std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(failure("cannot be written to"));
    sent += static_cast<std::size_t>(n);
  }
  std::string what = protocol::words(line).front();
  std::string reply = readLine(bound, "answering " + what);
  if (reply == "ok") return {};
  if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
  if (reply.rfind("error ", 0) == 0)
    throw std::runtime_error("test client: " + what + ": " + reply.substr(6));
  throw std::runtime_error(failure("gave an unreadable answer '" + reply + "'"));
}

std::uint32_t TestClient::open(const WindowSpec& s) {
  std::string reply =
      request("open " + protocol::hex(s.title) + " " + protocol::hex(s.instanceName) + " " +
              protocol::hex(s.className) + " " + std::to_string(s.x) + " " + std::to_string(s.y) +
              " " + std::to_string(s.width) + " " + std::to_string(s.height) + " " +
              std::to_string(s.pattern) + " " + flag(s.setNetWmPid) + " " + flag(s.setNetWmName) +
              " " + flag(s.overrideRedirect) + " " + flag(s.desktopType));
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

bool TestClient::waitForFrame(std::uint64_t frame, std::chrono::milliseconds bound) const {
  return request("waitframe " + std::to_string(frame) + " " + std::to_string(bound.count()),
                 bound + std::chrono::seconds(10)) == "1";
}

WindowGeometry TestClient::geometry(std::uint32_t window) const {
  auto w = protocol::words(request("geometry " + std::to_string(window)));
  if (w.size() != 4) throw std::runtime_error("test client: geometry: unreadable answer");
  return {std::stoi(w[0]), std::stoi(w[1]), std::stoi(w[2]), std::stoi(w[3])};
}

}  // namespace scm::harness
