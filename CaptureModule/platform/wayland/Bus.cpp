/*
 * Runs a D-Bus connection on a thread of its own and lets other threads make calls, subscribe to
 * signals and watch names through it. Requests are posted to a GLib main context that this thread
 * loops over; replies and signals arrive there and are handed to the shared worker pool, so their
 * callbacks do not hold up the bus thread. Bus::open() has to succeed first, because it stores the
 * connection that later work uses. The Bus and its thread share one Core, while the handles given
 * to callers refer to it weakly and undo their registration when dropped. When the connection
 * closes, Bus::lose() records why, and new calls then fail without being sent.
 */
#include "CaptureModule/platform/wayland/Bus.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "CaptureModule/platform/tasks/Bridge.h"
#include "CaptureModule/platform/wayland/WaylandDesktop.h"

namespace scm::wayland {

namespace {

// Callbacks go through here so that a slow or blocking one occupies a pool worker and not the bus
// thread, which every reply and signal must pass.
void later(std::function<void()> work) { asio::post(tasks::pool(), std::move(work)); }

// GLib's C callbacks carry one pointer; a box made here is adopted back exactly once, by the
// callback or the destroy notify, so it never outlives its use.
template <typename T>
gpointer toC(std::unique_ptr<T> box) {
  return box.release();
}
template <typename T>
std::unique_ptr<T> fromC(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

// GLib reads a timeout of -1 as its own default, so zero and negative bounds are raised to 1 ms.
int milliseconds(std::chrono::milliseconds bound) {
  return static_cast<int>(std::max<std::int64_t>(1, bound.count()));
}

// Only reads and edits `error`; the caller still frees it. A null error is reported as "no reply".
rt::ErrorRef callError(const Bus::Target& target, GError* error, std::chrono::milliseconds bound) {
  std::string what = target.interface + "." + target.method;
  std::string message = error ? error->message : "no reply";
  if (error && g_dbus_error_is_remote_error(error)) {
    // The remote name is fetched before stripping, because stripping removes the prefix that can
    // carry it. Stripping also rewrites the message, so the text is read again afterwards.
    g_autofree gchar* remote = g_dbus_error_get_remote_error(error);
    std::string name = remote ? remote : "";
    g_dbus_error_strip_remote_error(error);
    message = error->message;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner")
      return makeError(kErrorNoPortal, what + " is not available: " + message);
    if (name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.Timeout")
      return makeError(kErrorTimedOut,
                       what + " got no answer within " + std::to_string(bound.count()) + " ms");
  }
  // A timeout that GLib measured itself arrives as this local error, while the names above come
  // from the other side; both end as kErrorTimedOut.
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return makeError(kErrorTimedOut,
                     what + " got no answer within " + std::to_string(bound.count()) + " ms");
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    return makeError(kErrorConnectionLost, what + " failed: the session bus connection is closed");
  return makeError(kErrorRequestFailed, what + " failed: " + message);
}

// The session bus of the environment, without D-Bus's autolaunch (which would start a bus of
// its own for a process that has none).
std::string sessionBusAddress() {
  // A variable that is set but empty counts as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    std::error_code ignored;
    // The error_code overload turns a failed lookup into "not there" instead of an exception. With
    // XDG_RUNTIME_DIR=/run/user/1000 the result is unix:path=/run/user/1000/bus.
    if (std::filesystem::exists(socket, ignored)) return "unix:path=" + socket;
  }
  return {};
}

}  // namespace

// A floating variant is taken over; one that is already owned gets an extra reference, so a caller
// that owns a reference must still drop its own.
Variant holdVariant(GVariant* value) {
  if (!value) return nullptr;
  return Variant(g_variant_ref_sink(value), g_variant_unref);
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) close(fd_);
}

// Leaves -1 behind, so the destructor no longer closes the descriptor that the caller now owns.
int OwnedFd::release() { return std::exchange(fd_, -1); }

SharedFd holdFd(int fd) { return std::make_shared<OwnedFd>(fd); }

// Defined only in this source file, so code elsewhere cannot create one to pass to the constructor
// and has to go through open().
struct Bus::Private {};

// What the bus thread needs, kept apart from Bus so that the thread can finish after the Bus is
// gone. Queued work points back to it with a raw pointer: a shared one would let the Core keep
// itself alive through its own queue.
struct Bus::Core {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;  // set on the bus thread before any other work
  std::mutex mutex;
  bool stopped = false;  // under mutex: work posted later is dropped
  std::uint64_t nextLostHandler = 0;
  std::map<std::uint64_t, std::function<void()>> lostHandlers;  // under mutex

