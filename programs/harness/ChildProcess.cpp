/*
 * Starts a program with chosen descriptors and environment, waits for it with a time limit, and
 * ends and reaps it. The constructor gathers its inputs in locals that clean up on a throw, and
 * records the pid only once the spawn has succeeded. From then on pid_ and status_ carry the
 * state: running() reaps without blocking and stores the wait status, waitFor() loops over it, and
 * stop() builds on both. runProgram() combines them for a one-off command whose output goes
 * through a temporary file.
 */
#include "programs/harness/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace scm::harness {
namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Inherited entries whose name is overridden are dropped before the overrides are appended, so the
// child does not see two values for it: with DISPLAY=:0 inherited and DISPLAY=:5 given, only the
// latter is passed on.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& o : overrides) replaced = replaced || nameOf(o) == nameOf(entry);
    if (!replaced) result.push_back(std::move(entry));
  }
  for (const std::string& o : overrides) result.push_back(o);
  return result;
}

// The pointers lead into the strings themselves, so `strings` must stay alive and unchanged while
// they are used. The closing null marks the end of the list for the spawn call.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The program that posix_spawnp would run for `name` (PATH looked up unless it holds a '/'),
// or empty when there is none that can be run.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  // `<=` lets an empty last entry be seen: for "/bin:" the second round starts at 5, the size, and
  // yields an empty folder, which means the current directory.
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd errFile;
  if (!options.stderrPath.empty()) {
    errFile.fd =
        ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (errFile.fd < 0)
      throw std::runtime_error("cannot open " + options.stderrPath + ": " + std::strerror(errno));
  }
  const int errFd = options.stderrFd >= 0 ? options.stderrFd
                    : errFile.fd >= 0     ? errFile.fd
                                          : devNull.fd;
  // Descriptors handed to the child are first copied above every target number, so that no
  // dup2 onto a target overwrites a source still to be copied (and none is a no-op dup2 that
  // would leave close-on-exec set).
  std::vector<std::pair<int, int>> moves = {
      {options.stdinFd >= 0 ? options.stdinFd : devNull.fd, 0},
      {options.stdoutFd >= 0 ? options.stdoutFd : errFd, 1},
      {errFd, 2}};
  for (const auto& pass : options.passFds) moves.push_back(pass);
  // Starts at 2 because the three standard streams are always targets. With a pass pair (7, 5) it
  // becomes 5, and the copies get numbers from 6 up.
  int highest = 2;
  for (const auto& m : moves) highest = std::max(highest, m.second);
  // Keeps the copies open until the spawn has happened; the parent's ends then close with the
  // constructor. Held by pointer because an Fd can be neither copied nor moved.
  std::vector<std::unique_ptr<Fd>> copies;
  FileActions fa;
  for (const auto& [from, to] : moves) {
    int copy = ::fcntl(from, F_DUPFD_CLOEXEC, highest + 1);
    if (copy < 0)
      throw std::runtime_error(std::string("cannot copy a descriptor: ") + std::strerror(errno));
    copies.push_back(std::make_unique<Fd>(copy));
    posix_spawn_file_actions_adddup2(&fa.actions, copy, to);
  }

  std::vector<std::string> argv = options.argv;
  if (options.diesWithParent) {
    // Looked up here, so that a missing program fails to start as it would without setpriv.
    argv[0] = findProgram(argv[0]);
    if (argv[0].empty())
      throw std::runtime_error("cannot start " + joined(options.argv) + ": " +
                               std::strerror(ENOENT));
    // {"prog", "-v"} found in /usr/bin becomes setpriv --pdeathsig KILL /usr/bin/prog -v. setpriv
    // execs the program in its own process, so the pid stays that of the program. Must come before
    // pointersTo(), as inserting moves the strings.
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL"});
  }
  std::vector<std::string> env = mergedEnvironment(options.environment);
  auto argvPointers = pointersTo(argv);
  auto envPointers = pointersTo(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa.actions, nullptr, argvPointers.data(),
                        envPointers.data());
  // The error is the return value here, not errno.
  if (rc != 0)
    throw std::runtime_error("cannot start " + joined(options.argv) + ": " + std::strerror(rc));
  pid_ = pid;
}

// The source is left with pid -1, which makes its stop() a no-op, so one object alone ends and
// reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, since its pid is about to be overwritten. This can
    // block for the default grace period.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  // A child can be reaped only once, and its pid may be reused afterwards, so a stored status
  // answers without another waitpid.
  if (pid_ < 0 || status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return r == 0;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds bound) {
  if (pid_ < 0) return status_;
  if (!running()) return status_;
  const auto deadline = Clock::now() + bound;
  // A pidfd becomes readable when the child ends: no polling of waitpid.
  Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  // running() is tested before the deadline, so a child that ended during the last wait still
  // yields its status. The poll result is not needed: a wake-up, time-out or interruption just
  // leads back here. Each wait is capped at a second, which also keeps the value within an int.
  while (running()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidFd.fd >= 0) {
      pollfd p{pidFd.fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    } else {
      // No pidfds (an old kernel): look again shortly.
      ::poll(nullptr, 0, 5);
    }
  }
  return status_;
}

void ChildProcess::signal(int signalNumber) {
  // kill() with 0 or a negative pid would reach whole process groups, and a reaped pid may belong
  // to another process by now.
  if (pid_ > 0 && !status_) ::kill(pid_, signalNumber);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0 || !running()) return;
  signal(SIGTERM);
  if (waitFor(grace)) return;
  signal(SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so this wait has no bound; it is only restarted when a
  // signal interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

std::string describeWaitStatus(int status) {
  // Takes the raw value from waitpid, not an exit code: on Linux 256 reads as exit status 1, and 9
  // as killed by signal 9.
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended (wait status " + std::to_string(status) + ")";
}

bool ProgramResult::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds bound) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkostemp replaces the XXXXXX in `path` itself, so the name is
  // valid for others only after that call.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/scm-harness-output-XXXXXX";
  Fd file(::mkostemp(path.data(), O_CLOEXEC));
  if (file.fd < 0)
    throw std::runtime_error(std::string("cannot make a temporary file: ") + std::strerror(errno));
  // Removes the file on a return or a throw. Declared before `child`, so it is destroyed after it,
  // and the returned text is read before either goes.
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink{path};
  SpawnOptions options;
  options.argv = argv;
  options.environment = environment;
  // Both streams share one open file and thus one offset, so their output is interleaved as
  // written and neither overwrites the other. A file also needs no reader while the child runs,
  // unlike a pipe that could fill up and block it.
  options.stdoutFd = file.fd;
  options.stderrFd = file.fd;
  ChildProcess child(options);
  auto status = child.waitFor(bound);
  if (!status) {
    // With no grace, SIGKILL follows SIGTERM at once unless the child has already ended.
    child.stop(std::chrono::milliseconds(0));
    throw std::runtime_error(joined(argv) + " did not end within " + std::to_string(bound.count()) +
                             " ms");
  }
  return {*status, readFileText(path)};
}

// A file that cannot be opened gives an empty string too, so callers cannot tell it from an empty
// file.
std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace scm::harness
