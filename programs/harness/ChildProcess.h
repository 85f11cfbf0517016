#pragma once
// A child process of the harness (Xvfb, openbox, the test client, xrandr): started with
// posix_spawn, so that a multi-threaded test process never forks; ended and reaped by its own
// pid only, never by name. The owner (one thread at a time) holds it; destroying it stops the
// process (SIGTERM, then SIGKILL after a bound) and reaps it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scm::harness {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless it holds a '/'
  // NAME=VALUE entries that replace or add to the harness's own environment.
  std::vector<std::string> environment;
  int stdinFd = -1;        // -1: /dev/null
  int stdoutFd = -1;       // -1: the file of stderrPath, or /dev/null
  std::string stderrPath;  // appended to; empty: /dev/null
  int stderrFd = -1;       // used instead of stderrPath when set
  // (parent fd, child fd) pairs handed to the child, e.g. Xvfb's -displayfd pipe.
  std::vector<std::pair<int, int>> passFds;
  // A server that must not outlive a test which dies without its destructors (a sanitizer's
  // abort, a time-out): the program is started through setpriv with SIGKILL as its
  // parent-death signal. The signal follows the thread that starts the child, so servers are
  // started from the thread that owns them for their whole life.
  bool diesWithParent = false;
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const SpawnOptions& options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Reaps the child if it has ended; true while it runs.
  bool running();
  // Waits up to `bound` for the child to end; its wait status, or nothing if it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds bound);
  void signal(int signalNumber);
  // SIGTERM, up to `grace` for it to end, then SIGKILL; always reaped on return.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // The wait status once reaped.
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exited with status 1", "was killed by signal 9": for error messages.
std::string describeWaitStatus(int status);

// Runs a program to its end (bounded) and returns its exit status and what it wrote to
// standard output and standard error. Throws std::runtime_error if it cannot be started or
// does not end within `bound` (it is then killed).
struct ProgramResult {
  int status = 0;  // wait status
  std::string output;
  bool succeeded() const;
};
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment = {},
                         std::chrono::milliseconds bound = std::chrono::seconds(20));

// The whole text of a (small) file, or an empty string.
std::string readFileText(const std::string& path);

}  // namespace scm::harness
