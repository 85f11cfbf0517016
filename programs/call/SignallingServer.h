#pragma once
// The call's signalling: a small HTTP/1.1 server on 127.0.0.1 that hands each request (method,
// path, body) to the host's handler and writes its response, one request per connection.
//
// - One coroutine per connection on the host's io_context (one thread): every read and write
//   runs under a timer that closes the connection when it passes; headers and bodies are
//   bounded; a request that cannot be read gets an HTTP error where it failed.
// - Made, run and closed on the host's thread.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace scm::call {

struct HttpRequest {
  std::string method, path, body;
};
struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};
using HttpHandler = std::function<asio::awaitable<HttpResponse>(HttpRequest)>;

class SignallingServer {
 public:
  static constexpr std::size_t kMaxHeader = 16 * 1024;
  static constexpr std::size_t kMaxBody = 64 * 1024 * 1024;  // a 4K snapshot as a data URL

  // Binds 127.0.0.1:port (0: a free one). Throws std::runtime_error saying why it cannot
  // (e.g. the port is taken).
  SignallingServer(asio::io_context& io, std::uint16_t port, HttpHandler handler);
  std::uint16_t port() const { return port_; }
  void start();  // accepts until close()
  void close();

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<HttpHandler> handler_;
};

}  // namespace scm::call
