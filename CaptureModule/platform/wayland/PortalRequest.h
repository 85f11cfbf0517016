#pragma once
// One portal Request (org.freedesktop.portal.Request): a method call that the portal answers
// later with a Response signal on a Request object named after the caller and a handle token.
// Owned by whoever made the call (a ScreenCastPortal step); any thread.
//
// - The Response is subscribed before the call leaves (both go through the Bus thread in
//   order), so an answer that comes at once is never missed.
// - Completes once, on the worker pool: with the response (code 0 granted, 1 cancelled by the
//   user, 2 ended otherwise, and its results), or with an error: the call failed, no answer
//   within the bound (the user's dialog has none; it then keeps listening, see abandon()), the
//   request was given up (abandon()),
//   or fail() from the owner (the portal or the bus went away).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "CaptureModule/platform/wayland/Bus.h"

namespace scm::wayland {

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

struct PortalResponse {
  std::uint32_t code = 2;
  Variant results;  // a{sv}
};

class PortalRequest : public std::enable_shared_from_this<PortalRequest> {
 public:
  using Done = std::function<void(PortalResponse, rt::ErrorRef)>;
  // The call's arguments for a handle token (put in its options as "handle_token").
  using MakeArgs = std::function<GVariant*(const std::string& handleToken)>;

  // Calls `method` of `interface` on the portal. `responseBound` zero: the Response may take
  // as long as the user does (the call itself is still bounded).
  static std::shared_ptr<PortalRequest> start(std::shared_ptr<Bus> bus, std::string interface,
                                              std::string method, const MakeArgs& makeArgs,
                                              std::chrono::milliseconds responseBound, Done done);
  // Ends it now with kErrorCancelled, telling the portal nothing, but keeps listening: once the
  // portal answers after all (the user closed its dialog) or fail() is called, `answered` runs
  // on the worker pool. The request keeps itself alive until then. (The GNOME portal does not
  // take its dialog down reliably on Request.Close, and is left unable to serve later sessions
  // when it does not, so a dialog on screen is left to the user.)
  // A request that has been answered (or failed) already runs `answered` at once.
  void abandon(std::function<void()> answered);
  // Ends it with `error`, telling the portal nothing.
  void fail(rt::ErrorRef error);
  bool ended() const;

  // A fresh handle token (unique in this process).
  static std::string newToken();

  struct Private;
  PortalRequest(Private, std::shared_ptr<Bus> bus, std::string method, Done done);

 private:
  void finish(PortalResponse response, rt::ErrorRef error);
  // Ends the waiter with `error` but keeps listening for the portal's answer.
  void expire(rt::ErrorRef error);

  const std::shared_ptr<Bus> bus_;
  const std::string method_;
  std::string path_;  // set before start() returns
  mutable std::mutex mutex_;
  Done done_;                                 // under mutex_; moved out by the one finish
  bool unanswered_ = false;                   // under mutex_: ended, still listening
  std::function<void()> answered_;            // under mutex_: run when the answer comes
  std::shared_ptr<PortalRequest> keepAlive_;  // under mutex_: while abandoned
  std::shared_ptr<void> lostWatch_;           // under mutex_: while abandoned
  std::shared_ptr<void> subscription_;
  std::shared_ptr<void> timer_;
};

// The awaitable form: resumes on the caller's executor with the response, or throws
// rt::Failure. `current` (optional) is set to the request while it runs, for the owner's
// abandon()/fail().
tasks::Task<PortalResponse> portalRequest(
    std::shared_ptr<Bus> bus, std::string interface, std::string method,
    PortalRequest::MakeArgs makeArgs, std::chrono::milliseconds responseBound,
    std::function<void(std::shared_ptr<PortalRequest>)> current = {});

}  // namespace scm::wayland
