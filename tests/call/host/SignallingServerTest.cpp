// The call's HTTP server on 127.0.0.1: requests reach the handler whole (also when the body
// comes in pieces), and a request that cannot be read gets the HTTP error where it failed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

#include "programs/call/SignallingServer.h"

namespace scm::call::test {
namespace {

// The server on a thread of its own, with a handler that echoes what it was given.
class SignallingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    asio::post(io_, asio::use_future([this] {
                 server_ = std::make_unique<SignallingServer>(
                     io_, 0, [](HttpRequest r) -> asio::awaitable<HttpResponse> {
                       co_return HttpResponse{r.path == "/missing" ? 404 : 200, "text/plain",
                                              r.method + " " + r.path + " " + r.body};
                     });
                 server_->start();
                 port_ = server_->port();
               }))
        .get();
  }
  void TearDown() override {
    asio::post(io_, asio::use_future([this] { server_->close(); })).get();
    work_.reset();
    io_.stop();
    thread_.join();
    server_.reset();
  }

  // Sends `request` (in pieces where it holds '|') and returns all the server answered.
  std::string exchange(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      throw std::runtime_error("cannot connect");
    }
    std::size_t from = 0;
    while (from <= request.size()) {
      std::size_t to = request.find('|', from);
      if (to == std::string::npos) to = request.size();
      std::string piece = request.substr(from, to - from);
      if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      from = to + 1;
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    close(fd);
    return answer;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<SignallingServer> server_;  // made, used and closed on thread_
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(SignallingServerTest, HandsWholeRequestsToTheHandler) {
  std::string answer = exchange("GET /clock?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nGET /clock "), std::string::npos) << answer;
  // A body in pieces, its length given in any case.
  answer = exchange("POST /answer HTTP/1.1\r\ncontent-LENGTH: 11\r\n\r\nhello|, |sdp!");
  EXPECT_NE(answer.find("Content-Length: 24\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nPOST /answer hello, sdp!"), std::string::npos) << answer;
  EXPECT_EQ(exchange("GET /missing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found", 0), 0u);
}

TEST_F(SignallingServerTest, AnswersUnreadableRequestsWithTheirError) {
  struct Case {
    std::string request;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{
           {"NONSENSE\r\n\r\n", "HTTP/1.1 400 "},
           {"POST /report HTTP/1.1\r\nContent-Length: lots\r\n\r\n", "HTTP/1.1 400 "},
           {"POST /report HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 "},
           {"GET / HTTP/1.1\r\nX: " + std::string(SignallingServer::kMaxHeader, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 "},
       })
    EXPECT_EQ(exchange(c.request).rfind(c.status, 0), 0u) << c.request.substr(0, 60);
}

TEST_F(SignallingServerTest, APortInUseIsAClearError) {
  // The error is read where it is thrown: a runtime_error handed to another thread through a
  // future shares its text with the copy there, which the thread sanitizer cannot follow.
  const std::string error =
      asio::post(io_, asio::use_future([this]() -> std::string {
                   try {
                     SignallingServer second(io_, port_,
                                             [](HttpRequest) -> asio::awaitable<HttpResponse> {
                                               co_return HttpResponse{};
                                             });
                   } catch (const std::runtime_error& e) {
                     return e.what();
                   }
                   return {};
                 }))
          .get();
  ASSERT_FALSE(error.empty()) << "a second server took port " << port_;
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << error;
}

}  // namespace
}  // namespace scm::call::test
