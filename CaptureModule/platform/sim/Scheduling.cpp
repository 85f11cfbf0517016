#include "CaptureModule/platform/sim/Scheduling.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <thread>

#include "CaptureModule/platform/tasks/Clock.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::sim {

void runAfter(std::chrono::nanoseconds nominal, std::function<void()> work) {
  auto delay = tasks::Clock::scaled(nominal);
  if (delay <= std::chrono::nanoseconds::zero()) {
    asio::post(tasks::pool(), std::move(work));
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(tasks::pool(), delay);
  timer->async_wait([timer, work = std::move(work)](const std::error_code&) { work(); });
}

namespace {

// A call that was held goes on as soon as its gate opens (on the worker thread that releases
// held calls in order); one that was never held waits out its latency.
void passGates(std::shared_ptr<Admission> admission, std::size_t index, bool held,
               std::function<void(rt::ErrorRef)> body) {
  while (index < admission->gates.size()) {
    // The held call must not keep its own gate alive (a cycle through the gate's list).
    auto gate = std::move(admission->gates[index++]);
    auto resume = [admission, index, body] { passGates(admission, index, true, body); };
    if (gate->park(resume)) return;
  }
  if (held) {
    body(admission->error);
    return;
  }
  runAfter(admission->latency, [admission, body] { body(admission->error); });
}

}  // namespace

void completeAsync(Admission admission, std::function<void(rt::ErrorRef)> body) {
  passGates(std::make_shared<Admission>(std::move(admission)), 0, false, std::move(body));
}

rt::ErrorRef passSync(Admission admission) {
  for (auto& gate : admission.gates) gate->pass();
  // The simulator's own latency (a user who takes time to answer), not a test waiting.
  if (admission.latency > std::chrono::nanoseconds::zero())
    std::this_thread::sleep_for(tasks::Clock::scaled(admission.latency));
  return admission.error;
}

media::Time hostTime(std::chrono::steady_clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  return media::makeTime(ns.count(), 1000000000);
}

}  // namespace scm::sim
