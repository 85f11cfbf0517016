#pragma once
// The simulated desktop's switchboard for platform calls: per kind of call, the errors to fail
// with (next calls, or all), the gate that holds calls, the nominal latency, and a call count.
// Shared by every simulated service of one desktop; thread-safe.
//
// The outcome of a call (fail or succeed) is decided when the call is made; a gate only
// delays it.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"

namespace scm::sim {

inline constexpr std::size_t kCallKinds = static_cast<std::size_t>(Call::dialog) + 1;

// A gate of the simulated desktop. Asynchronous calls park their continuation here (the
// caller's thread goes on) and are resumed in arrival order on a worker thread when the gate
// opens; synchronous calls block their thread in pass().
class SimGate : public Gate {
 public:
  // A gate that goes away unopened (the desktop and the test let go of it) drops the calls
  // it holds without completing them: nobody is left to expect their completions, and
  // calling into a finished test would be worse.

  bool waitUntilHeld(std::size_t count, std::chrono::milliseconds timeout) override;
  std::size_t heldCount() const override;
  void open() override;
  bool releaseOne(std::size_t index) override;

  // Parks `resume` while closed and returns true; returns false (and keeps nothing) when open.
  bool park(std::function<void()> resume);
  // Blocks the calling thread while the gate is closed.
  void pass();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t reached_ = 0;
  std::size_t blocked_ = 0;
  std::vector<std::function<void()>> parked_;
};

struct Admission {
  rt::ErrorRef error;                           // null: the call succeeds
  std::vector<std::shared_ptr<SimGate>> gates;  // closed gates the call must pass
  std::chrono::nanoseconds latency{0};          // nominal
};

class Faults {
 public:
  Faults();

  void failNext(Call call, rt::ErrorRef error);
  void failAlways(Call call, rt::ErrorRef error);
  void clear();
  std::shared_ptr<Gate> hold(Call call);
  void setLatency(Call call, std::chrono::nanoseconds nominal);
  std::size_t callCount(Call call) const;

  // Counts a call that belongs to each of `kinds` and decides its outcome. The first kind
  // with a pending failure supplies the error (a failNext error is used up). The latency is
  // the largest of the kinds'.
  Admission admit(std::initializer_list<Call> kinds);

 private:
  struct PerCall {
    std::deque<rt::ErrorRef> next;
    rt::ErrorRef always;
    std::shared_ptr<SimGate> gate;
    std::chrono::nanoseconds latency{0};
    std::size_t count = 0;
  };
  PerCall& at(Call call) { return calls_[static_cast<std::size_t>(call)]; }
  const PerCall& at(Call call) const { return calls_[static_cast<std::size_t>(call)]; }

  mutable std::mutex mutex_;
  std::array<PerCall, kCallKinds> calls_;
};

}  // namespace scm::sim
