#pragma once
// The harness's end of a test client process (scm-x11-client, scm-wayland-client): starts the
// program with a socket as its standard input and output, sends one request line at a time
// and reads its reply (ClientProtocol.h). A write to a client that has ended fails instead of
// raising SIGPIPE; every read is bounded; errors carry the client's own last words. Safe to
// call from several threads (one request at a time is sent).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace scm::harness {

class ChildProcess;

class ClientChannel {
 public:
  // Starts `program` and waits for its "ready" line; throws saying why it did not come.
  ClientChannel(const std::string& program, const std::vector<std::string>& environment,
                const std::string& logPath, const std::string& name);
  ~ClientChannel();  // closes its input (the client then ends), killed by pid if it does not
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  int pid() const;
  // The reply's values after "ok" (empty for a bare "ok"); throws on "error <message>".
  std::string request(const std::string& line,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

 private:
  std::string readLine(std::chrono::milliseconds bound, const std::string& what) const;
  std::string failure(const std::string& what) const;

  mutable std::mutex mutex_;  // one request at a time; guards pending_
  std::unique_ptr<ChildProcess> process_;
  int socket_ = -1;              // the client's standard input and output
  mutable std::string pending_;  // bytes read past the last reply line
  std::string logPath_, name_;
};

}  // namespace scm::harness