  bool draining = false;  // set once the thread has ended: queued work is dropped unrun

  ~Core() {
    draining = true;
    // What is left to dispatch is dropped (its closures released); then the connection goes,
    // whose end releases the subscriptions' handlers.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (connection) g_object_unref(connection);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void post(std::function<void()> work) {
    {
      // Work that passes this check just before the Bus stops stays queued in the context. The
      // loop may still run it; otherwise ~Core drops it.
      std::lock_guard lock(mutex);
      if (stopped) return;
    }
    struct Work {
      Core* core;
      std::function<void()> run;
    };
    GSource* idle = g_idle_source_new();
    // Idle sources start at a lower priority than D-Bus traffic, so a busy connection could starve
    // them. Equal priority for all posts also keeps them in order, which the handles rely on when
    // they undo an earlier registration.
    g_source_set_priority(idle, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Work*>(data);
          if (!w->core->draining) w->run();
          return G_SOURCE_REMOVE;
        },
        toC(std::make_unique<Work>(Work{this, std::move(work)})),
        [](gpointer data) { fromC<Work>(data); });
    g_source_attach(idle, context);
    // The context now holds its own reference. Once the source has run or been destroyed, the
    // destroy notify frees the Work.
    g_source_unref(idle);
  }
};

Bus::Bus(Private, std::chrono::milliseconds bound)
    : bound_(bound), core_(std::make_shared<Core>()) {
  // The thread captures the Core and not the Bus; capturing the Bus would keep it alive for as
  // long as the loop runs, and its destructor is what stops the loop.
  thread_ = std::thread([core = core_] {
    pthread_setname_np(pthread_self(), "scm-dbus");
    // GDBus delivers replies and signals to the context that is the thread default when the
    // operation starts, so this must precede the loop.
    g_main_context_push_thread_default(core->context);
    g_main_loop_run(core->loop);
    g_main_context_pop_thread_default(core->context);
  });
}

Bus::~Bus() {
  {
    // Refusing new work comes before quitting the loop, and clearing the handlers means that a
    // loss during the shutdown calls nobody.
    std::lock_guard lock(core_->mutex);
    core_->stopped = true;
    core_->lostHandlers.clear();
  }
  g_main_loop_quit(core_->loop);
  // The last reference may go on the bus thread itself, in a handler that held the bus (the
  // connection's "closed" signal): the thread then ends once that handler returns, with the
  // core its loop holds. Joining it there would throw (a thread cannot wait for itself).
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
  // The core goes with the last of this object's and the handles' references.
}

