#include "CaptureModule/platform/x11/XConnection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/QuietPipes.h"

namespace scm::x11 {

namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

// Why xcb_connect or a live connection failed, in words.
std::string connectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request longer than the server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "invalid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen on the display";
    default:
      return "error " + std::to_string(code);
  }
}

std::string xErrorName(std::uint8_t code) {
  static constexpr const char* names[] = {
      "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  if (code > 0 && code < std::size(names)) return names[code];
  return "extension error " + std::to_string(code);
}

// One subscription; `active` turns false (under the subscribers' mutex) when it ends.
struct Subscription {
  XConnection::EventHandler handler;
  bool active = true;
};

// How often the event thread looks whether the socket is full when nothing else wakes it.
constexpr std::chrono::milliseconds kWatchInterval{500};

// xcb_connect calls still running, abandoned ones included.
std::atomic<int> runningConnects{0};

// The outcome of one xcb_connect, shared by the thread that runs it and the caller, who may
// stop waiting for it.
struct PendingConnect {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;       // under mutex
  bool abandoned = false;  // under mutex: the caller gave up; the thread disconnects alone
  std::unique_ptr<xcb_connection_t, Disconnect> connection;  // under mutex
  int screen = 0;                                            // under mutex
};

// xcb_connect waits without limit for a server that accepts the socket but never sends its
// setup (a stopped server, a hung one, a TCP peer that never answers), and xcb does not tell
// us the socket while it connects, so it runs on a thread of its own that we stop waiting
// for after kReplyTimeout. An abandoned connect holds its thread and socket until the server
// answers or goes away; then it disconnects and ends by itself, touching only what it shares
// with us. (Connecting the socket ourselves would let us shut it down at once, but would
// repeat libxcb's display-name, socket and authorization rules.) Null on time-out.
std::unique_ptr<xcb_connection_t, Disconnect> connectBounded(const std::string& name, int* screen) {
  auto pending = std::make_shared<PendingConnect>();
  ++runningConnects;
  std::thread thread;
  try {
    thread = std::thread([pending, name] {
      tasks::blockSigpipeInThisThread();
      int number = 0;
      std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(name.c_str(), &number));
      {
        std::lock_guard lock(pending->mutex);
        if (!pending->abandoned) {
          pending->connection = std::move(c);
          pending->screen = number;
          pending->done = true;
          pending->finished.notify_all();
        }
      }
      c.reset();  // abandoned: nobody else will
      --runningConnects;
    });
  } catch (const std::system_error& e) {
    --runningConnects;
    rt::raise(rt::makeError(
        std::string(kErrorDomain), kErrorNoDisplay,
        "Cannot open the X display \"" + name + "\": cannot start a thread: " + e.what()));
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->finished.wait_for(lock, kReplyTimeout, [&] { return pending->done; })) {
    pending->abandoned = true;
    lock.unlock();
    thread.detach();
    return nullptr;
  }
  lock.unlock();
  thread.join();
  *screen = pending->screen;
  return std::move(pending->connection);
}

}  // namespace

int XConnection::connectsUnderWay() { return runningConnects.load(); }

struct XConnection::State {
  std::unique_ptr<xcb_connection_t, Disconnect> connection;
  const xcb_screen_t* screen = nullptr;
  Atoms atoms;
  std::string displayName;
  bool shm = false, composite = false, damage = false, xfixes = false, randr = false, res = false;
  std::uint8_t damageFirstEvent = 0, xfixesFirstEvent = 0, randrFirstEvent = 0;
  bool xinput2 = false;
  std::uint8_t xinputOpcode = 0;

  // The event thread, and the eventfd that wakes it to stop.
  std::thread eventThread;
  int wakeFd = -1;
  std::atomic<bool> lost{false};
  std::atomic<bool> stopping{false};

  // Handlers run under this mutex (recursive: they may subscribe or unsubscribe themselves),
  // so ending a subscription from another thread waits for a running call to return.
  std::recursive_mutex subscribersMutex;
  std::vector<std::shared_ptr<Subscription>> subscribers;

  // Bumped each time the event thread has read from the socket, so that a request waiting for
  // its reply looks again at once instead of at its next tick.
  std::mutex activityMutex;
  std::condition_variable activity;
  std::uint64_t generation = 0;

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  xcb_connection_t* c() const { return connection.get(); }

  void dispatch(const xcb_generic_event_t* event) {
    std::lock_guard lock(subscribersMutex);
    auto current = subscribers;
    for (auto& s : current)
      if (s->active) s->handler(event);
  }

