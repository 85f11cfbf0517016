#pragma once
// One ScreenCast portal session (org.freedesktop.portal.ScreenCast): CreateSession →
// SelectSources → Start → OpenPipeWireRemote as one task, then the session's life until it
// is closed or ends by itself. Owned by the stream or picker that opened it; any thread.
//
// - Every step is a PortalRequest bounded by the bus's bound, except Start, which waits for
//   the user's dialog as long as the user takes (close() gives it up) unless given a bound.
// - The session ends by itself when the portal says Closed (the user stopped sharing from the
//   desktop), the portal leaves the bus, or the bus is lost: a step under way fails with that,
//   and after open() succeeded `onEnded` is told once, on the worker pool.
// - close() never closes a session whose dialog is open (the GNOME portal crashes when a
//   session goes while its dialog is up, and does not take its dialog down reliably on
//   Request.Close): the start under way fails at once with kErrorCancelled, the dialog stays
//   the user's, and the session is closed once the user has answered it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CaptureModule/platform/wayland/PortalRequest.h"

namespace scm::wayland {

enum SourceType : std::uint32_t { kSourceMonitor = 1, kSourceWindow = 2, kSourceVirtual = 4 };

struct ScreenCastSelection {
  std::uint32_t types = kSourceMonitor;  // what the dialog offers
  bool showsCursor = true;
  std::string restoreToken;  // empty: none (the dialog asks)
  // How long Start may take: zero while it may wait for the user; a start with a token, which
  // shows no dialog, is bounded (a portal whose backend hangs would hold it for ever).
  std::chrono::milliseconds startBound{0};
};

struct ScreenCastGrant {
  std::uint32_t node = 0;  // the PipeWire node of the (one) stream
  std::uint32_t sourceType = 0;
  std::optional<std::pair<int, int>> position;  // of a monitor, in the compositor's space
  int width = 0, height = 0;                    // as the portal says, 0 when it does not
  std::string restoreToken;                     // for the next start of the same source
  bool cursorAsMetadata = false;                // the cursor comes as metadata, not in pixels
  SharedFd remote;                              // the PipeWire connection of the session
};

class ScreenCastPortal : public std::enable_shared_from_this<ScreenCastPortal> {
 public:
  static std::shared_ptr<ScreenCastPortal> make(std::shared_ptr<Bus> bus);
  ~ScreenCastPortal();

  // The whole chain, once per object. Fails with rt::Failure: kErrorCancelled (the user
  // cancelled, or close() gave it up), kErrorNoPortal, kErrorTimedOut, kErrorRequestFailed,
  // kErrorSessionClosed, kErrorConnectionLost.
  tasks::Task<ScreenCastGrant> open(ScreenCastSelection selection,
                                    std::function<void(rt::ErrorRef)> onEnded);
  void close();
  // True while a Start (and so perhaps its dialog) is waiting for its answer.
  bool dialogPending() const;

  struct Private;
  ScreenCastPortal(Private, std::shared_ptr<Bus> bus);

 private:
  void end(rt::ErrorRef error);
  void closeSession();
  tasks::Task<ScreenCastGrant> chain(ScreenCastSelection selection);

  const std::shared_ptr<Bus> bus_;
  mutable std::mutex mutex_;
  std::string session_;                          // under mutex_
  std::shared_ptr<PortalRequest> pending_;       // under mutex_
  bool starting_ = false;                        // under mutex_: a Start is pending
  std::shared_ptr<PortalRequest> startRequest_;  // under mutex_: its request, once made
  bool closeWhenStarted_ = false;                // under mutex_: close() came before that request
  std::string deferredSession_;                  // under mutex_: the session it then closes
  bool closed_ = false;                          // under mutex_
  bool sessionClosed_ = false;                   // under mutex_: Session.Close sent or not needed
  rt::ErrorRef ended_;                           // under mutex_
  std::function<void(rt::ErrorRef)> onEnded_;    // under mutex_; once open() succeeded
  std::vector<std::shared_ptr<void>> watches_;   // under mutex_
};

// Whether a ScreenCast portal answers on `bus` (bounded): null, else why not.
rt::ErrorRef probeScreenCast(const std::shared_ptr<Bus>& bus);

}  // namespace scm::wayland
