#pragma once
// The process-wide log. Each entry is one write of its text plus a line feed to standard
// output, whole even when threads log at once; no time stamp, no level. Tests capture entries
// through a sink instead of parsing standard output.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace scm::rt {

void log(std::string_view entry);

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
