/*
 * Runs a throwaway PipeWire setup in a temporary folder by starting a D-Bus bus, pipewire and
 * wireplumber in that order, each once the one before it accepts connections. The constructor
 * returns after the session manager's metadata can be listed, and undoes everything if a step
 * fails. The process list is kept in start order: the waits look at its last entry, kill() spares
 * its first, and the destructor empties it from the back.
 */
#include "programs/harness/PipeWireServer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace scm::harness {

namespace {

using Clock = std::chrono::steady_clock;
// The bus and pipewire share one such span; waitForSessionManager() starts a new one.
constexpr auto kStartBound = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed struct and the size less one keep the path terminated. The server's own path, such
  // as /tmp/scm-pipewire-XXXXXX/pipewire-0, has 35 characters and fits.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects instead of looking for the file, because a socket's file can exist before its server
// listens.
bool answers(const std::string& path) {
  int fd = connectTo(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The harness's own polling between looks (a socket to appear, a client to connect); every
// wait is bounded by its caller.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace

PipeWireServer::PipeWireServer() {
  // A writable array, since mkdtemp() replaces the X's in place.
  char pattern[] = "/tmp/scm-pipewire-XXXXXX";
  if (!::mkdtemp(pattern))
    fail(std::string("could not make a runtime folder: ") + std::strerror(errno));
  folder_ = pattern;
  try {
    // --nofork keeps the daemon as the direct child, so that running() and signals refer to the
    // bus itself.
    spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
           "--address=unix:path=" + folder_ + "/bus"},
          folder_ + "/dbus.log");
    const auto deadline = Clock::now() + kStartBound;
    while (!answers(folder_ + "/bus")) {
      // The last entry is the program just started; if it has ended, the wait fails at once
      // instead of lasting until the deadline.
      if (!processes_.back().running() || Clock::now() > deadline)
        fail("the private D-Bus session bus did not start: " + readFileText(folder_ + "/dbus.log"));
      pause();
    }
    spawn({"pipewire"}, folder_ + "/server.log");
    while (!answers(socketPath())) {
      if (!processes_.back().running() || Clock::now() > deadline)
        fail("pipewire did not start; its log: " + log());
      pause();
    }
    spawn({"wireplumber"}, folder_ + "/server.log");
    waitForSessionManager();
  } catch (...) {
    // The destructor does not run when the constructor throws. The processes go first, so that
    // none still writes into the folder while it is removed.
    processes_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

PipeWireServer::~PipeWireServer() {
  while (!processes_.empty()) processes_.pop_back();  // reverse order of start
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> PipeWireServer::clientEnvironment() const {
  // The servers are started with these entries too, so they and their clients meet in the same
  // folder and on the same bus. The empty entries replace the values a desktop session would pass
  // on.
  return {"XDG_RUNTIME_DIR=" + folder_,
          "PIPEWIRE_RUNTIME_DIR=" + folder_,
          "HOME=" + folder_,
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/bus",
          "PIPEWIRE_REMOTE=",
          "DISPLAY=",
          "WAYLAND_DISPLAY="};
}

void PipeWireServer::spawn(std::vector<std::string> argv, const std::string& logPath) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.environment = clientEnvironment();
  options.stderrPath = logPath;
  options.diesWithParent = true;
  processes_.emplace_back(options);
}

void PipeWireServer::waitForSessionManager() {
  // wireplumber is ready to link streams once it has connected and published its metadata.
  const auto deadline = Clock::now() + kStartBound;
  for (;;) {
    auto result = runProgram({"pw-cli", "ls", "Metadata"}, clientEnvironment());
    // The quotes are part of the search, so a longer name that merely begins with default does not
    // match. Success is checked before the process and the deadline, so a late good answer still
    // counts.
    if (result.succeeded() && result.output.find("\"default\"") != std::string::npos) return;
    if (!processes_.back().running()) fail("wireplumber ended at start; the log: " + log());
    if (Clock::now() > deadline)
      fail("wireplumber did not come up within 30 s; pw-cli said: " + result.output +
           "; the log: " + log());
    pause();
  }
}

int PipeWireServer::connect() const {
  int fd = connectTo(socketPath());
  if (fd < 0)
    fail("the private PipeWire server does not answer on " + socketPath() + ": " +
         std::strerror(errno));
  return fd;
}

void PipeWireServer::kill() {
  // Entry 0 is the bus and stays. Of three processes wireplumber goes first, then pipewire; a
  // second call finds one entry and does nothing. Afterwards connect() throws.
  while (processes_.size() > 1) {
    processes_.back().signal(SIGKILL);
    processes_.back().waitFor(std::chrono::seconds(5));
    processes_.pop_back();
  }
}

// Holds the output of both pipewire and wireplumber, which are given the same log path; the bus
// has its own.
std::string PipeWireServer::log() const { return readFileText(folder_ + "/server.log"); }

}  // namespace scm::harness
