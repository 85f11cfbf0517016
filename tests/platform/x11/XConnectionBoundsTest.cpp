// The connection's bounds against servers that stop answering: a stopped Xvfb (SIGSTOP by its
// pid) and a socket that accepts connections but that nobody serves. Opening fails with a clear
// error instead of waiting for ever, and a write that the server never takes ends with the
// connection lost; a server that only pauses is waited for.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "CaptureModule/platform/x11/XConnection.h"
#include "programs/harness/XServer.h"
#include "tests/support/Waiting.h"

namespace scm::x11 {
namespace {

// A private X server without a window manager (none is needed here) that can be stopped; it is
// always continued again before it is stopped for good, since a stopped process cannot end.
class StoppableServer {
 public:
  StoppableServer() {
    harness::XServerOptions options;
    options.windowManager = false;
    try {
      server_ = std::make_unique<harness::XServer>(std::move(options));
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  ~StoppableServer() { resume(); }
  // Why the server could not start; empty when it runs.
  const std::string& error() const { return error_; }
  const std::string& display() const { return server_->display(); }
  bool pause() { return ::kill(server_->serverPid(), SIGSTOP) == 0; }
  // The server process's state letter from /proc (T: stopped, Z: ended), for failure messages.
  std::string state() const {
    std::ifstream stat("/proc/" + std::to_string(server_->serverPid()) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    return end == std::string::npos || end + 2 >= line.size() ? "gone" : line.substr(end + 2, 1);
  }
  void resume() {
    if (server_) ::kill(server_->serverPid(), SIGCONT);
  }

 private:
  std::unique_ptr<harness::XServer> server_;
  std::string error_;
};

// Opens `display` on a thread of its own and waits (with the tests' generous bound) for the
// open to throw; returns its error, or null (with a test failure) when it succeeded or hung.
// An open that hangs is let go by `release` (which makes the server answer or go away).
rt::ErrorRef openFailure(const std::string& display, const std::function<void()>& release) {
  auto attempt = std::async(std::launch::async, [display]() -> rt::ErrorRef {
    try {
      XConnection::open(display);
    } catch (const rt::Failure& failure) {
      return failure.error();
    }
    return nullptr;
  });
  if (attempt.wait_for(test::kBound) != std::future_status::ready) {
    ADD_FAILURE() << "opening " << display << " did not return";
    release();
    return nullptr;
  }
  auto error = attempt.get();
  EXPECT_TRUE(error) << "opening " << display << " succeeded";
  return error;
}

void expectNoAnswerError(const rt::ErrorRef& error, const std::string& display) {
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kErrorDomain);
  EXPECT_EQ(error->code(), kErrorNoDisplay);
  const std::string text = error->localizedDescription();
  EXPECT_NE(text.find("\"" + display + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("did not answer"), std::string::npos) << text;
}

TEST(XConnectionBoundsTest, OpeningAStoppedServerFailsAndTheAbandonedConnectEndsWhenItResumes) {
  StoppableServer server;
  ASSERT_TRUE(server.error().empty()) << "cannot start the test X server: " << server.error();
  ASSERT_TRUE(server.pause());
  expectNoAnswerError(openFailure(server.display(), [&] { server.resume(); }), server.display());
  server.resume();
  // The abandoned connect gets its answer, disconnects and ends; the server serves again.
  EXPECT_TRUE(test::eventually([] { return XConnection::connectsUnderWay() == 0; }));
  try {
    auto connection = XConnection::open(server.display());
    EXPECT_FALSE(connection->lost());
  } catch (const rt::Failure& failure) {
    ADD_FAILURE() << "the resumed server cannot be opened: " << failure.what();
  }
}

// A listening socket in the abstract namespace under a display number of its own, where
// libxcb looks first for a local display; nobody ever accepts its connections.
class SilentSocket {
 public:
  SilentSocket() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Far above the numbers that test servers (-displayfd counts up from 0) take.
    for (int number = 5000 + ::getpid() % 1000, tries = 0; tries < 1000; ++number, ++tries) {
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        if (::listen(fd_, 4) == 0) display_ = ":" + std::to_string(number);
        return;
      }
    }
  }
  ~SilentSocket() { close(); }
  // ":N"; empty when no socket could be made.
  const std::string& display() const { return display_; }
  // Drops the connections waiting to be accepted.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string display_;
};

TEST(XConnectionBoundsTest, OpeningASocketThatNobodyServesFailsAndTheConnectEndsWhenItCloses) {
  SilentSocket socket;
  ASSERT_FALSE(socket.display().empty())
      << "cannot make a listening socket: " << std::strerror(errno);
  expectNoAnswerError(openFailure(socket.display(), [&] { socket.close(); }), socket.display());
  socket.close();
  EXPECT_TRUE(test::eventually([] { return XConnection::connectsUnderWay() == 0; }));
}

// Writes large requests (that expect no reply) until the connection is lost or `rounds` are
// written; each is flushed, so a server that reads nothing soon leaves the writer blocked in
// libxcb.
std::future<void> flood(XConnection& connection, int rounds) {
  return std::async(std::launch::async, [&connection, rounds] {
    const std::vector<char> data(60000, 'x');
    for (int i = 0; i < rounds && !connection.lost(); ++i) {
      xcb_change_property(connection.xcb(), XCB_PROP_MODE_REPLACE, connection.screen().root,
                          XCB_ATOM_CUT_BUFFER0, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(data.size()), data.data());
      xcb_flush(connection.xcb());
    }
  });
}

// True once the connection's socket has no room for more of our bytes.
bool socketFull(XConnection& connection) {
  pollfd out{xcb_get_file_descriptor(connection.xcb()), POLLOUT, 0};
  return ::poll(&out, 1, 0) == 0;
}

TEST(XConnectionBoundsTest, AWriteThatAStoppedServerNeverTakesEndsWithTheConnectionLost) {
  StoppableServer server;
  ASSERT_TRUE(server.error().empty()) << "cannot start the test X server: " << server.error();
  auto connection = XConnection::open(server.display());
  auto losses = std::make_shared<std::atomic<int>>(0);
  auto subscription = connection->subscribe([losses](const xcb_generic_event_t* event) {
    if (!event) ++*losses;
  });
  ASSERT_TRUE(server.pause());
  // Far more than the socket holds: without a bound the writer never returns.
  auto writer = flood(*connection, 1000);
  const bool returned = writer.wait_for(test::kBound) == std::future_status::ready;
  const std::string stateWhenReturned = server.state();
  server.resume();  // lets a writer that hung finish its rounds
  writer.wait();
  ASSERT_TRUE(returned) << "a write to the stopped server blocked without limit";
  EXPECT_TRUE(connection->lost());
  auto error = connection->lostError();
  EXPECT_EQ(error->code(), kErrorConnectionLost);
  EXPECT_NE(error->localizedDescription().find("took none of our requests"), std::string::npos)
      << error->localizedDescription() << "; the server's state then: " << stateWhenReturned;
  EXPECT_TRUE(test::eventually([&] { return losses->load() == 1; }));
  // Later requests fail at once with that error.
  rt::ErrorRef later;
  EXPECT_FALSE(connection->reply<xcb_get_input_focus_reply_t>(
      xcb_get_input_focus(connection->xcb()), &later, "GetInputFocus"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->code(), kErrorConnectionLost);
}

TEST(XConnectionBoundsTest, AServerThatPausesWithTheSocketFullServesTheConnectionAgain) {
  StoppableServer server;
  ASSERT_TRUE(server.error().empty()) << "cannot start the test X server: " << server.error();
  auto connection = XConnection::open(server.display());
  ASSERT_TRUE(server.pause());
  auto writer = flood(*connection, 40);
  const bool filled = test::eventually([&] { return socketFull(*connection); });
  server.resume();
  ASSERT_TRUE(filled) << "the socket to the stopped server never filled";
  ASSERT_EQ(writer.wait_for(test::kBound), std::future_status::ready)
      << "the writer did not finish once the server read again";
  rt::ErrorRef error;
  EXPECT_TRUE(connection->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(connection->xcb()),
                                                             &error, "GetInputFocus"))
      << error->description();
  EXPECT_FALSE(connection->lost());
}

}  // namespace
}  // namespace scm::x11
