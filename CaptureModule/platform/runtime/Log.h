#pragma once
// The process-wide log. Each entry is one write of its text plus a line feed to standard
// output, whole even when threads log at once; no time stamp, no level. Tests capture entries
// through a sink instead of parsing standard output.

#include <algorithm>
#include <charconv>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "CaptureModule/platform/runtime/Format.h"

namespace scm::rt {

void log(std::string_view entry);

// One entry built in place, for lines written for every sample: no allocation, and the same
// text as concatenating the parts with formatDouble and std::to_string. A line longer than
// its room is cut short (the module's lines are far shorter). One thread, on the stack.
class LogLine {
 public:
  LogLine& text(std::string_view part) {
    const std::size_t n = std::min(part.size(), sizeof buffer_ - size_);
    std::copy_n(part.data(), n, buffer_ + size_);
    size_ += n;
    return *this;
  }
  LogLine& number(double value) {
    if (sizeof buffer_ - size_ < 32) return *this;
    size_ = static_cast<std::size_t>(formatDouble(buffer_ + size_, value) - buffer_);
    return *this;
  }
  template <typename Integer>
  LogLine& integer(Integer value) {
    const auto [end, failed] = std::to_chars(buffer_ + size_, buffer_ + sizeof buffer_, value);
    if (failed == std::errc()) size_ = static_cast<std::size_t>(end - buffer_);
    return *this;
  }
  std::string_view view() const { return {buffer_, size_}; }

 private:
  char buffer_[240];
  std::size_t size_ = 0;
};

inline void log(const LogLine& line) { log(line.view()); }

using LogSink = std::function<void(std::string_view entry)>;
// Routes every entry to the sink instead of standard output; an empty sink restores
// standard output. Returns the previous sink.
LogSink setLogSink(LogSink sink);

// Collects the entries written while it exists (for tests and the demo host).
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> entries() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  LogSink previous_;
};

}  // namespace scm::rt
