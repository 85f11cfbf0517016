#pragma once
// A headless Chromium that the call host starts on its own page: a fresh profile folder of its
// own (removed afterwards), the flags a loopback-only call needs, --no-sandbox only when run
// as root (Chromium refuses its sandbox there). Stopped by its process id; its helpers end
// with it. Used from main()'s thread only.

#include <memory>
#include <optional>
#include <string>

namespace scm::harness {
class ChildProcess;
}

namespace scm::call {

class Browser {
 public:
  // Starts `program` on `url`; throws std::runtime_error when it cannot be started.
  Browser(const std::string& program, const std::string& url);
  ~Browser();  // stops it (SIGTERM, then SIGKILL after a bound) and removes the profile
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  int pid() const;
  // Nothing while it runs; else how it ended, and the last lines of its log.
  std::optional<std::string> ended();
  void stop();

 private:
  std::string profile_;
  std::unique_ptr<harness::ChildProcess> process_;
};

}  // namespace scm::call
