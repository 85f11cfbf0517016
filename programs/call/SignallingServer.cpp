/*
 * Accepts loopback connections and answers one HTTP request on each. acceptLoop() starts a
 * separate serve() coroutine per connection, which reads the header, then the body, awaits the
 * handler and writes the response; a request found bad skips the handler. A Watchdog bounds the
 * reading and the writing, but not the handler. After close() the server object must live until
 * acceptLoop() has resumed and ended, since that coroutine reads acceptor_.
 */
#include "programs/call/SignallingServer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <chrono>
#include <stdexcept>

namespace scm::call {
namespace {

using asio::ip::tcp;
constexpr auto kIoBound = std::chrono::seconds(10);
// Makes an operation return its error as a value instead of throwing.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Closes the socket when a read or write takes longer than its bound.
class Watchdog {
 public:
  Watchdog(tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}
  void arm() {
    // Setting a new expiry cancels a pending wait, whose handler then gets an error and leaves the
    // socket open.
    timer_.expires_after(kIoBound);
    timer_.async_wait([&socket = socket_, alive = alive_](const std::error_code& error) {
      if (!error && *alive) {
        std::error_code ignored;
        socket.close(ignored);
      }
    });
  }
  void disarm() { timer_.cancel(); }
  ~Watchdog() {
    *alive_ = false;  // an expiry already queued must not reach the socket
    timer_.cancel();
  }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  tcp::socket& socket_;
  asio::steady_timer timer_;
};

}  // namespace

SignallingServer::SignallingServer(asio::io_context& io, std::uint16_t port, HttpHandler handler)
    : io_(io), acceptor_(io), handler_(std::make_shared<HttpHandler>(std::move(handler))) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  std::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  // Each step runs only if those before it succeeded, so the exception carries the first failure.
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             error.message());
  // With port 0 the system picks the port, so the real number is read back.
  port_ = acceptor_.local_endpoint().port();
}

void SignallingServer::start() { asio::co_spawn(io_, acceptLoop(), asio::detached); }

void SignallingServer::close() {
  std::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> SignallingServer::acceptLoop() {
  while (acceptor_.is_open()) {
    auto [error, socket] = co_await acceptor_.async_accept(tuple);
    if (error) {
      // close() ends the pending accept with an error; after any other error the loop accepts
      // again.
      if (!acceptor_.is_open()) co_return;
      continue;
    }
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> SignallingServer::serve(tcp::socket socket) {
  // Held by the connection itself: no member is read after this, so a request can finish after the
  // server is gone.
  auto handler = handler_;
  Watchdog watchdog(socket);
  HttpResponse response;
  HttpRequest request;
  std::string data;
  bool readable = true;
  watchdog.arm();
  // The read may also take in part of the body; headerEnd is the offset just past the blank line.
  auto [error, headerEnd] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(data, kMaxHeader), "\r\n\r\n",
                                      tuple);
  if (error == asio::error::not_found) {
    response = {431, "text/plain", "request header too large\n"};
    readable = false;
  } else if (error) {
    co_return;  // closed, or timed out
  }
  if (readable) {
    std::string head = data.substr(0, headerEnd);
    std::string firstLine = head.substr(0, head.find("\r\n"));
    // "POST /a?x=1 HTTP/1.1" has its spaces at 4 and 11, which gives the method POST and the path
    // /a?x=1, then cut to /a.
    auto space = firstLine.find(' ');
    auto space2 = firstLine.find(' ', space == std::string::npos ? 0 : space + 1);
    if (space == std::string::npos || space2 == std::string::npos) {
      response = {400, "text/plain", "malformed request line\n"};
      readable = false;
    } else {
      request.method = firstLine.substr(0, space);
      request.path = firstLine.substr(space + 1, space2 - space - 1);
      request.path = request.path.substr(0, request.path.find('?'));
    }
    std::size_t length = 0;
    std::string lowered = lower(head);
    // The leading line break keeps a name such as X-Content-Length from matching. Its 2 characters
    // and the 15 of the name and colon make the 17 skipped. Without this header the length stays 0
    // and the body is empty.
    if (auto at = lowered.find("\r\ncontent-length:"); readable && at != std::string::npos) {
      at += 17;
      while (at < lowered.size() && lowered[at] == ' ') ++at;
      // Parsing stops at the first non-digit; a minus sign or an overflowing number gives 400.
      auto [end, ec] = std::from_chars(lowered.data() + at, lowered.data() + lowered.size(), length);
      if (ec != std::errc()) {
        response = {400, "text/plain", "bad Content-Length\n"};
        readable = false;
      } else if (length > kMaxBody) {
        response = {413, "text/plain", "request body too large\n"};
        readable = false;
      }
    }
    if (readable) {
      request.body = data.substr(headerEnd);
      // With a length of 100 and 30 bytes already here, the body grows to 100 and the other 70 are
      // read in at offset 30.
      if (request.body.size() < length) {
        std::size_t have = request.body.size();
        request.body.resize(length);
        auto [readError, n] = co_await asio::async_read(
            socket, asio::buffer(request.body.data() + have, length - have), tuple);
        if (readError) co_return;
      }
      // Drops bytes beyond the stated length; the connection carries no second request.
      request.body.resize(length);
    }
  }
  watchdog.disarm();
  if (readable) {
    try {
      response = co_await (*handler)(std::move(request));
    } catch (const std::exception& e) {
      response = {503, "text/plain", std::string(e.what()) + "\n"};
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    reason(response.status) + "\r\nContent-Type: " + response.contentType +
                    "\r\nContent-Length: " + std::to_string(response.body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + response.body;
  // A timeout already queued when disarm() ran still closes the socket.
  if (!socket.is_open()) co_return;
  watchdog.arm();
  co_await asio::async_write(socket, asio::buffer(out), tuple);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace scm::call