// Blocks the calling thread for up to `bound`. When it raises, the local `bus` is released and its
// destructor ends the thread.
std::shared_ptr<Bus> Bus::open(const std::string& requested, std::chrono::milliseconds bound) {
  const std::string address = requested.empty() ? sessionBusAddress() : requested;
  if (address.empty())
    rt::raise(makeError(kErrorNoPortal,
                        "There is no session bus: DBUS_SESSION_BUS_ADDRESS is not set and "
                        "$XDG_RUNTIME_DIR/bus does not exist"));
  auto bus = std::make_shared<Bus>(Private{}, bound);
  // Connected on the bus thread, which keeps the connection from then on: only the answer (the
  // unique name, or why not) comes back here.
  struct Connecting {
    std::promise<std::pair<std::string, std::string>> done;  // unique name, or "" and why
    GCancellable* cancellable = g_cancellable_new();
    Core* core = nullptr;
    std::weak_ptr<Bus> bus;
    ~Connecting() { g_object_unref(cancellable); }
  };
  // Shared between this function and the callback's box: after a timeout this function leaves, and
  // a late callback still finds a valid promise to fill.
  auto connecting = std::make_shared<Connecting>();
  connecting->core = bus->core_.get();
  connecting->bus = bus;
  auto result = connecting->done.get_future();
  bus->core_->post([address, connecting] {
    using Box = std::shared_ptr<Connecting>;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, connecting->cancellable,
        [](GObject*, GAsyncResult* res, gpointer data) {
          auto box = fromC<Box>(data);
          GError* error = nullptr;
          GDBusConnection* connection = g_dbus_connection_new_for_address_finish(res, &error);
          std::string why = error ? error->message : "";
          if (error) g_error_free(error);
          if (!connection) {
            (*box)->done.set_value({"", why});
            return;
          }
          (*box)->core->connection = connection;
          // With this on, GLib would end the whole process when the bus goes away; here the loss
          // should only reach lose().
          g_dbus_connection_set_exit_on_close(connection, FALSE);
          using WeakBus = std::weak_ptr<Bus>;
          // The closure holds the bus weakly, since a strong reference would close a cycle from
          // Bus through Core and connection back to Bus.
          g_signal_connect_data(
              connection, "closed",
              G_CALLBACK(+[](GDBusConnection*, gboolean, GError* error, gpointer data) {
                if (auto self = static_cast<WeakBus*>(data)->lock())
                  self->lose(error ? error->message : "the connection was closed");
              }),
              toC(std::make_unique<WeakBus>((*box)->bus)),
              [](gpointer data, GClosure*) { fromC<WeakBus>(data); }, GConnectFlags{});
          (*box)->done.set_value({g_dbus_connection_get_unique_name(connection), ""});
        },
        toC(std::make_unique<Box>(connecting)));
  });
  if (result.wait_for(bound) != std::future_status::ready) {
    g_cancellable_cancel(connecting->cancellable);
    rt::raise(makeError(kErrorNoPortal, "The session bus at " + address +
                                            " did not answer within " +
                                            std::to_string(bound.count()) + " ms"));
  }
  auto [name, why] = result.get();
  if (name.empty())
    rt::raise(
        makeError(kErrorNoPortal, "Cannot connect to the session bus at " + address + ": " + why));
  // Set before the bus is returned, so callers see it without a lock.
  bus->uniqueName_ = name;
  return bus;
}

rt::ErrorRef Bus::lostError() const {
  // lose() flips lost_ and stores the reason under this same mutex, so a thread that has just seen
  // lost() waits here until the reason is in place.
  std::lock_guard lock(mutex_);
  return makeError(kErrorConnectionLost, "The session bus connection was lost (" + lostWhy_ + ")");
}

// Only the first call has an effect, and its reason is the one kept. The two mutexes are taken one
// after the other, not nested, and the handlers are moved out and queued with neither held, so a
// handler may use the bus or drop its handle without a deadlock.
void Bus::lose(std::string why) {
  std::map<std::uint64_t, std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (lost_.exchange(true)) return;
    lostWhy_ = std::move(why);
  }
  {
    std::lock_guard lock(core_->mutex);
    handlers.swap(core_->lostHandlers);
  }
  for (auto& [id, handler] : handlers) later(std::move(handler));
}

void Bus::post(std::function<void()> work) { core_->post(std::move(work)); }

void Bus::call(const Target& target, GVariant* args, Reply reply, std::chrono::milliseconds bound) {
  // A descriptor that comes with the reply is not passed on; it closes when its last SharedFd
  // goes.
  callWithFd(
      target, args,
      [reply = std::move(reply)](Variant result, SharedFd, rt::ErrorRef error) {
        reply(std::move(result), std::move(error));
      },
      bound);
}