  void noteActivity() {
    {
      std::lock_guard lock(activityMutex);
      ++generation;
    }
    activity.notify_all();
  }

  // The write watchdog (event thread only). A request written to a server that reads
  // nothing blocks inside libxcb once the socket is full, and libxcb waits for the socket
  // without limit. When the socket has stayed full for kStallTimeout while the server took
  // none of our bytes, the watchdog shuts the socket down: every call blocked in libxcb then
  // returns, and the connection counts as lost. A server that only pauses leaves the socket
  // with room and is never cut off: its requests time out one by one until it answers again.
  std::optional<std::chrono::steady_clock::time_point> fullSince;
  int lastQueued = -1;  // bytes the server had not yet read at the last look; -1 unknown
  std::atomic<bool> stalled{false};  // the watchdog cut the connection

  // Looks at the socket; true while it is full (then the event thread also waits for room).
  bool watchWrites(int fd) {
    pollfd out{fd, POLLOUT, 0};
    const bool full = ::poll(&out, 1, 0) == 0;
    int queued = -1;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) queued = -1;
    const auto now = std::chrono::steady_clock::now();
    if (!full) {
      fullSince.reset();
    } else if (!fullSince || (queued >= 0 && lastQueued >= 0 && queued < lastQueued)) {
      fullSince = now;  // full since now, or the server read some: the stall starts again
    }
    lastQueued = queued;
    if (fullSince && now - *fullSince >= kStallTimeout && !stalled.exchange(true))
      ::shutdown(fd, SHUT_RDWR);
    return full;
  }

  void runEvents() {
    const int fd = xcb_get_file_descriptor(c());
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    bool full = false;
    auto nextWatch = std::chrono::steady_clock::now();
    while (!stopping.load()) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
        Reply<xcb_generic_event_t> event(raw);
        dispatch(event.get());
      }
      noteActivity();
      if (xcb_connection_has_error(c())) {
        lost.store(true);
        noteActivity();
        dispatch(nullptr);
        return;
      }
      // While the socket is full, room for our bytes wakes us too, so that a server that
      // reads again is never taken for a stalled one. A socket with room is looked at again
      // only after kWatchInterval: the events of a busy capture come far more often than that.
      const auto now = std::chrono::steady_clock::now();
      if (full || now >= nextWatch) {
        full = watchWrites(fd);
        nextWatch = now + kWatchInterval;
      }
      fds[0].events = static_cast<short>(POLLIN | (full ? POLLOUT : 0));
      fds[0].revents = fds[1].revents = 0;
      int ready = ::poll(fds, 2, static_cast<int>(kWatchInterval.count()));
      if (ready < 0 && errno != EINTR) {
        // The descriptor itself is unusable; treat it like a lost server.
        lost.store(true);
        noteActivity();
        dispatch(nullptr);
        return;
      }
      if (fds[1].revents) return;
    }
  }
};

XConnection::XConnection(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

XConnection::~XConnection() {
  state_->stopping.store(true);
  if (state_->eventThread.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wakeFd, &one, sizeof one);
    if (state_->eventThread.get_id() == std::this_thread::get_id())
      state_->eventThread.detach();  // the last owner let go from a handler; nothing to wait for
    else
      state_->eventThread.join();
  }
}

