/*
 * Runs a test client as a child process and talks to it over one socket pair, one line out and one
 * line back. The constructor spawns the client and blocks until it says ready; after that
 * request() sends a line under mutex_ and readLine() cuts the reply out of pending_, which keeps
 * bytes between calls. A broken exchange is reported through failure(), which adds the client's
 * wait status and log. readLine() takes no lock itself, so its caller must hold mutex_.
 */
#include "programs/harness/ClientChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "programs/harness/ChildProcess.h"
#include "programs/harness/ClientProtocol.h"

namespace scm::harness {
namespace {

using Clock = std::chrono::steady_clock;

std::string tail(std::string text, std::size_t most = 2000) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > most) text = "..." + text.substr(text.size() - most);
  return text;
}

}  // namespace

ClientChannel::ClientChannel(const std::string& program,
                             const std::vector<std::string>& environment,
                             const std::string& logPath, const std::string& name)
    : logPath_(logPath), name_(name) {
  // One socket for both directions: a write to a client that has ended fails with EPIPE
  // (MSG_NOSIGNAL) instead of killing this process with SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("cannot make a socket for the " + name_ + ": " +
                             std::string(std::strerror(errno)));
  socket_ = fds[0];
  SpawnOptions spawn;
  spawn.argv = {program};
  spawn.environment = environment;
  // The child gets this end as both input and output. The parent's copy has to be closed once the
  // child is started: while it stayed open, recv() would not report the end of the stream when the
  // client exits.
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
  // The destructor does not run for a constructor that throws, so the socket is closed by hand on
  // this path too.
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

ClientChannel::~ClientChannel() {
  // The client ends when its input closes; it is killed if it does not.
  ::close(socket_);
  if (!process_->waitFor(std::chrono::seconds(2))) process_->stop();
}

int ClientChannel::pid() const { return process_->pid(); }

// Only builds the text; the caller throws it. A client that has just closed its socket may not
// have exited yet, so this waits up to 500 ms for a wait status, giving for example "the client
// ended while starting; it exited with status 1: <log>".
std::string ClientChannel::failure(const std::string& what) const {
  std::string text = "the " + name_ + " " + what;
  if (auto status = process_->waitFor(std::chrono::milliseconds(500)))
    text += "; it " + describeWaitStatus(*status);
  std::string log = tail(readFileText(logPath_));
  if (!log.empty()) text += ": " + log;
  return text;
}

std::string ClientChannel::readLine(std::chrono::milliseconds bound,
                                    const std::string& what) const {
  // The deadline is fixed once, so a client that sends its reply in small pieces cannot stretch
  // the bound.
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
    // A time-out or an interrupted poll() goes round again, where the time left is worked out
    // afresh.
    if (ready <= 0) continue;
    char buffer[512];
    ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n == 0) throw std::runtime_error(failure("ended while " + what));
    if (n < 0 && errno != EINTR && errno != EAGAIN)
      throw std::runtime_error(failure("cannot be read from"));
    if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ClientChannel::request(const std::string& line, std::chrono::milliseconds bound) const {
  std::lock_guard lock(mutex_);
  std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(failure("cannot be written to"));
    sent += static_cast<std::size_t>(n);
  }
  // The line needs at least one word: front() relies on it, and serve() sends no reply to a blank
  // line.
  std::string what = protocol::words(line).front();
  std::string reply = readLine(bound, "answering " + what);
  if (reply == "ok") return {};
  // "ok 12 7" gives "12 7"; the three characters cut off are "ok" and its space.
  if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
  if (reply.rfind("error ", 0) == 0)
    throw std::runtime_error(name_ + ": " + what + ": " + reply.substr(6));
  throw std::runtime_error(failure("gave an unreadable answer '" + reply + "'"));
}

}  // namespace scm::harness
