/*
 * Runs one screen-sharing session with the ScreenCast portal as a coroutine and tears it down
 * again, and offers a separate blocking probe for the portal's presence. open() registers the
 * watches, lets chain() make the portal calls one after another, and arms the ended callback once
 * the grant is there. Two paths may interrupt that from other threads: end(), when the portal, bus
 * or session goes away, and close(), when the owner gives up. They meet the coroutine through
 * state under mutex_: the flags that check() reads between waits, and the recorded request, which
 * they can fail. A close during Start takes a path of its own, because a dialog may be showing.
 */
#include "CaptureModule/platform/wayland/ScreenCastPortal.h"

#include <asio/steady_timer.hpp>
#include <future>

#include "CaptureModule/platform/tasks/Bridge.h"
#include "CaptureModule/platform/wayland/WaylandDesktop.h"

namespace scm::wayland {

namespace {

constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// Takes the bus and the session path instead of the portal object, so it can still run from an
// abandon() callback after that object is gone. The reply callback is empty: a failed Close is not
// reported anywhere here.
void sendSessionClose(const std::shared_ptr<Bus>& bus, const std::string& session) {
  bus->call({kPortalService, session, "org.freedesktop.portal.Session", "Close"}, nullptr,
            [](Variant, rt::ErrorRef) {});
}

// For non-zero response codes; callers test for 0 first. Code 1 becomes kErrorCancelled, while 2
// for "Start" gives kErrorRequestFailed with "(response 2)" in its text.
rt::ErrorRef refusal(const std::string& method, std::uint32_t code) {
  if (code == 1) return makeError(kErrorCancelled, "The user cancelled the screen-sharing dialog");
  return makeError(kErrorRequestFailed, "The ScreenCast portal ended " + method +
                                            " without granting it (response " +
                                            std::to_string(code) + ")");
}

}  // namespace

// Completed here and not in the header, so other files can name the type but cannot create one.
// That reserves the constructor, which std::make_shared needs to be public, for make().
struct ScreenCastPortal::Private {};

ScreenCastPortal::ScreenCastPortal(Private, std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

std::shared_ptr<ScreenCastPortal> ScreenCastPortal::make(std::shared_ptr<Bus> bus) {
  return std::make_shared<ScreenCastPortal>(Private{}, std::move(bus));
}

// Dropping the last reference gives the session up. close() must therefore work without
// shared_from_this(), which is no longer usable in a destructor.
ScreenCastPortal::~ScreenCastPortal() { close(); }

bool ScreenCastPortal::dialogPending() const {
  std::lock_guard lock(mutex_);
  return starting_;
}

// Records the first ending and passes it on. Before open() has succeeded onEnded_ is empty, so the
// error travels through the failed request or the next check(); afterwards it goes to onEnded.
// Both are called with mutex_ released, because a callback that calls close() would otherwise
// deadlock on it.
void ScreenCastPortal::end(rt::ErrorRef error) {
  std::shared_ptr<PortalRequest> pending;
  std::function<void(rt::ErrorRef)> onEnded;
  bool answerDue = false;
  {
    std::lock_guard lock(mutex_);
    // A dialog the user cancelled closes its session before the Start's answer comes: that
    // answer (response 1) is what the start reports, so it is given the bus's bound to arrive.
    answerDue =
        starting_ && error->domain() == kErrorDomain && error->code() == kErrorSessionClosed;
    // The first reason is kept: if the portal sends Closed and then leaves the bus, the second
    // call stops here. After close() there is nobody left to tell.
    if (ended_ || closed_) return;
    ended_ = error;
    pending = pending_;
    onEnded = std::move(onEnded_);
    // A moved-from std::function may still hold something, so it is emptied explicitly.
    onEnded_ = nullptr;
    // The portal closed the session itself, or cannot be told any more.
    sessionClosed_ = true;
  }
  if (pending && answerDue) {
    // The handler holds the timer itself, which keeps it alive until it fires. Destroying it
    // earlier would cancel the wait and run the handler at once, before the answer had its time to
    // arrive.
    auto timer = std::make_shared<asio::steady_timer>(tasks::pool(), bus_->bound());
    timer->async_wait([timer, pending, error](const std::error_code&) { pending->fail(error); });
  } else if (pending) {
    pending->fail(error);
  }
  if (onEnded) onEnded(error);
}

// Everything that decides how to give up is read and changed under one lock, then acted on outside
// it. There are three cases: a Start whose request is not known yet is left to trackStart, a known
// Start is abandoned, and in any other state the pending request fails and the session is closed
// directly. A second call returns at once.
void ScreenCastPortal::close() {
  std::shared_ptr<PortalRequest> pending, start;
  bool startComing = false;
  std::string session;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    onEnded_ = nullptr;
    // Releases the bus watches. A notification already on its way is harmless, since end() returns
    // when closed_ is set.
    watches_.clear();
    pending = pending_;
    start = startRequest_;
    startComing = starting_ && !startRequest_;
    // Stays empty when end() has run or no session was created, and then no Session.Close is sent.
    if (!sessionClosed_ && !session_.empty()) session = session_;
    sessionClosed_ = true;
    if (startComing) {
      // The Start is on its way but not yet known here: it is given up as soon as it is.
      deferredSession_ = session;
      closeWhenStarted_ = true;
    }
  }
  if (startComing) return;
  // startRequest_ is not reset when the Start is answered, so a close() after a successful open()
  // also goes this way. The callback copies the bus and the session because it may run after this
  // object is destroyed.
  if (start) {
    // A dialog the Start may have shown is the user's until they answer it (the GNOME portal
    // crashes when a session goes while its dialog is up, and does not reliably take its
    // dialog down on Request.Close); the session goes once they have.
    start->abandon([bus = bus_, session] {
      if (!session.empty()) sendSessionClose(bus, session);
    });
    return;
  }
  if (pending) pending->fail(makeError(kErrorCancelled, "The screen-sharing start was given up"));
  if (!session.empty()) sendSessionClose(bus_, session);
}

// Failures up to the return are thrown, and later endings go to onEnded. `self` stays in the
// coroutine frame because chain() uses `this` across its waits.
tasks::Task<ScreenCastGrant> ScreenCastPortal::open(ScreenCastSelection selection,
                                                    std::function<void(rt::ErrorRef)> onEnded) {
  auto self = shared_from_this();
  std::weak_ptr<ScreenCastPortal> weak = self;
  {
    std::lock_guard lock(mutex_);
    // The watches are in place before the first call, so a portal that vanishes during it is
    // noticed. They capture a weak pointer: this object owns them, and a strong one would form a
    // cycle that keeps it alive.
    watches_.push_back(bus_->watchVanished(kPortalService, [weak] {
      if (auto s = weak.lock())
        s->end(makeError(kErrorConnectionLost, "The ScreenCast portal left the session bus"));
    }));
    watches_.push_back(bus_->onLost([weak] {
      if (auto s = weak.lock()) s->end(s->bus_->lostError());
    }));
  }
  ScreenCastGrant grant = co_await chain(std::move(selection));
  {
    // Testing ended_ and storing onEnded_ under the same lock leaves no gap: an ending is either
    // seen here and thrown, or finds the callback in place.
    std::lock_guard lock(mutex_);
    if (closed_) rt::raise(makeError(kErrorCancelled, "The screen-sharing start was given up"));
    if (ended_) rt::raise(ended_);
    onEnded_ = std::move(onEnded);
  }
  co_return grant;
}

// Makes the portal calls in the order the interface demands, each using the result of the one
// before. check() runs between the waits, because an ending or a close() can happen while the
// coroutine is suspended.
tasks::Task<ScreenCastGrant> ScreenCastPortal::chain(ScreenCastSelection selection) {
  const auto bound = bus_->bound();
  std::weak_ptr<ScreenCastPortal> weak = weak_from_this();
  // portalRequest reports its current request here, which lets end() and close() fail it instead
  // of leaving the coroutine to wait.
  auto track = [weak](std::shared_ptr<PortalRequest> request) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex_);
      s->pending_ = std::move(request);
    }
  };
  // closed_ is tested first, so an owner that gave up gets kErrorCancelled even when the session
  // had also ended.
  auto check = [this] {
    std::lock_guard lock(mutex_);
    if (closed_) rt::raise(makeError(kErrorCancelled, "The screen-sharing start was given up"));
    if (ended_) rt::raise(ended_);
  };

  // What this portal offers.
  // Named before the wait (GCC 12 destroys an aggregate made inside co_await twice).
  Bus::Target getAll{kPortalService, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll"};
  Variant all = co_await callAsync(bus_, getAll, g_variant_new("(s)", kScreenCast));
  check();
  // GetAll answers a tuple holding one dictionary. The child is a new reference, released once the
  // three numbers are copied out. A missing property counts as 1: hidden cursor, version 1,
  // monitors.
  GVariant* properties = g_variant_get_child_value(all.get(), 0);
  std::uint32_t cursorModes = uintOption(properties, "AvailableCursorModes").value_or(1);
  std::uint32_t version = uintOption(properties, "version").value_or(1);
  std::uint32_t sourceTypes = uintOption(properties, "AvailableSourceTypes").value_or(1);
  g_variant_unref(properties);
  // One common bit is enough: offered 1 and wanted 3 (monitor or window) gives 1 and goes on,
  // while offered 1 and wanted 2 gives 0 and fails.
  if ((sourceTypes & selection.types) == 0)
    rt::raise(makeError(kErrorUnsupported,
                        selection.types == kSourceWindow
                            ? "The desktop's ScreenCast portal cannot share windows"
                            : "The desktop's ScreenCast portal cannot share monitors"));
  std::uint32_t cursorMode = 1;  // hidden
  // A visible cursor prefers metadata (4), then a cursor drawn into the picture (2). Offered 3,
  // for example, 3 & 4 is 0 and 3 & 2 is 2, so mode 2 is taken. If hidden is wanted but not
  // offered, the drawn cursor comes before metadata.
  if (selection.showsCursor)
    cursorMode = (cursorModes & 4) ? 4 : (cursorModes & 2) ? 2 : 1;
  else if (!(cursorModes & 1))
    cursorMode = (cursorModes & 2) ? 2 : 4;

  // CreateSession.
  const std::string sessionToken = PortalRequest::newToken();
  auto createArgs = [sessionToken](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(sessionToken.c_str()));
    // g_variant_new takes over the builder's contents and clears it, so no separate cleanup is
    // needed.
    return g_variant_new("(a{sv})", &options);
  };
  PortalResponse created =
      co_await portalRequest(bus_, kScreenCast, "CreateSession", createArgs, bound, track);
  if (created.code != 0) rt::raise(refusal("CreateSession", created.code));
  std::string session = stringOption(created.results.get(), "session_handle");
  if (session.empty())
    rt::raise(makeError(kErrorRequestFailed, "The ScreenCast portal created no session"));
  {
    // From here close() knows which session to close, and a Closed signal for this path reaches
    // end().
    std::lock_guard lock(mutex_);
    session_ = session;
    watches_.push_back(bus_->subscribe(
        kPortalService, "org.freedesktop.portal.Session", "Closed", session, [weak](Variant) {
          if (auto s = weak.lock())
            s->end(makeError(kErrorSessionClosed,
                             "The desktop ended the screen-sharing session (sharing was stopped)"));
        }));
  }
  check();

  // SelectSources.
  auto selectArgs = [&](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(selection.types));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (cursorModes)
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursorMode));
    // persist_mode and restore_token belong to version 4 of the interface. With version 3 neither
    // is sent, even if the caller has a token.
    if (version >= 4) {
      // Until revoked: a token lets the next start of the same source skip the dialog.
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
      if (!selection.restoreToken.empty())
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(selection.restoreToken.c_str()));
    }
    return g_variant_new("(oa{sv})", session.c_str(), &options);
  };
  PortalResponse selected =
      co_await portalRequest(bus_, kScreenCast, "SelectSources", selectArgs, bound, track);
  // Comes before the response code, so a session that ended meanwhile is reported with its own
  // reason and not as a refusal.
  check();
  if (selected.code != 0) rt::raise(refusal("SelectSources", selected.code));

  // Start: the dialog, unless the token is taken.
  auto startArgs = [&](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_new("(osa{sv})", session.c_str(), "", &options);
  };
  {
    // From here a close() waits for the Start's request to give it up (never the session
    // first): the two are settled under one lock.
    std::lock_guard lock(mutex_);
    if (closed_) rt::raise(makeError(kErrorCancelled, "The screen-sharing start was given up"));
    // Set before the request exists. A close() between here and trackStart finds starting_ true
    // and startRequest_ null, and leaves the session in deferredSession_.
    starting_ = true;
  }
  // Does the work of `track` and also settles a close() that came before the request was known. A
  // null request clears pending_ and starting_ but leaves startRequest_ alone.
  auto trackStart = [weak](std::shared_ptr<PortalRequest> request) {
    auto s = weak.lock();
    if (!s) return;
    bool giveUp = false;
    std::string session;
    {
      std::lock_guard lock(s->mutex_);
      s->pending_ = request;
      if (request) s->startRequest_ = request;  // kept: close() goes through it
      if (!request) s->starting_ = false;
      if (request && s->closeWhenStarted_) {
        giveUp = true;
        session = std::move(s->deferredSession_);
        s->closeWhenStarted_ = false;
      }
    }
    // Done after the lock is released: mutex_ is not recursive, and trackStart itself locks it
    // when called again.
    if (giveUp)
      request->abandon([bus = s->bus_, session] {
        if (!session.empty()) sendSessionClose(bus, session);
      });
  };
  PortalResponse started;
  try {
    // A startBound of zero sets no limit, which leaves the user time to answer. starting_ is
    // cleared on the failure path too, or dialogPending() could stay true.
    started = co_await portalRequest(bus_, kScreenCast, "Start", startArgs, selection.startBound,
                                     trackStart);
  } catch (...) {
    std::lock_guard lock(mutex_);
    starting_ = false;
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    starting_ = false;
  }
  // Here the response code comes before check(). A cancelled dialog can close the session first,
  // and check() would then report kErrorSessionClosed in place of the user's cancel.
  if (started.code != 0) rt::raise(refusal("Start", started.code));
  check();

  ScreenCastGrant grant;
  grant.cursorAsMetadata = cursorMode == 4;
  grant.restoreToken = stringOption(started.results.get(), "restore_token");
  GVariant* streams = started.results ? g_variant_lookup_value(started.results.get(), "streams",
                                                               G_VARIANT_TYPE("a(ua{sv})"))
                                      : nullptr;
  if (!streams || g_variant_n_children(streams) == 0) {
    if (streams) g_variant_unref(streams);
    rt::raise(makeError(kErrorRequestFailed, "The ScreenCast portal started no stream"));
  }
  GVariant* props = nullptr;
  // The first stream is enough because SelectSources asked for multiple = FALSE. The "@" format
  // hands back a new reference in props, which is released below.
  g_variant_get_child(streams, 0, "(u@a{sv})", &grant.node, &props);
  g_variant_unref(streams);
  grant.sourceType = uintOption(props, "source_type").value_or(0);
  // g_variant_lookup leaves its targets alone when the key is missing or has another type, so the
  // size stays 0 and the position stays unset.
  gint32 x = 0, y = 0, w = 0, h = 0;
  if (g_variant_lookup(props, "position", "(ii)", &x, &y)) grant.position = std::pair{x, y};
  if (g_variant_lookup(props, "size", "(ii)", &w, &h)) {
    grant.width = w;
    grant.height = h;
  }
  g_variant_unref(props);

  // The PipeWire connection.
  auto startRemote = [&](std::function<void(Variant, SharedFd, rt::ErrorRef)> callback) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    bus_->callWithFd({kPortalService, kPortalPath, kScreenCast, "OpenPipeWireRemote"},
                     g_variant_new("(oa{sv})", session.c_str(), &options), std::move(callback));
  };
  auto [reply, fd, error] =
      co_await tasks::awaitCallback<Variant, SharedFd, rt::ErrorRef>(startRemote);
  if (error) rt::raise(error);
  check();
  if (!fd || fd->get() < 0)
    rt::raise(makeError(kErrorRequestFailed, "The ScreenCast portal gave no PipeWire connection"));
  grant.remote = fd;
  co_return grant;
}

