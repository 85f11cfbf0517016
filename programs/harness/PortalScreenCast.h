#pragma once
// A plain ScreenCast portal client for the harness's own tests, the benchmark's reference
// consumer and the demo host (never the module): one portal session, its steps made one after
// another on the calling thread, each bounded. Owned by one thread; closes its session when
// destroyed (so a test must answer an open dialog before that).
//
// - Each step subscribes to its Request's Response before the call, as the portal asks.
// - A step the portal refuses throws std::runtime_error with the response code; start()
//   returns the code instead, so that a test can see a cancelled dialog (1).

#include <chrono>
#include <cstdint>
#include <string>

#include "programs/harness/SessionBus.h"

namespace scm::harness {

struct PortalSelection {
  std::uint32_t types = 1;        // 1 monitor, 2 window, 3 both
  std::uint32_t cursorMode = 2;   // 1 hidden, 2 embedded, 4 metadata
  std::uint32_t persistMode = 0;  // 0 none, 1 while running, 2 until revoked
  std::string restoreToken;       // empty: none
};

struct PortalStart {
  std::uint32_t response = 2;  // 0 granted, 1 cancelled by the user, 2 any other end
  std::uint32_t node = 0;      // the PipeWire node of the first stream
  std::uint32_t sourceType = 0;
  int width = 0, height = 0;  // the stream's size, when the portal says it
  std::string restoreToken;   // when persistMode asked for one
};

class PortalScreenCast {
 public:
  explicit PortalScreenCast(const SessionBus& bus);  // CreateSession
  ~PortalScreenCast();                               // Session.Close
  PortalScreenCast(const PortalScreenCast&) = delete;
  PortalScreenCast& operator=(const PortalScreenCast&) = delete;

  void selectSources(const PortalSelection& selection);
  // `bound` covers the user's time in the dialog.
  PortalStart start(std::chrono::milliseconds bound = std::chrono::seconds(30));
  // The PipeWire connection of the session; the caller owns the fd.
  int openPipeWireRemote();
  const std::string& sessionHandle() const { return session_; }

 private:
  // Makes the call with a fresh handle_token in its options (the last argument) and waits for
  // the Response.
  std::uint32_t request(const std::string& method, GVariant* args, GVariant** results,
                        std::chrono::milliseconds bound);

  const SessionBus& bus_;
  std::string session_;
  std::string senderPath_;
  unsigned counter_ = 0;
};

}  // namespace scm::harness
