/*
 * Runs a headless browser as a child process whose profile folder also holds its stderr log. The
 * constructor makes the folder first, because the command line and the log path both name it.
 * After that, ended() polls the process and reads the log back, and the destructor stops the
 * process before it deletes the folder.
 */
#include "programs/call/Browser.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "programs/harness/ChildProcess.h"

namespace scm::call {

Browser::Browser(const std::string& program, const std::string& url) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/scmodule-call-browser-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with its own
  // terminating NUL.
  std::vector<char> folder(pattern.begin(), pattern.end());
  folder.push_back('\0');
  if (!mkdtemp(folder.data()))
    throw std::runtime_error("cannot make a profile folder for the browser");
  profile_ = folder.data();
  harness::SpawnOptions spawn;
  spawn.argv = {program,
                "--headless=new",
                "--disable-gpu",
                "--disable-quic",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                // Without it Chromium gathers no candidate on loopback and never connects.
                "--allow-loopback-in-peer-connection",
                // A page without capture permission offers its host candidates only under mDNS
                // names, which a namespace with only lo cannot resolve.
                "--disable-features=WebRtcHideLocalIpsWithMdns",
                "--autoplay-policy=no-user-gesture-required",
                "--user-data-dir=" + profile_};
  if (geteuid() == 0) spawn.argv.push_back("--no-sandbox");
  spawn.argv.push_back(url);
  spawn.stderrPath = profile_ + "/browser.log";
  spawn.diesWithParent = true;
  try {
    process_ = std::make_unique<harness::ChildProcess>(spawn);
  } catch (const std::exception& e) {
    // The destructor does not run for an object whose constructor throws, so the folder has to be
    // removed here.
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    throw std::runtime_error("cannot start the browser " + program + ": " + e.what());
  }
}

// Defined here, where ChildProcess is a complete type, as the unique_ptr member needs to delete
// it.
Browser::~Browser() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

int Browser::pid() const { return process_ ? process_->pid() : -1; }

std::optional<std::string> Browser::ended() {
  if (!process_ || process_->running()) return std::nullopt;
  std::string log = harness::readFileText(profile_ + "/browser.log");
  // The last few lines say why.
  std::size_t from = log.size();
  // Walks back to the sixth newline from the end, or to the start of a shorter log. A final
  // newline counts too, so a log that ends in one yields its last five lines.
  for (int lines = 0; from > 0 && lines < 6;)
    if (log[--from] == '\n') ++lines;
  std::string status =
      process_->status() ? harness::describeWaitStatus(*process_->status()) : "ended";
  return status + (log.empty() ? "" : "; its log ends:\n" + log.substr(from));
}

void Browser::stop() {
  if (process_) process_->stop();
}

}  // namespace scm::call
