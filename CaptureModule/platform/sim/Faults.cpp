/*
 * Decides how simulated calls turn out and holds them back on request. Admitting a call counts it,
 * picks its error and collects its gates and latency under one lock; the caller then takes the
 * call through those gates by parking a continuation or blocking its thread. Opening a gate wakes
 * blocked threads and posts parked continuations to the task pool, outside the gate's lock so that
 * they can use the gate again.
 */
#include "CaptureModule/platform/sim/Faults.h"

#include <algorithm>
#include <asio/post.hpp>

#include "CaptureModule/platform/tasks/Task.h"

namespace scm::sim {

bool SimGate::waitUntilHeld(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts arrivals so far, not calls still held: after two arrivals and one release, waiting for
  // two still succeeds at once.
  return changed_.wait_for(lock, timeout, [&] { return reached_ >= count; });
}

std::size_t SimGate::heldCount() const {
  std::lock_guard lock(mutex_);
  return parked_.size() + blocked_;
}

void SimGate::open() {
  std::vector<std::function<void()>> released;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Taking the whole list in the same locked step that sets open_ means a call is either in this
    // batch or refused by park, never left behind.
    released.swap(parked_);
  }
  changed_.notify_all();
  if (released.empty()) return;
  // Held calls go on in arrival order, one after another, on a worker thread (never on the
  // thread that opens the gate).
  asio::post(tasks::pool(), [released = std::move(released)] {
    for (auto& resume : released) resume();
  });
}

// The index counts the calls still parked, so later ones move down by one after each release.
// Threads blocked in pass are not reached this way.
bool SimGate::releaseOne(std::size_t index) {
  std::function<void()> released;
  {
    std::lock_guard lock(mutex_);
    if (index >= parked_.size()) return false;
    released = std::move(parked_[index]);
    parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  changed_.notify_all();
  asio::post(tasks::pool(), std::move(released));
  return true;
}

// On false the continuation has not been run, so the caller must go on by itself.
bool SimGate::park(std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (open_) return false;
    ++reached_;
    parked_.push_back(std::move(resume));
  }
  changed_.notify_all();
  return true;
}

void SimGate::pass() {
  std::unique_lock lock(mutex_);
  if (open_) return;
  ++reached_;
  ++blocked_;
  // Wakes waitUntilHeld, which counts this arrival too; the wait below then gives up the lock.
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_; });
  --blocked_;
}

namespace {
// Asynchronous calls complete after a small delay by default, so that no completion ever runs
// inline on its caller's thread and interleavings look like a real service's.
constexpr std::chrono::nanoseconds kDefaultAsyncLatency = std::chrono::milliseconds(1);

bool isAsynchronous(Call call) {
  switch (call) {
    case Call::shareableContent:
    case Call::streamStart:
    case Call::streamStop:
    case Call::microphoneRequest:
      return true;
    default:
      return false;
  }
}
}  // namespace

Faults::Faults() {
  for (std::size_t i = 0; i < kCallKinds; ++i)
    if (isAsynchronous(static_cast<Call>(i))) calls_[i].latency = kDefaultAsyncLatency;
}

void Faults::failNext(Call call, rt::ErrorRef error) {
  std::lock_guard lock(mutex_);
  at(call).next.push_back(std::move(error));
}

void Faults::failAlways(Call call, rt::ErrorRef error) {
  std::lock_guard lock(mutex_);
  at(call).always = std::move(error);
}

// Drops pending and standing errors only; gates, latencies and call counts stay.
void Faults::clear() {
  std::lock_guard lock(mutex_);
  for (auto& c : calls_) {
    c.next.clear();
    c.always.reset();
  }
}

// Replaces the gate for later calls. Calls held at an earlier gate stay there, and opening the new
// one doesn't release them.
std::shared_ptr<Gate> Faults::hold(Call call) {
  auto gate = std::make_shared<SimGate>();
  std::lock_guard lock(mutex_);
  at(call).gate = gate;
  return gate;
}

void Faults::setLatency(Call call, std::chrono::nanoseconds nominal) {
  std::lock_guard lock(mutex_);
  at(call).latency = nominal;
}

std::size_t Faults::callCount(Call call) const {
  std::lock_guard lock(mutex_);
  return at(call).count;
}

Admission Faults::admit(std::initializer_list<Call> kinds) {
  Admission admission;
  std::lock_guard lock(mutex_);
  for (Call kind : kinds) {
    PerCall& c = at(kind);
    ++c.count;
    // Once an error is chosen, later kinds are still counted, but their queued errors stay for a
    // future call.
    if (!admission.error) {
      if (!c.next.empty()) {
        admission.error = std::move(c.next.front());
        c.next.pop_front();
      } else if (c.always) {
        admission.error = c.always;
      }
    }
    // An open gate is added as well; park and pass let the call straight through it.
    if (c.gate) admission.gates.push_back(c.gate);
    admission.latency = std::max(admission.latency, c.latency);
  }
  return admission;
}

}  // namespace scm::sim
