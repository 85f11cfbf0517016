#pragma once
// One PipeWire thread loop: its own thread (named "scm-pipewire"), on which every callback of
// the PipeWire objects made on it runs. Code outside that thread touches those objects only
// while it holds a PwLoop::Lock. Owned by the one stream that uses it (one loop per stream, so
// a slow or lost remote holds up nothing else).
//
// - PipeWire headers appear here, so only platform/wayland/Pw*.cpp and the PipeWire tests
//   include it.
// - The library is initialised once per process and never deinitialised: a loop may end while
//   another starts on another thread.

#include <pipewire/pipewire.h>

#include <memory>

namespace scm::wayland {

class PwLoop {
 public:
  PwLoop();   // starts the thread; throws std::runtime_error when PipeWire cannot
  ~PwLoop();  // stops and joins the thread; must not run on it
  PwLoop(const PwLoop&) = delete;
  PwLoop& operator=(const PwLoop&) = delete;

  pw_loop* loop() const;
  bool inLoopThread() const;

  // Scoped hold of the loop's lock. Callbacks on the loop thread already hold it and never take
  // one.
  class Lock {
   public:
    explicit Lock(const PwLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  // Ends the loop's thread now (joined); the loop's objects must already be destroyed.
  void stop();

 private:
  struct Destroy {
    void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
  };
  std::unique_ptr<pw_thread_loop, Destroy> loop_;
  bool running_ = false;
};

// PipeWire objects with a single owner; destroyed under the loop's lock (or with its thread
// stopped).
struct ContextDestroy {
  void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreDisconnect {
  void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct StreamDestroy {
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
struct PropertiesFree {
  void operator()(pw_properties* properties) const { pw_properties_free(properties); }
};
using ContextPtr = std::unique_ptr<pw_context, ContextDestroy>;
using CorePtr = std::unique_ptr<pw_core, CoreDisconnect>;
using StreamPtr = std::unique_ptr<pw_stream, StreamDestroy>;
using PropertiesPtr = std::unique_ptr<pw_properties, PropertiesFree>;

}  // namespace scm::wayland
