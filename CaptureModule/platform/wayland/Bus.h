#pragma once
// The one D-Bus connection of a Wayland desktop (GDBus), like XConnection for X: its unique
// name, bounded calls, signal subscriptions, and a lost bus reported to every later call.
// Shared by the desktop's portal sessions; thread-safe.
//
// - GDBus work runs on the bus's own thread (a GLib main context of its own, named
//   "scm-dbus"). Replies, signals and the loss are handed to the worker pool: no handler of
//   the caller's ever runs on the bus thread, so nothing there can block it.
// - A subscription made with call() in the same post() is in place before the call leaves,
//   which is what the portal's Request/Response needs.
// - Only files of platform/wayland include this header (it names GLib types).

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::wayland {

using Variant = std::shared_ptr<GVariant>;
// Takes a reference of its own (sinking a floating one).
Variant holdVariant(GVariant* value);

// An owned file descriptor, closed with its owner unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release();

 private:
  int fd_;
};
using SharedFd = std::shared_ptr<OwnedFd>;
SharedFd holdFd(int fd);

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // Connects (bounded) to `address` (empty: the session bus of the environment). Throws
  // rt::Failure (kErrorNoPortal) saying why.
  static std::shared_ptr<Bus> open(const std::string& address, std::chrono::milliseconds bound);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const std::string& uniqueName() const { return uniqueName_; }
  std::chrono::milliseconds bound() const { return bound_; }
  bool lost() const { return lost_.load(); }
  rt::ErrorRef lostError() const;

  using Reply = std::function<void(Variant result, rt::ErrorRef error)>;
  using FdReply = std::function<void(Variant result, SharedFd fd, rt::ErrorRef error)>;
  using Signal = std::function<void(Variant parameters)>;

  struct Target {
    std::string destination, path, interface, method;
  };
  // A method call bounded by `bound` (the bus's own bound when zero); `reply` runs once on
  // the worker pool. `args` may be floating. Any thread.
  void call(const Target& target, GVariant* args, Reply reply,
            std::chrono::milliseconds bound = {});
  // The same, for a call whose reply carries one file descriptor (its first handle).
  void callWithFd(const Target& target, GVariant* args, FdReply reply,
                  std::chrono::milliseconds bound = {});

  // A subscription to one signal of `sender` on `path` (empty: any); `handler` runs on the
  // worker pool for each. The subscription ends when the returned handle is released (a handler
  // may still be on its way). Any thread; in place once post() work queued after it runs.
  std::shared_ptr<void> subscribe(std::string sender, std::string interface, std::string member,
                                  std::string path, Signal handler);
  // `handler` runs once on the worker pool when `name` has no owner any more (or has none
  // now), or the bus is lost. Released: no call.
  std::shared_ptr<void> watchVanished(std::string name, std::function<void()> handler);
  // `handler` runs once on the worker pool when the bus is lost. Released: no call.
  std::shared_ptr<void> onLost(std::function<void()> handler);

  // Runs `work` on the bus thread, in order with the bus's other work. Any thread.
  void post(std::function<void()> work);

  struct Private;
  Bus(Private, std::chrono::milliseconds bound);

 private:
  struct Core;
  void lose(std::string why);

  const std::chrono::milliseconds bound_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
  std::string uniqueName_;
  std::atomic<bool> lost_{false};
  mutable std::mutex mutex_;
  std::string lostWhy_;  // under mutex_
};

// Awaitable forms (through the platform's one bridge): resume on the caller's executor and
// throw rt::Failure with the bus's error.
tasks::Task<Variant> callAsync(std::shared_ptr<Bus> bus, Bus::Target target, GVariant* args,
                               std::chrono::milliseconds bound = {});

// A{sv} entry helpers for the portal's option dictionaries.
std::string stringOption(GVariant* dictionary, const char* key);
std::optional<std::uint32_t> uintOption(GVariant* dictionary, const char* key);

}  // namespace scm::wayland
