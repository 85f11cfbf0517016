#pragma once
// A comparison tool, started through the harness (by its own pid, never by name), with its
// standard output and error on a pipe that a reader thread splits into lines for `onLine`.
// Stopped with SIGINT, so that it ends as after Ctrl-C, then killed if it lingers.
// Owned by the pass that runs the tool; its line handler runs on the reader thread.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "programs/harness/ChildProcess.h"

namespace scm::bench {

class ToolProcess {
 public:
  // `passFds`: (parent fd, child fd) pairs handed to the tool, e.g. a PipeWire connection.
  ToolProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
              std::function<void(std::string_view)> onLine,
              std::vector<std::pair<int, int>> passFds = {})
      : onLine_(std::move(onLine)), child_(spawn(argv, extraEnv, passFds)) {
    reader_ = std::thread([this] { readLines(); });
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() { stop(); }

  int pid() const { return child_.pid(); }
  // Whether it has ended on its own.
  bool exited() { return !child_.running(); }

  void stop() {
    if (child_.running()) {
      child_.signal(SIGINT);
      if (!child_.waitFor(std::chrono::seconds(3))) child_.stop();
    }
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) close(readFd_);
    readFd_ = -1;
  }

  // Its last lines of output, for a failure message.
  std::string tail() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lastLines_) text += "  | " + line + "\n";
    return text;
  }

 private:
  harness::ChildProcess spawn(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extraEnv,
                              const std::vector<std::pair<int, int>>& passFds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    readFd_ = fds[0];
    harness::SpawnOptions options;
    options.argv = argv;
    options.environment = extraEnv;
    options.stdoutFd = fds[1];
    options.stderrFd = fds[1];
    options.passFds = passFds;
    try {
      harness::ChildProcess child(options);
      close(fds[1]);  // the child holds the writing end now: its exit ends our reads
      return child;
    } catch (...) {
      close(fds[1]);
      close(readFd_);
      readFd_ = -1;
      throw;
    }
  }

  void readLines() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(readFd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::string_view line(pending.data() + start, end - start);
        onLine_(line);
        std::lock_guard lock(mutex_);
        lastLines_.emplace_back(line.substr(0, 300));
        if (lastLines_.size() > 8) lastLines_.erase(lastLines_.begin());
      }
      pending.erase(0, start);
    }
  }

  std::function<void(std::string_view)> onLine_;
  int readFd_ = -1;
  harness::ChildProcess child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> lastLines_;
};

}  // namespace scm::bench
