#pragma once
// Waiting helpers for tests: wait on an event with a generous bound that only a hang reaches.
// Never sleep to make a test pass.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "CaptureModule/platform/dispatch/Queue.h"

namespace scm::test {

inline constexpr std::chrono::seconds kBound{20};

// Polls `condition` until it holds or the bound passes. (Yields between polls; the bound is
// only reached by a hang.)
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = kBound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::mutex m;
  std::condition_variable never;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock lock(m);
    never.wait_for(lock, std::chrono::microseconds(200));
  }
  return true;
}

// Blocks until every block submitted to the main queue before this call has run.
inline bool drainMainQueue(std::chrono::milliseconds bound = kBound) {
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  dispatch::mainQueue().async([state, done] {
    std::lock_guard lock(state->first);
    *done = true;
    state->second.notify_all();
  });
  std::unique_lock lock(state->first);
  return state->second.wait_for(lock, bound, [&] { return *done; });
}

// Records the calls of a completion (or any callback) with arguments Args..., where it ran,
// and lets a test wait for them. Thread-safe; copyable callback through callback().
template <typename... Args>
class Probe {
 public:
  struct Call {
    std::tuple<std::decay_t<Args>...> arguments;
    bool onMainThread;
  };

  std::function<void(Args...)> callback() {
    return [this](Args... args) {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{std::tuple<std::decay_t<Args>...>(args...), dispatch::isMainThread()});
      changed_.notify_all();
    };
  }
  // Waits for the n-th call (1-based) and returns its arguments, or nothing at the bound.
  std::optional<Call> wait(std::size_t n = 1, std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return calls_.size() >= n; })) return std::nullopt;
    return calls_[n - 1];
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

}  // namespace scm::test
