/*
 * Runs a libpulse main loop on its own thread, and one-shot timers on that loop. A Loop owns the
 * thread from constructor to destructor, and Lock lets other threads reach objects whose callbacks
 * run there. Ending a loop waits for its thread, so stopFromAnyThread picks a thread that can
 * wait.
 */
#include "CaptureModule/platform/pulse/Loop.h"

#include <asio/post.hpp>
#include <stdexcept>

#include "CaptureModule/platform/tasks/Task.h"

namespace scm::pulse {

void Loop::Free::operator()(pa_threaded_mainloop* loop) const {
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

Loop::Loop() : loop_(pa_threaded_mainloop_new()) {
  if (!loop_) throw std::runtime_error("libpulse could not make a main loop");
  pa_threaded_mainloop_set_name(loop_.get(), "scm-pulse");
  // When this throws, loop_ is already built, so Free still releases the main loop.
  if (pa_threaded_mainloop_start(loop_.get()) < 0)
    throw std::runtime_error("libpulse could not start its main loop thread");
}

Loop::~Loop() = default;

pa_mainloop_api* Loop::api() const { return pa_threaded_mainloop_get_api(loop_.get()); }

bool Loop::inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_.get()) != 0; }

Loop::Lock::Lock(const Loop& loop) : loop_(loop.loop_.get()) { pa_threaded_mainloop_lock(loop_); }

Loop::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

void Loop::stopFromAnyThread(std::unique_ptr<Loop> loop) {
  if (!loop) return;
  if (!loop->inLoopThread()) return;  // destroyed here, joining the thread
  asio::post(tasks::pool(),
             [held = std::shared_ptr<Loop>(std::move(loop))]() mutable { held.reset(); });
}

void Timer::arm(pa_mainloop_api* api, pa_usec_t delay, std::function<void()> fire) {
  cancel();
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, delay);
  api_ = api;
  fire_ = std::move(fire);
  event_ = api->time_new(api, &when, &Timer::onTime, this);
}

void Timer::cancel() {
  if (event_) api_->time_free(event_);
  event_ = nullptr;
  fire_ = nullptr;
}

void Timer::onTime(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto& timer = *static_cast<Timer*>(self);
  // cancel() clears fire_, so the callback is moved out first; running it last lets it arm this
  // timer again or destroy it.
  auto fire = std::move(timer.fire_);
  timer.cancel();
  if (fire) fire();
}

}  // namespace scm::pulse
