#pragma once
// One libpulse threaded main loop: its own thread (named "scm-pulse"), on which every libpulse
// callback of the objects made on it runs. Code outside that thread touches those objects only
// while it holds a Loop::Lock. Owned by the one recorder (connection) that uses it.
//
// libpulse headers appear here, so only platform/pulse/*.cpp and the pulse tests include it.

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>

namespace scm::pulse {

class Loop {
 public:
  Loop();   // starts the thread; throws std::runtime_error when libpulse cannot
  ~Loop();  // stops and joins the thread; must not run on it (see stopFromAnyThread)
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  pa_mainloop_api* api() const;
  bool inLoopThread() const;

  // Scoped hold of the loop's lock. Recursive on the loop thread is not needed: callbacks
  // already run with the lock held, and never take one.
  class Lock {
   public:
    explicit Lock(const Loop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Ends a loop from any thread, its own included: from the loop thread the stop and free are
  // handed to a worker of the shared pool, since a loop cannot join itself.
  static void stopFromAnyThread(std::unique_ptr<Loop> loop);

 private:
  struct Free {
    void operator()(pa_threaded_mainloop* loop) const;
  };
  std::unique_ptr<pa_threaded_mainloop, Free> loop_;
};

// A timer on a loop; cancelled when destroyed. Used only on the loop thread or under its lock.
class Timer {
 public:
  Timer() = default;
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Calls `fire` on the loop thread once `delay` has passed (replacing an armed timer).
  void arm(pa_mainloop_api* api, pa_usec_t delay, std::function<void()> fire);
  void cancel();
  bool armed() const { return event_ != nullptr; }

 private:
  static void onTime(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  pa_mainloop_api* api_ = nullptr;
  pa_time_event* event_ = nullptr;  // owned through api_->time_free
  std::function<void()> fire_;
};

// libpulse objects held by reference count.
struct ContextUnref {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct StreamUnref {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};
struct PropertiesFree {
  void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};
using ContextPtr = std::unique_ptr<pa_context, ContextUnref>;
using StreamPtr = std::unique_ptr<pa_stream, StreamUnref>;

// Drops the reference of a request whose answer arrives through its callback.
inline void forget(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

}  // namespace scm::pulse
