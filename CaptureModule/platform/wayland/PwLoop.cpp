/*
 * Starts, locks and joins a PipeWire thread loop, with the library initialised before the first
 * loop is made.
 */
#include "CaptureModule/platform/wayland/PwLoop.h"

#include <mutex>
#include <stdexcept>

namespace scm::wayland {

namespace {

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

PwLoop::PwLoop() {
  initialiseOnce();
  loop_.reset(pw_thread_loop_new("scm-pipewire", nullptr));
  if (!loop_) throw std::runtime_error("PipeWire could not make a thread loop");
  // When this throws, the destructor does not run; loop_ alone destroys the loop that never
  // started.
  if (pw_thread_loop_start(loop_.get()) < 0)
    throw std::runtime_error("PipeWire could not start its loop thread");
  running_ = true;
}

PwLoop::~PwLoop() { stop(); }

void PwLoop::stop() {
  // After an explicit stop() the destructor's own call returns here, so the thread is joined once.
  if (!running_) return;
  running_ = false;
  pw_thread_loop_stop(loop_.get());
}

pw_loop* PwLoop::loop() const { return pw_thread_loop_get_loop(loop_.get()); }

bool PwLoop::inLoopThread() const { return pw_thread_loop_in_thread(loop_.get()); }

PwLoop::Lock::Lock(const PwLoop& loop) : loop_(loop.loop_.get()) { pw_thread_loop_lock(loop_); }

PwLoop::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

}  // namespace scm::wayland