std::shared_ptr<XConnection> XConnection::open(const std::string& displayName) {
  const char* env = std::getenv("DISPLAY");
  std::string shown = !displayName.empty() ? displayName : (env && *env ? env : "");
  auto fail = [&](const std::string& why) {
    rt::raise(rt::makeError(std::string(kErrorDomain), kErrorNoDisplay,
                            "Cannot open the X display \"" + shown + "\": " + why));
  };
  if (shown.empty())
    rt::raise(rt::makeError(std::string(kErrorDomain), kErrorNoDisplay,
                            "Cannot open an X display: no display name given and DISPLAY is not "
                            "set"));

  auto state = std::make_shared<State>();
  state->displayName = shown;
  int screenNumber = 0;
  state->connection = connectBounded(shown, &screenNumber);
  if (!state->connection)
    fail("the X server did not answer within " + std::to_string(kReplyTimeout.count()) +
         " ms (it may be stopped or hung)");
  if (int code = xcb_connection_has_error(state->c()))
    fail(code == XCB_CONN_ERROR ? "no X server accepts connections there"
                                : connectionErrorText(code));

  const xcb_setup_t* setup = xcb_get_setup(state->c());
  auto roots = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) fail("no screen " + std::to_string(screenNumber));
  state->screen = roots.data;

  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) fail(std::string("eventfd: ") + std::strerror(errno));

  // The connection object exists before the batch so that its bounded waits serve it.
  auto connection = std::make_shared<XConnection>(Private{}, state);
  State& s = *state;
  s.eventThread = std::thread([state] {
    tasks::blockSigpipeInThisThread();
    state->runEvents();
  });

  // One batch: every extension's presence and every atom, then their versions.
  xcb_connection_t* c = s.c();
  // RENDER too: libxcb asks for an extension's data, without limit, the first time a request
  // of it is made or its data is read, so every extension the backend uses is learned here.
  xcb_extension_t* extensions[] = {&xcb_shm_id,   &xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id,
                                   &xcb_randr_id, &xcb_res_id,       &xcb_render_id, &xcb_input_id};
  for (auto* e : extensions) xcb_prefetch_extension_data(c, e);

  struct Named {
    xcb_atom_t* atom;
    const char* name;
  };
  Atoms& a = s.atoms;
  const Named names[] = {
      {&a.utf8String, "UTF8_STRING"},
      {&a.wmState, "WM_STATE"},
      {&a.wmProtocols, "WM_PROTOCOLS"},
      {&a.wmDeleteWindow, "WM_DELETE_WINDOW"},
      {&a.wmChangeState, "WM_CHANGE_STATE"},
      {&a.wmWindowRole, "WM_WINDOW_ROLE"},
      {&a.netSupported, "_NET_SUPPORTED"},
      {&a.netSupportingWmCheck, "_NET_SUPPORTING_WM_CHECK"},
      {&a.netClientList, "_NET_CLIENT_LIST"},
      {&a.netClientListStacking, "_NET_CLIENT_LIST_STACKING"},
      {&a.netActiveWindow, "_NET_ACTIVE_WINDOW"},
      {&a.netWmName, "_NET_WM_NAME"},
      {&a.netWmPid, "_NET_WM_PID"},
      {&a.netFrameExtents, "_NET_FRAME_EXTENTS"},
      {&a.netWmState, "_NET_WM_STATE"},
      {&a.netWmStateHidden, "_NET_WM_STATE_HIDDEN"},
      {&a.netWmWindowType, "_NET_WM_WINDOW_TYPE"},
      {&a.netWmWindowTypeDesktop, "_NET_WM_WINDOW_TYPE_DESKTOP"},
      {&a.netWmWindowTypeDock, "_NET_WM_WINDOW_TYPE_DOCK"},
      {&a.netWmWindowTypeMenu, "_NET_WM_WINDOW_TYPE_MENU"},
      {&a.netWmWindowTypeDropdownMenu, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"},
      {&a.netWmWindowTypePopupMenu, "_NET_WM_WINDOW_TYPE_POPUP_MENU"},
      {&a.netWmWindowTypeTooltip, "_NET_WM_WINDOW_TYPE_TOOLTIP"},
      {&a.netWmWindowTypeNotification, "_NET_WM_WINDOW_TYPE_NOTIFICATION"},
      {&a.netWmWindowTypeCombo, "_NET_WM_WINDOW_TYPE_COMBO"},
      {&a.netWmWindowTypeDnd, "_NET_WM_WINDOW_TYPE_DND"},
      {&a.netWmWindowTypeSplash, "_NET_WM_WINDOW_TYPE_SPLASH"},
      {&a.netWmWindowTypeNormal, "_NET_WM_WINDOW_TYPE_NORMAL"},
  };
  std::vector<xcb_intern_atom_cookie_t> atomCookies;
  for (auto& n : names)
    atomCookies.push_back(
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(n.name)), n.name));
  // The last reply of the batch arrives after the extensions' answers, so that
  // xcb_get_extension_data below never waits on its own.
  for (std::size_t i = 0; i < atomCookies.size(); ++i) {
    rt::ErrorRef error;
    auto reply = connection->reply<xcb_intern_atom_reply_t>(atomCookies[i], &error, "InternAtom");
    if (!reply) fail(error->localizedDescription());
    *names[i].atom = reply->atom;
  }
  auto sync = connection->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c), nullptr,
                                                             "GetInputFocus");
  if (!sync) fail("the server does not answer");

  auto present = [&](xcb_extension_t* e) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, e);
    return data && data->present ? data : nullptr;
  };
  const auto* shm = present(&xcb_shm_id);
  const auto* composite = present(&xcb_composite_id);
  const auto* damage = present(&xcb_damage_id);
  const auto* xfixes = present(&xcb_xfixes_id);
  const auto* randr = present(&xcb_randr_id);
  const auto* res = present(&xcb_res_id);
  present(&xcb_render_id);  // only learned, for the image reader
  const auto* xinput = present(&xcb_input_id);

  // Versions: DAMAGE and XFIXES must be told the client's version before any other request.
  std::optional<xcb_shm_query_version_cookie_t> shmCookie;
  std::optional<xcb_composite_query_version_cookie_t> compositeCookie;
  std::optional<xcb_damage_query_version_cookie_t> damageCookie;
  std::optional<xcb_xfixes_query_version_cookie_t> xfixesCookie;
  std::optional<xcb_randr_query_version_cookie_t> randrCookie;
  std::optional<xcb_res_query_version_cookie_t> resCookie;
  std::optional<xcb_input_xi_query_version_cookie_t> xinputCookie;
  if (shm) shmCookie = xcb_shm_query_version(c);
  if (composite) compositeCookie = xcb_composite_query_version(c, 0, 4);
  if (damage) damageCookie = xcb_damage_query_version(c, 1, 1);
  if (xfixes) xfixesCookie = xcb_xfixes_query_version(c, 5, 0);
  if (randr) randrCookie = xcb_randr_query_version(c, 1, 5);
  if (res) resCookie = xcb_res_query_version(c, 1, 2);
  // XInput 2.2: raw events reach every client that selects them on the root, grabs or not.
  if (xinput) xinputCookie = xcb_input_xi_query_version(c, 2, 2);

  if (shmCookie) {
    auto r = connection->reply<xcb_shm_query_version_reply_t>(*shmCookie, nullptr, "ShmQuery");
    s.shm = r != nullptr;
  }
  if (compositeCookie) {
    auto r = connection->reply<xcb_composite_query_version_reply_t>(*compositeCookie, nullptr,
                                                                    "CompositeQuery");
    s.composite = r && (r->major_version > 0 || r->minor_version >= 2);
  }
  if (damageCookie) {
    auto r =
        connection->reply<xcb_damage_query_version_reply_t>(*damageCookie, nullptr, "DamageQuery");
    s.damage = r != nullptr;
    s.damageFirstEvent = damage->first_event;
  }
  if (xfixesCookie) {
    auto r =
        connection->reply<xcb_xfixes_query_version_reply_t>(*xfixesCookie, nullptr, "XFixesQuery");
    s.xfixes = r && r->major_version >= 2;
    s.xfixesFirstEvent = xfixes->first_event;
  }
  if (randrCookie) {
    auto r =
        connection->reply<xcb_randr_query_version_reply_t>(*randrCookie, nullptr, "RandRQuery");
    s.randr = r && (r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 5));
    s.randrFirstEvent = randr->first_event;
  }
  if (xinputCookie) {
    auto r = connection->reply<xcb_input_xi_query_version_reply_t>(*xinputCookie, nullptr,
                                                                   "XIQueryVersion");
    s.xinput2 = r && (r->major_version > 2 || (r->major_version == 2 && r->minor_version >= 2));
    s.xinputOpcode = xinput->major_opcode;
  }
  if (resCookie) {
    auto r = connection->reply<xcb_res_query_version_reply_t>(*resCookie, nullptr, "ResQuery");
    s.res = r && (r->server_major > 1 || (r->server_major == 1 && r->server_minor >= 2));
  }
  if (connection->lost()) fail(connection->lostError()->localizedDescription());
  return connection;
}

