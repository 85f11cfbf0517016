// Settings addresses on this desktop: the module's privacy pages do not exist here; any other
// address goes to the desktop's handler as one argument, unchanged, never through a shell.
// The handler here is a script of the test that reports its arguments through a FIFO.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CaptureModule/platform/gtk/GtkPeripherals.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::gtktest {
namespace {

// A handler that writes "<argument count>|<first argument>" for every call.
class RecordingHandler {
 public:
  RecordingHandler() {
    char pattern[] = "/tmp/scm-gtk-opener-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a private folder");
    folder_ = pattern;
    std::string fifo = folder_ + "/calls";
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO");
    // Opened for reading first, then held open for writing too, so that poll() waits for data
    // instead of reporting a hang-up between handler runs.
    reader_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    keeper_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    path_ = folder_ + "/open-handler";
    std::ofstream(path_) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > \"" << fifo << "\"\n";
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~RecordingHandler() {
    close(reader_);
    close(keeper_);
    std::filesystem::remove_all(folder_);
  }
  const std::string& path() const { return path_; }

  // The next line the handler wrote, waiting up to 20 s for it; empty when none came.
  std::string nextCall() {
    while (true) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      pollfd fd{reader_, POLLIN, 0};
      if (poll(&fd, 1, 20000) <= 0) return {};
      char buffer[4096];
      ssize_t got = read(reader_, buffer, sizeof buffer);
      if (got > 0) pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  std::string folder_, path_, pending_;
  int reader_ = -1, keeper_ = -1;
};

TEST(GtkSettingsAddressTest, ThePrivacyPagesOpenNothingAndTheLogSaysSo) {
  rt::CapturedLog log;
  RecordingHandler handler;
  auto ui = gtk::makeUserInterface("", handler.path());
  const std::string microphone =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  const std::string screen =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
  ui->openURL(microphone);
  ui->openURL(screen);
  ui->openURL("https://example.org/after");
  // Had a privacy page been handed on, it would have reached the handler first.
  EXPECT_EQ(handler.nextCall(), "1|https://example.org/after");
  EXPECT_EQ(
      log.entries(),
      (std::vector<std::string>{
          "⚠️ This system has no settings page for " + microphone + "; nothing was opened",
          "⚠️ This system has no settings page for " + screen + "; nothing was opened"}));
}

TEST(GtkSettingsAddressTest, AnAddressReachesTheHandlerAsOneArgumentUnchanged) {
  RecordingHandler handler;
  auto ui = gtk::makeUserInterface("", handler.path());
  for (std::string address : {"https://example.org/a b?x=1&y='2'", "file:///tmp/$(touch pwned)`id`",
                              "mailto:a@example.org;rm -rf ~ \"quoted\""}) {
    ui->openURL(address);
    EXPECT_EQ(handler.nextCall(), "1|" + address);
  }
}

TEST(GtkSettingsAddressTest, AnAddressTheHandlerWouldMisreadIsRefusedWithAReason) {
  rt::CapturedLog log;
  RecordingHandler handler;
  auto ui = gtk::makeUserInterface("", handler.path());
  const std::vector<std::string> refused{"", "--help", "https://example.org/\nsecond"};
  for (const auto& address : refused) ui->openURL(address);
  ui->openURL("https://example.org/after");
  EXPECT_EQ(handler.nextCall(), "1|https://example.org/after");
  std::vector<std::string> expected;
  for (const auto& address : refused)
    expected.push_back("❌ Not opening \"" + address + "\": not an address the desktop can open");
  EXPECT_EQ(log.entries(), expected);
}

TEST(GtkSettingsAddressTest, AMissingHandlerIsReportedNotFatal) {
  rt::CapturedLog log;
  auto ui = gtk::makeUserInterface("", "/nonexistent/scm-open-handler");
  ui->openURL("https://example.org/");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(
      log.entries()[0].starts_with("❌ Could not start /nonexistent/scm-open-handler to "
                                   "open https://example.org/: "))
      << log.entries()[0];
}

}  // namespace
}  // namespace scm::gtktest