void Bus::callWithFd(const Target& target, GVariant* args, FdReply reply,
                     std::chrono::milliseconds bound) {
  // A zero bound selects the default given to open().
  if (bound.count() == 0) bound = bound_;
  // Taking the arguments over at once means a floating variant is released on every path,
  // including the early return for a lost bus.
  Variant held = holdVariant(args);
  struct Pending {
    Target target;
    std::chrono::milliseconds bound;
    FdReply reply;
  };
  auto pending = std::make_unique<Pending>(Pending{target, bound, std::move(reply)});
  // Even this failure is delivered through the pool, so `reply` does not run inside the call
  // itself and the caller may hold a lock that `reply` also takes.
  if (lost()) {
    later([reply = std::move(pending->reply), error = lostError()] {
      reply(nullptr, nullptr, error);
    });
    return;
  }
  // std::function needs a copyable closure, so the unique_ptr becomes a shared_ptr here.
  post([core = core_.get(), held, box = std::shared_ptr<Pending>(std::move(pending))]() mutable {
    // The core outlives every piece of work of its thread.
    using Box = std::shared_ptr<Pending>;
    const Target& t = box->target;
    // NO_AUTO_START keeps the bus from launching a service that is not running; the resulting
    // error goes through callError().
    g_dbus_connection_call_with_unix_fd_list(
        core->connection, t.destination.c_str(), t.path.c_str(), t.interface.c_str(),
        t.method.c_str(), held.get(), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        milliseconds(box->bound), nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto box = fromC<Box>(data);
          GError* error = nullptr;
          GUnixFDList* fds = nullptr;
          GVariant* result = g_dbus_connection_call_with_unix_fd_list_finish(
              G_DBUS_CONNECTION(source), &fds, res, &error);
          Variant value = holdVariant(result);
          if (result) g_variant_unref(result);  // the finish's own reference
          rt::ErrorRef failure = value ? nullptr : callError((*box)->target, error, (*box)->bound);
          if (error) g_error_free(error);
          SharedFd fd;
          // Only the first descriptor is used. g_unix_fd_list_get() returns a duplicate, which
          // SharedFd owns, while the list closes its own copy when it is released.
          if (fds && g_unix_fd_list_get_length(fds) > 0)
            fd = holdFd(g_unix_fd_list_get(fds, 0, nullptr));
          if (fds) g_object_unref(fds);
          later([box = std::move(*box), value, fd, failure]() mutable {
            box->reply(std::move(value), std::move(fd), std::move(failure));
          });
        },
        toC(std::make_unique<Box>(box)));  // a copy: `t` still reads it
  });
}

namespace {

// Holds the handler by shared_ptr so that a delivery waiting in the pool keeps it alive after
// unsubscribing has freed this box.
struct SignalBox {
  std::shared_ptr<Bus::Signal> handler;
};

}  // namespace

// An empty `sender` or `path` matches any. Each signal is a separate pool job, so `handler` may
// run on several threads at once, and a delivery already queued still runs after the handle is
// dropped.
std::shared_ptr<void> Bus::subscribe(std::string sender, std::string interface, std::string member,
                                     std::string path, Signal handler) {
  struct Subscription {
    guint id = 0;  // on the bus thread only
  };
  auto subscription = std::make_shared<Subscription>();
  auto shared = std::make_shared<Signal>(std::move(handler));
  post([core = core_.get(), subscription, shared, sender, interface, member, path] {
    subscription->id = g_dbus_connection_signal_subscribe(
        core->connection, sender.empty() ? nullptr : sender.c_str(), interface.c_str(),
        member.c_str(), path.empty() ? nullptr : path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto handler = static_cast<SignalBox*>(data)->handler;
          later([handler, value = holdVariant(parameters)] { (*handler)(value); });
        },
        toC(std::make_unique<SignalBox>(SignalBox{shared})),
        [](gpointer data) { fromC<SignalBox>(data); });
  });
  std::weak_ptr<Core> core = core_;
  // The pointer itself is null and only its deleter matters: test the handle by keeping it, not by
  // comparing it with nullptr. The weak reference lets the handle outlive the Bus, in which case
  // there is nothing left to undo.
  return std::shared_ptr<void>(nullptr, [core, subscription](void*) {
    auto live = core.lock();
    if (!live) return;
    live->post([raw = live.get(), subscription] {
      // The id is read on the bus thread, after the earlier post that set it, so dropping the
      // handle right after subscribing still unsubscribes.
      if (subscription->id) g_dbus_connection_signal_unsubscribe(raw->connection, subscription->id);
      subscription->id = 0;
    });
  });
}