xcb_connection_t* XConnection::xcb() const { return state_->c(); }
const xcb_screen_t& XConnection::screen() const { return *state_->screen; }
const Atoms& XConnection::atoms() const { return state_->atoms; }
const std::string& XConnection::displayName() const { return state_->displayName; }
bool XConnection::hasShm() const { return state_->shm; }
bool XConnection::hasComposite() const { return state_->composite; }
bool XConnection::hasDamage() const { return state_->damage; }
bool XConnection::hasXfixes() const { return state_->xfixes; }
bool XConnection::hasRandr() const { return state_->randr; }
bool XConnection::hasRes() const { return state_->res; }
std::uint8_t XConnection::damageFirstEvent() const { return state_->damageFirstEvent; }
std::uint8_t XConnection::xfixesFirstEvent() const { return state_->xfixesFirstEvent; }
std::uint8_t XConnection::randrFirstEvent() const { return state_->randrFirstEvent; }
bool XConnection::hasXInput2() const { return state_->xinput2; }
std::uint8_t XConnection::xinputOpcode() const { return state_->xinputOpcode; }

bool XConnection::lost() const {
  return state_->lost.load() || xcb_connection_has_error(state_->c()) != 0;
}

rt::ErrorRef XConnection::lostError() const {
  int code = xcb_connection_has_error(state_->c());
  std::string why = state_->stalled.load() ? "the server took none of our requests for " +
                                                 std::to_string(kStallTimeout.count()) + " ms"
                    : code ? connectionErrorText(code)
                           : "connection closed";
  return rt::makeError(std::string(kErrorDomain), kErrorConnectionLost,
                       "The connection to the X server of display " + state_->displayName +
                           " is lost (" + why + ")");
}

