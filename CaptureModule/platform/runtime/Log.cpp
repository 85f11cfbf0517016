#include "CaptureModule/platform/runtime/Log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace scm::rt {
namespace {

struct LogState {
  std::mutex mutex;
  LogSink sink;
};

LogState& state() {
  static LogState instance;
  return instance;
}

// One write(2) per entry keeps entries whole even when other threads or processes write too.
// Entries of a usual length are put together on the stack (a log line per audio buffer is
// written a hundred times a second).
void writeToStandardOutput(std::string_view entry) {
  char small[512];
  std::string large;
  char* line = small;
  if (entry.size() + 1 > sizeof small) {
    large.resize(entry.size() + 1);
    line = large.data();
  }
  std::memcpy(line, entry.data(), entry.size());
  line[entry.size()] = '\n';
  const char* data = line;
  std::size_t left = entry.size() + 1;
  while (left > 0) {
    ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void log(std::string_view entry) {
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  if (s.sink) {
    // The sink is called under the lock so entries reach it whole and in one order.
    s.sink(entry);
    return;
  }
  lock.unlock();
  writeToStandardOutput(entry);
}

LogSink setLogSink(LogSink sink) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  LogSink previous = std::move(s.sink);
  s.sink = std::move(sink);
  return previous;
}

CapturedLog::CapturedLog() {
  previous_ = setLogSink([this](std::string_view entry) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(entry);
  });
}

CapturedLog::~CapturedLog() { setLogSink(std::move(previous_)); }

std::vector<std::string> CapturedLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void CapturedLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace scm::rt