// Calls `handler` at most once. GLib also reports a name as vanished when it has no owner at the
// time the watch starts, so the handler can run without the name ever having appeared.
std::shared_ptr<void> Bus::watchVanished(std::string name, std::function<void()> handler) {
  struct Watch {
    guint id = 0;  // on the bus thread only
    std::atomic<bool> fired{false};
    std::function<void()> handler;
  };
  auto watch = std::make_shared<Watch>();
  watch->handler = std::move(handler);
  using Box = std::weak_ptr<Watch>;
  post([core = core_.get(), watch, name] {
    watch->id = g_bus_watch_name_on_connection_with_closures(
        core->connection, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        g_cclosure_new(G_CALLBACK(+[](GDBusConnection*, const gchar*, gpointer data) {
                         auto w = static_cast<Box*>(data)->lock();
                         // `fired` marks both a delivered event and a dropped handle, and the
                         // exchange lets only one report through. A handler already queued in the
                         // pool is not held back by it.
                         if (!w || w->fired.exchange(true)) return;
                         later([w] { w->handler(); });
                       }),
                       toC(std::make_unique<Box>(watch)),
                       [](gpointer data, GClosure*) { fromC<Box>(data); }));
  });
  std::weak_ptr<Core> core = core_;
  return std::shared_ptr<void>(nullptr, [core, watch](void*) {
    watch->fired = true;
    auto live = core.lock();
    if (!live) return;
    live->post([watch] {
      if (watch->id) g_bus_unwatch_name(watch->id);
      watch->id = 0;
    });
  });
}

std::shared_ptr<void> Bus::onLost(std::function<void()> handler) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(core_->mutex);
    id = ++core_->nextLostHandler;
    core_->lostHandlers.emplace(id, std::move(handler));
  }
  // The handler is registered before this check to close a race with lose(), which sets lost_
  // before it takes the handlers. If lose() took this one, it is no longer in the map and is not
  // run again; if lose() came too early to see it, it is run from here.
  if (lost()) {
    std::function<void()> now;
    {
      std::lock_guard lock(core_->mutex);
      auto it = core_->lostHandlers.find(id);
      if (it != core_->lostHandlers.end()) {
        now = std::move(it->second);
        core_->lostHandlers.erase(it);
      }
    }
    if (now) later(std::move(now));
  }
  std::weak_ptr<Core> core = core_;
  return std::shared_ptr<void>(nullptr, [core, id](void*) {
    if (auto live = core.lock()) {
      std::lock_guard lock(live->mutex);
      // Erasing an id that lose() has already taken does nothing, and that handler still runs.
      live->lostHandlers.erase(id);
    }
  });
}

// The body starts only when the task is awaited, so `args` must still be valid then. The `bus`
// parameter lives in the coroutine's frame and keeps the connection up until the reply arrives.
tasks::Task<Variant> callAsync(std::shared_ptr<Bus> bus, Bus::Target target, GVariant* args,
                               std::chrono::milliseconds bound) {
  Variant held = holdVariant(args);
  // Capturing by reference works because the frame outlives the suspension. The lambda is named
  // first, since Task.h warns against creating one inside a co_await expression.
  auto start = [&](std::function<void(Variant, rt::ErrorRef)> callback) {
    bus->call(target, held.get(), std::move(callback), bound);
  };
  auto [result, error] = co_await tasks::awaitCallback<Variant, rt::ErrorRef>(start);
  if (error) rt::raise(error);
  co_return result;
}

// "&s" only borrows the text from the dictionary, so it is copied into the returned string. A
// missing key, a value of another type and an empty string all look the same to the caller.
std::string stringOption(GVariant* dictionary, const char* key) {
  if (!dictionary) return {};
  const gchar* value = nullptr;
  if (g_variant_lookup(dictionary, key, "&s", &value) && value) return value;
  return {};
}

// Unlike stringOption(), this tells a missing key from a stored 0. A value of another type, such
// as a signed "i", also gives nullopt.
std::optional<std::uint32_t> uintOption(GVariant* dictionary, const char* key) {
  guint32 value = 0;
  if (dictionary && g_variant_lookup(dictionary, key, "u", &value)) return value;
  return std::nullopt;
}

}  // namespace scm::wayland