void XConnection::throwIfLost() const {
  if (lost()) rt::raise(lostError());
}

std::shared_ptr<void> XConnection::subscribe(EventHandler handler) {
  auto subscription = std::make_shared<Subscription>();
  subscription->handler = std::move(handler);
  {
    std::lock_guard lock(state_->subscribersMutex);
    state_->subscribers.push_back(subscription);
  }
  // The handle ends the subscription; taking the mutex waits for a call under way on the event
  // thread (the mutex is recursive, so a handler may end its own subscription).
  std::weak_ptr<State> weakState = state_;
  return std::shared_ptr<void>(subscription.get(), [weakState, subscription](void*) {
    auto state = weakState.lock();
    if (!state) return;
    std::lock_guard lock(state->subscribersMutex);
    subscription->active = false;
    std::erase(state->subscribers, subscription);
  });
}

Reply<void> XConnection::waitReply(unsigned int sequence, Deadline deadline, rt::ErrorRef* error,
                                   const char* what, bool expectsReply) {
  State& s = *state_;
  auto failWith = [&](rt::ErrorRef e) {
    if (error) *error = std::move(e);
    return Reply<void>();
  };
  // Sequence 0: libxcb did not send the request, because the connection had already failed.
  if (sequence == 0) return failWith(lostError());
  xcb_flush(s.c());
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(s.activityMutex);
      seen = s.generation;
    }
    void* raw = nullptr;
    xcb_generic_error_t* rawError = nullptr;
    if (xcb_poll_for_reply(s.c(), sequence, &raw, &rawError)) {
      Reply<xcb_generic_error_t> xError(rawError);
      if (xError) {
        std::free(raw);
        rt::Dictionary info{
            {std::string(rt::kLocalizedDescriptionKey),
             std::string(what) + " failed: X error " + xErrorName(xError->error_code) +
                 " (resource " + std::to_string(xError->resource_id) + ")"},
            {"XErrorCode", int(xError->error_code)}};
        return failWith(
            std::make_shared<rt::Error>(std::string(kErrorDomain), kErrorRequestFailed, info));
      }
      if (raw) return Reply<void>(raw);
      if (expectsReply) {
        if (lost()) return failWith(lostError());
        return failWith(rt::makeError(std::string(kErrorDomain), kErrorRequestFailed,
                                      std::string(what) + " failed: the X server sent no reply"));
      }
      // A void request that completed without an error.
      return Reply<void>(std::malloc(1));
    }
    if (lost()) return failWith(lostError());
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      xcb_discard_reply(s.c(), sequence);
      return failWith(rt::makeError(std::string(kErrorDomain), kErrorTimedOut,
                                    std::string(what) + ": the X server of display " +
                                        s.displayName + " did not answer in time"));
    }
    // The event thread reads the socket; it wakes us whenever it did. The tick covers a read
    // made by another thread, which does not bump the generation.
    auto tick =
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(2));
    std::unique_lock lock(s.activityMutex);
    s.activity.wait_for(lock, tick, [&] { return s.generation != seen; });
  }
}

bool XConnection::check(xcb_void_cookie_t cookie, rt::ErrorRef* error, const char* what,
                        Deadline deadline) {
  // A void request is known to be done once a later request's reply has arrived.
  auto sync =
      reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(state_->c()), error, what, deadline);
  if (!sync) {
    if (cookie.sequence) xcb_discard_reply(state_->c(), cookie.sequence);
    return false;
  }
  return waitReply(cookie.sequence, deadline, error, what, false) != nullptr;
}

std::int64_t xErrorCode(const rt::ErrorRef& error) {
  if (!error || error->domain() != kErrorDomain || error->code() != kErrorRequestFailed) return 0;
  auto it = error->userInfo().find("XErrorCode");
  if (it == error->userInfo().end()) return 0;
  auto code = it->second.get<std::int64_t>();
  return code ? *code : 0;
}

}  // namespace scm::x11
