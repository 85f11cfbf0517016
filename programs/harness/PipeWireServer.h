#pragma once
// A private PipeWire server for tests and benchmarks of PipeWire streams: pipewire and
// wireplumber (which links streams to their target nodes) with a private D-Bus session bus,
// in a private runtime folder (mktemp -d), answering on its own socket. A client reaches it
// through connect(), a socket already connected to it, as the ScreenCast portal hands one out.
//
// Everything it starts it stops by process id and reaps. Not thread-safe: one owner, which
// also starts and ends it on one thread (its servers die with that thread's process).

#include <string>
#include <vector>

#include "programs/harness/ChildProcess.h"

namespace scm::harness {

class PipeWireServer {
 public:
  PipeWireServer();  // throws std::runtime_error saying why; returns once the session manager runs
  ~PipeWireServer();
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  const std::string& folder() const { return folder_; }
  std::string socketPath() const { return folder_ + "/pipewire-0"; }
  // A new connection to the server: a connected unix socket the caller owns. Throws when the
  // server does not answer.
  int connect() const;
  // SIGKILL pipewire and wireplumber now and reap them (fault tests); the bus stays.
  void kill();
  // The environment of a client of this server (its runtime folder and bus), as entries that
  // replace or add to the caller's own.
  std::vector<std::string> clientEnvironment() const;
  // The server's log so far, for failure messages.
  std::string log() const;

 private:
  void spawn(std::vector<std::string> argv, const std::string& log);
  void waitForSessionManager();

  std::string folder_;
  std::vector<ChildProcess> processes_;  // in start order; stopped in reverse
};

}  // namespace scm::harness