// Blocks the calling thread, so it must not run on the thread that delivers the bus's answers,
// where it could only time out. With a bound of 5000 ms it waits at most 6 s.
rt::ErrorRef probeScreenCast(const std::shared_ptr<Bus>& bus) {
  // Shared with the callback, because an answer may come after the wait has timed out and this
  // function has returned.
  auto answer = std::make_shared<std::promise<rt::ErrorRef>>();
  auto result = answer->get_future();
  bus->call({kPortalService, kPortalPath, "org.freedesktop.DBus.Properties", "Get"},
            g_variant_new("(ss)", kScreenCast, "version"),
            [answer](Variant, rt::ErrorRef error) { answer->set_value(std::move(error)); });
  // The call is bounded by the bus; the margin only covers the hand-over.
  if (result.wait_for(bus->bound() + std::chrono::seconds(1)) != std::future_status::ready)
    return makeError(kErrorTimedOut, "The ScreenCast portal did not answer in time");
  rt::ErrorRef error = result.get();
  // Any answer without an error counts; the version value is not looked at. Every call error
  // becomes kErrorNoPortal with the original text inside.
  if (!error) return nullptr;
  return makeError(kErrorNoPortal, "No ScreenCast portal answers on the session bus (" +
                                       error->localizedDescription() + ")");
}

}  // namespace scm::wayland
