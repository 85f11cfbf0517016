#pragma once
// Implementation of the blocking helpers of Fixture.h. The result travels to the test thread
// under a mutex (not through std::future, whose futex hand-over ThreadSanitizer cannot see), and
// a failure is re-raised on the test thread as a fresh exception carrying the same Error.

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <asio/co_spawn.hpp>

#include "CaptureModule/platform/runtime/Error.h"

namespace scm::test {

namespace detail {

template <typename T>
struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  rt::ErrorRef error;
};

// Runs `task` to its end and stores its outcome. A coroutine function rather than a lambda,
// so that spawning it is instantiated once per result type.
template <typename T>
tasks::Task<void> report(std::shared_ptr<Outcome<T>> outcome, tasks::Task<T> task) {
  rt::ErrorRef error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      std::lock_guard lock(outcome->mutex);
      outcome->value.emplace();
    } else {
      T value = co_await std::move(task);
      std::lock_guard lock(outcome->mutex);
      outcome->value.emplace(std::move(value));
    }
  } catch (...) {
    error = rt::errorFrom(std::current_exception());
  }
  std::lock_guard lock(outcome->mutex);
  outcome->error = std::move(error);
  outcome->finished = true;
  outcome->done.notify_all();
}

struct IgnoreFailure {
  void operator()(std::exception_ptr) const {}
};

template <typename T, typename Executor>
T runOn(Executor executor, tasks::Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  asio::co_spawn(executor, report<T>(outcome, std::move(task)), IgnoreFailure{});
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, kBound, [&] { return outcome->finished; })) {
    ADD_FAILURE() << "the task did not finish within the bound";
    std::abort();
  }
  if (outcome->error) rt::raise(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

template <typename Actor>
tasks::Task<bool> stops(std::shared_ptr<Actor> actor) {
  try {
    co_await actor->stopCapture();
  } catch (...) {
    co_return false;
  }
  co_return true;
}

template <typename R, typename Actor, typename Body>
tasks::Task<R> callOn(std::shared_ptr<Actor> actor, Body body) {
  if constexpr (std::is_void_v<R>) {
    body(*actor);
    co_return;
  } else {
    co_return body(*actor);
  }
}

}  // namespace detail

template <typename T>
T runTask(tasks::Task<T> task) {
  return detail::runOn<T>(tasks::pool().get_executor(), std::move(task));
}

template <typename Actor, typename Body>
auto onStrand(const std::shared_ptr<Actor>& actor, Body body) -> decltype(body(*actor)) {
  using R = decltype(body(*actor));
  return detail::runOn<R>(actor->strand(), detail::callOn<R>(actor, std::move(body)));
}

template <typename Actor>
void stopCapturing(const std::shared_ptr<Actor>& actor) {
  if (!actor || !onStrand(actor, [](Actor& a) { return a.stream != nullptr; })) return;
  EXPECT_TRUE(runTask(detail::stops(actor))) << "the capture a test leaves could not be stopped";
}

}  // namespace scm::test
