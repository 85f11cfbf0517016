/*
 * Makes portal calls whose real answer comes later, as a Response signal on a Request object.
 * start first subscribes to that signal, then arms the optional timer and sends the call; the
 * signal, a failed call and fail all end in finish. A request is pending while done_ is set, may
 * then stay unanswered after expire or abandon, and is over after finish. mutex_ guards these
 * steps, and the callbacks run outside it. portalRequest wraps the whole as a coroutine.
 */
#include "CaptureModule/platform/wayland/PortalRequest.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>

#include "CaptureModule/platform/tasks/Bridge.h"
#include "CaptureModule/platform/wayland/WaylandDesktop.h"

namespace scm::wayland {

struct PortalRequest::Private {};

PortalRequest::PortalRequest(Private, std::shared_ptr<Bus> bus, std::string method, Done done)
    : bus_(std::move(bus)), method_(std::move(method)), done_(std::move(done)) {}

std::string PortalRequest::newToken() {
  static std::atomic<std::uint64_t> counter{0};
  return "scm" + std::to_string(++counter);
}

// The bus and timer callbacks hold weak pointers, so the caller must keep the returned request
// until done runs.
std::shared_ptr<PortalRequest> PortalRequest::start(std::shared_ptr<Bus> bus, std::string interface,
                                                    std::string method, const MakeArgs& makeArgs,
                                                    std::chrono::milliseconds responseBound,
                                                    Done done) {
  auto request = std::make_shared<PortalRequest>(Private{}, bus, method, std::move(done));
  const std::string token = newToken();
  // The Request object's path: the caller's unique name without its ':' and with '.' as '_'.
  std::string sender = bus->uniqueName().substr(1);
  for (char& c : sender)
    if (c == '.') c = '_';
  // With the unique name :1.42 and the token scm7 the path ends in /request/1_42/scm7. makeArgs
  // must hand the same token to the portal, or the answer comes on another path.
  request->path_ = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  std::weak_ptr<PortalRequest> weak = request;
  auto subscription =
      bus->subscribe(kPortalService, "org.freedesktop.portal.Request", "Response", request->path_,
                     [weak](Variant parameters) {
                       auto self = weak.lock();
                       if (!self || !parameters) return;
                       PortalResponse response;
                       GVariant* results = nullptr;
                       g_variant_get(parameters.get(), "(u@a{sv})", &response.code, &results);
                       response.results = holdVariant(results);
                       // The @ in the format yields a reference to own; holdVariant took another,
                       // so this one is dropped.
                       if (results) g_variant_unref(results);
                       self->finish(std::move(response), nullptr);
                     });
  {
    std::lock_guard lock(request->mutex_);
    request->subscription_ = std::move(subscription);
  }
  // A bound of zero or less sets no timer.
  if (responseBound.count() > 0) {
    auto timer = std::make_shared<asio::steady_timer>(tasks::pool(), responseBound);
    timer->async_wait([weak, responseBound, method](const std::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock())
        self->expire(makeError(kErrorTimedOut, "The portal did not answer " + method + " within " +
                                                   std::to_string(responseBound.count()) + " ms"));
    });
    std::lock_guard lock(request->mutex_);
    // Releasing timer_ cancels the wait; the deleter's copy keeps the timer alive until then.
    request->timer_ = std::shared_ptr<void>(timer.get(), [timer](void*) { timer->cancel(); });
  }
  bus->call({kPortalService, kPortalPath, interface, method}, makeArgs(token),
            [weak](Variant, rt::ErrorRef error) {
              // The handle the call answers is the one subscribed to (portal version 0.9 on).
              if (error)
                if (auto self = weak.lock()) self->finish({}, std::move(error));
            });
  return request;
}

void PortalRequest::finish(PortalResponse response, rt::ErrorRef error) {
  // Filled under the lock but released after it, since dropping keepAlive could destroy this
  // object and its mutex. At most one of done and answered is set: abandon stores answered_ only
  // once done_ is gone.
  Done done;
  std::function<void()> answered;
  std::shared_ptr<void> subscription, timer, lostWatch;
  std::shared_ptr<PortalRequest> keepAlive;
  {
    std::lock_guard lock(mutex_);
    if (!done_ && !unanswered_) return;
    done = std::move(done_);
    done_ = nullptr;
    unanswered_ = false;
    answered = std::move(answered_);
    answered_ = nullptr;
    subscription = std::move(subscription_);
    timer = std::move(timer_);
    keepAlive = std::move(keepAlive_);
    lostWatch = std::move(lostWatch_);
  }
  if (done) done(std::move(response), std::move(error));
  if (answered) answered();
}

void PortalRequest::expire(rt::ErrorRef error) {
  Done done;
  {
    std::lock_guard lock(mutex_);
    if (!done_) return;
    done = std::move(done_);
    done_ = nullptr;
    // Still listening: whatever the portal shows for it is answered by the user, later (or
    // never, when the bus goes first).
    unanswered_ = true;
    // Holds itself until finish, since the caller may let go of the request after done.
    keepAlive_ = shared_from_this();
    timer_ = nullptr;
  }
  std::weak_ptr<PortalRequest> weak = weak_from_this();
  // A lost bus brings no Response, so without this watch the self-reference would never end.
  auto lostWatch = bus_->onLost([weak] {
    if (auto self = weak.lock()) self->finish({}, self->bus_->lostError());
  });
  {
    std::lock_guard lock(mutex_);
    // finish may have run since the first lock was released; the watch is then dropped, not
    // stored.
    if (unanswered_) lostWatch_ = std::move(lostWatch);
  }
  done({}, std::move(error));
}

// Ends a pending request through expire, which does nothing when done_ is already gone. answered
// then waits for the late Response or the loss of the bus; with nothing outstanding it is posted
// to the pool.
void PortalRequest::abandon(std::function<void()> answered) {
  expire(makeError(kErrorCancelled, "The portal's " + method_ + " was given up"));
  {
    std::lock_guard lock(mutex_);
    if (unanswered_) {
      answered_ = std::move(answered);
      return;
    }
  }
  if (answered) asio::post(tasks::pool(), std::move(answered));
}

// True as soon as done_ is taken, hence also for an expired request that still listens.
bool PortalRequest::ended() const {
  std::lock_guard lock(mutex_);
  return !done_;
}

void PortalRequest::fail(rt::ErrorRef error) { finish({}, std::move(error)); }

tasks::Task<PortalResponse> portalRequest(
    std::shared_ptr<Bus> bus, std::string interface, std::string method,
    PortalRequest::MakeArgs makeArgs, std::chrono::milliseconds responseBound,
    std::function<void(std::shared_ptr<PortalRequest>)> current) {
  auto start = [&](std::function<void(PortalResponse, rt::ErrorRef)> callback) {
    auto request =
        PortalRequest::start(bus, interface, method, makeArgs, responseBound, std::move(callback));
    if (current) current(std::move(request));
  };
  auto [response, error] = co_await tasks::awaitCallback<PortalResponse, rt::ErrorRef>(start);
  if (current) current(nullptr);
  // Only an error throws; a Response is returned whatever its code, so the caller has to check it.
  if (error) rt::raise(error);
  co_return response;
}

}  // namespace scm::wayland
