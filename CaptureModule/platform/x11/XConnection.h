#pragma once
// One connection to an X server, shared by everything of one X desktop (the content listing,
// every stream, the permission preflight). Made once per desktop through open(); owned by the
// desktop's services through std::shared_ptr; thread-safe.
//
// XCB only: errors arrive per request, so a window that vanishes between listing and querying
// is an error reply of that one request, never the process's exit. The connection learns its
// atoms and extensions once, in one batch, when it opens. One event thread is the only reader
// of events; subscribers' handlers run on it. Every wait on the server is bounded: opening
// waits for the server's setup at most kReplyTimeout; a request waits for its reply at most
// kReplyTimeout; a write blocked on a server that reads nothing ends after kStallTimeout with
// the connection lost. A lost server (killed, connection closed, stalled) is noticed at once
// and reported through lost(), lostError(), the subscribers and every later request.
//
// XCB headers appear only in headers under platform/x11 that platform/x11/*.cpp, the X11 tests
// and the benchmarks include.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/platform/runtime/Error.h"

namespace scm::x11 {

// The error domain of the X11 backend's errors.
inline constexpr std::string_view kErrorDomain = "X11Desktop";
// Error codes of that domain.
enum ErrorCode : std::int64_t {
  kErrorNoDisplay = 1,       // the display could not be opened
  kErrorConnectionLost = 2,  // the server went away
  kErrorTimedOut = 3,        // no reply within kReplyTimeout
  kErrorRequestFailed = 4,   // the server answered a request with an X error
  kErrorUnsupported = 5,     // a needed extension is missing
};

// How long a request waits for its reply. A healthy local server answers in microseconds; a
// server that does not answer in this time is treated as hung.
inline constexpr std::chrono::milliseconds kReplyTimeout{3000};
// How long our requests may wait for room in the socket, the server reading none of them,
// before the connection is given up as lost: the same patience as for a reply. Only a server
// that keeps the socket full that long is cut off; one that merely pauses is waited for.
inline constexpr std::chrono::milliseconds kStallTimeout = kReplyTimeout;

// Frees what libxcb allocated (replies, errors, events).
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Every atom the backend uses, interned once in one batch when the connection opens.
struct Atoms {
  xcb_atom_t utf8String = XCB_ATOM_NONE;
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t wmProtocols = XCB_ATOM_NONE;
  xcb_atom_t wmDeleteWindow = XCB_ATOM_NONE;
  xcb_atom_t wmChangeState = XCB_ATOM_NONE;
  xcb_atom_t wmWindowRole = XCB_ATOM_NONE;
  xcb_atom_t netSupported = XCB_ATOM_NONE;
  xcb_atom_t netSupportingWmCheck = XCB_ATOM_NONE;
  xcb_atom_t netClientList = XCB_ATOM_NONE;
  xcb_atom_t netClientListStacking = XCB_ATOM_NONE;
  xcb_atom_t netActiveWindow = XCB_ATOM_NONE;
  xcb_atom_t netWmName = XCB_ATOM_NONE;
  xcb_atom_t netWmPid = XCB_ATOM_NONE;
  xcb_atom_t netFrameExtents = XCB_ATOM_NONE;
  xcb_atom_t netWmState = XCB_ATOM_NONE;
  xcb_atom_t netWmStateHidden = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowType = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeDesktop = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeDock = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeMenu = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeDropdownMenu = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypePopupMenu = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeTooltip = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeNotification = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeCombo = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeDnd = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeSplash = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowTypeNormal = XCB_ATOM_NONE;
};

class XConnection {
 public:
  // Connects (empty name: $DISPLAY), learns atoms and extensions in one batch, starts the one
  // event thread. Throws rt::Failure (domain kErrorDomain, code kErrorNoDisplay) with a clear
  // message when the display cannot be opened, also when its server accepts the connection but
  // does not answer within kReplyTimeout. Such an abandoned connect ends by itself once the
  // server answers or goes away.
  static std::shared_ptr<XConnection> open(const std::string& displayName);
  // How many connects (of any connection) are still running, abandoned ones included; for
  // diagnostics and tests.
  static int connectsUnderWay();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* xcb() const;
  const xcb_screen_t& screen() const;  // the default screen; root = screen().root
  const Atoms& atoms() const;
  const std::string& displayName() const;  // as connected (":N")

