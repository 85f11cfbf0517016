#pragma once
// The platform clock. Every sleep, delayed work item and simulated platform latency goes
// through it, scaled by one process-wide time scale (1.0 in production; tests may run at a
// small scale so that a one-second wait costs milliseconds).

#include <chrono>

#include "CaptureModule/platform/tasks/Task.h"

namespace scm::tasks {

class Clock {
 public:
  static double timeScale();
  static void setTimeScale(double scale);
  // The real duration that stands for `nominal` at the current time scale.
  static std::chrono::nanoseconds scaled(std::chrono::nanoseconds nominal);
};

// Suspends the current task for `nominal` (scaled) on its own executor. Fails with the
// cancellation (asio::system_error, operation_aborted) when the task is cancelled first.
Task<void> sleepFor(std::chrono::nanoseconds nominal);

// Restores the previous time scale when it goes out of scope (tests).
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(double scale) : previous_(Clock::timeScale()) {
    Clock::setTimeScale(scale);
  }
  ~ScopedTimeScale() { Clock::setTimeScale(previous_); }
  ScopedTimeScale(const ScopedTimeScale&) = delete;
  ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

 private:
  double previous_;
};

}  // namespace scm::tasks
