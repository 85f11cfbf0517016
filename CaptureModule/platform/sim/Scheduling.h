#pragma once
// How the simulated services complete their calls: on the simulator's threads (the shared
// worker pool), after the call's nominal latency on the platform clock, once every closed gate
// has let the call through. Never inline on the caller's thread.

#include <chrono>
#include <functional>

#include "CaptureModule/platform/media/Time.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/sim/Faults.h"

namespace scm::sim {

// However small the time scale, a stream or a capture session produces at most one sample of
// a kind per two milliseconds of real time, so that tests at a tiny scale are not flooded.
inline constexpr std::chrono::nanoseconds kRealIntervalFloor = std::chrono::milliseconds(2);

// Runs `work` on the worker pool once `nominal` (scaled by the platform clock) has passed.
void runAfter(std::chrono::nanoseconds nominal, std::function<void()> work);

// Completes an asynchronous call with the admission's error (null: success): a call held at a
// closed gate (without blocking anyone) goes on when the gate opens, in call order; any other
// call completes after its latency.
void completeAsync(Admission admission, std::function<void(rt::ErrorRef)> body);

// Completes a synchronous call on the calling thread: blocks at the admission's gates, waits
// out an explicitly set latency, and returns the admission's error.
rt::ErrorRef passSync(Admission admission);

// A presentation time from the host's monotonic clock, in nanoseconds.
media::Time hostTime(std::chrono::steady_clock::time_point at);

}  // namespace scm::sim