  bool hasShm() const;
  bool hasComposite() const;
  bool hasDamage() const;
  bool hasXfixes() const;
  bool hasRandr() const;  // RandR 1.5 or later (monitors)
  bool hasRes() const;    // X-Resource 1.2 or later (client pids)
  std::uint8_t damageFirstEvent() const;
  std::uint8_t xfixesFirstEvent() const;
  std::uint8_t randrFirstEvent() const;
  bool hasXInput2() const;  // XInput 2.2 or later (raw pointer motion)
  // XInput's major opcode: the `extension` of its generic events.
  std::uint8_t xinputOpcode() const;

  bool lost() const;               // the server is gone (the connection has an error)
  rt::ErrorRef lostError() const;  // a clear error for that (kErrorConnectionLost)

  // The event thread is the only reader of events. Each subscriber's handler is called on it
  // for every event, and once with nullptr when the connection is lost. Handlers only note
  // changes (never block, never make round trips); they may subscribe or unsubscribe. A
  // subscriber that arrives after the loss is not called: check lost() after subscribing.
  // Destroying the returned handle unsubscribes and waits until no call of that handler is
  // running (from the event thread itself it only unsubscribes): never destroy it while
  // holding a lock that the handler takes.
  using EventHandler = std::function<void(const xcb_generic_event_t* event)>;
  [[nodiscard]] std::shared_ptr<void> subscribe(EventHandler handler);

  // Bounded round trips. `sequence` is a request's cookie.sequence; the request must have been
  // made with a reply (`expectsReply`) or, for void requests, checked. Waits at most until
  // `deadline`. On success returns the reply (void requests: a non-null token); on failure
  // null with the reason in *error: the X error (kErrorRequestFailed), time-out
  // (kErrorTimedOut) or the lost connection (kErrorConnectionLost, also for a request that
  // could not be sent because the connection was already lost).
  using Deadline = std::chrono::steady_clock::time_point;
  static Deadline deadlineFromNow() { return std::chrono::steady_clock::now() + kReplyTimeout; }
  Reply<void> waitReply(unsigned int sequence, Deadline deadline, rt::ErrorRef* error,
                        const char* what, bool expectsReply = true);
  template <typename T, typename Cookie>
  Reply<T> reply(Cookie cookie, rt::ErrorRef* error, const char* what,
                 Deadline deadline = deadlineFromNow()) {
    return Reply<T>(static_cast<T*>(waitReply(cookie.sequence, deadline, error, what).release()));
  }
  // Waits for a checked void request (made with its _checked form). False with *error set when
  // it failed, timed out or the connection is lost.
  bool check(xcb_void_cookie_t cookie, rt::ErrorRef* error, const char* what,
             Deadline deadline = deadlineFromNow());
  // As reply(), but throws rt::Failure instead of returning null.
  template <typename T, typename Cookie>
  Reply<T> replyOrThrow(Cookie cookie, const char* what, Deadline deadline = deadlineFromNow()) {
    rt::ErrorRef error;
    auto r = reply<T>(cookie, &error, what, deadline);
    if (!r) rt::raise(std::move(error));
    return r;
  }
  // Throws rt::Failure with lostError() when the connection is lost.
  void throwIfLost() const;

 private:
  struct State;
  struct Private {
    explicit Private() = default;
  };

 public:
  XConnection(Private, std::shared_ptr<State> state);  // through open() only

 private:
  std::shared_ptr<State> state_;  // shared with the event thread
};

// The X error code (BadWindow = 3, ...) of a kErrorRequestFailed error, else 0.
std::int64_t xErrorCode(const rt::ErrorRef& error);

}  // namespace scm::x11

// The raw content of the desktop (monitors, windows, owners), declared beside the connection
// so that one include gives both.
#include "CaptureModule/platform/x11/RawContent.h"
