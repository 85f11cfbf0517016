#pragma once
// Races of two tasks in which the first outcome wins (tasks::raceFirst):
//  - CaptureActor::withTimeout(seconds, operation): the operation against a timer;
//  - select(a, b): two tasks that are already running, reporting which one finished first.
// The loser is cancelled and awaited: a race returns only once both sides have ended, so an
// operation that ignores cancellation ends the race only when it ends (its late outcome is
// discarded).

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/this_coro.hpp>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/Either.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/runtime/Format.h"
#include "CaptureModule/platform/tasks/Clock.h"
#include "CaptureModule/platform/tasks/Continuation.h"
#include "CaptureModule/platform/tasks/Race.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::engine {

namespace detail {

// The timer's length: seconds × 10^9 as a double, truncated toward zero. Only products in
// (-1, 2^64) convert; other values are rejected before the race begins, naming the value.
inline std::chrono::nanoseconds timeoutNanoseconds(double seconds) {
  const double product = seconds * 1'000'000'000.0;
  if (!std::isfinite(product) || product <= -1.0 || product >= 18446744073709551616.0)
    fail("Invalid timeout: " + rt::formatDouble(seconds) + " seconds");
  const auto nanoseconds = static_cast<std::uint64_t>(product);
  // Sleeps count in signed nanoseconds (292 years); a longer timer never fires either way.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(nanoseconds, kLongest)));
}

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, tasks::Unit, T>;

template <typename T, typename Operation>
tasks::Task<RaceValue<T>> runOperation(Operation operation) {
  auto running = operation();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
    co_return tasks::Unit{};
  } else {
    co_return co_await std::move(running);
  }
}

// Fails with the time-out error after a full sleep, or with the cancellation when cancelled.
template <typename V>
tasks::Task<V> timeOutAfter(double seconds, std::chrono::nanoseconds nanoseconds) {
  auto sleep = tasks::sleepFor(nanoseconds);
  co_await std::move(sleep);
  fail("Operation timed out after " + rt::formatDouble(seconds) + " seconds");
}

// withTimeout without the operation's type: the race is instantiated once per result type.
// `work` has not started yet; it starts only if the timeout is valid.
template <typename T>
tasks::Task<T> raceOnActor(std::shared_ptr<CaptureActor> actor, double seconds,
                           tasks::Task<RaceValue<T>> work) {
  // Closures are named before they are awaited: GCC 12 destroys a closure temporary inside a
  // co_await expression twice.
  auto body = [actor, seconds, work = std::move(work)]() mutable -> tasks::Task<T> {
    assert(actor->onStrand());
    using V = RaceValue<T>;
    const std::chrono::nanoseconds nanoseconds = timeoutNanoseconds(seconds);
    auto race = tasks::raceFirst(std::move(work), timeOutAfter<V>(seconds, nanoseconds));
    auto raced = tasks::enter(tasks::pool().get_executor(), std::move(race));
    tasks::RaceResult<V> winner = co_await std::move(raced);
    assert(actor->onStrand());
    if constexpr (!std::is_void_v<T>) co_return std::move(winner.value);
  };
  auto entered = tasks::enterWith(actor->strand(), std::move(body));
  co_return co_await std::move(entered);
}

}  // namespace detail

// Entered and left on the strand; the race itself runs on the pool, so other operations of
// the actor may run while it waits. Fails with the operation's own failure, the time-out
// error (a RecordingError), or the cancellation of the calling task.
template <typename T, typename Operation>
tasks::Task<T> CaptureActor::withTimeout(double seconds, Operation operation) {
  return detail::raceOnActor<T>(shared_from_this(), seconds,
                                detail::runOperation<T>(std::move(operation)));
}

// A task that is already running, seen from whoever waits for its outcome. Waiting is not
// interrupted by cancelling the waiter, and never cancels the task. Copyable handle; the
// outcome can be awaited once (by one waiter).
template <typename T>
class RunningTask {
 public:
  // Starts `coroutine` (a callable returning Task<T>) as a detached task on `executor`.
  template <typename Executor, typename F>
  static RunningTask start(Executor executor, F coroutine) {
    RunningTask task;
    auto run = [outcome = task.outcome_,
                coroutine = std::move(coroutine)]() mutable -> tasks::Task<void> {
      std::exception_ptr failure;
      try {
        auto running = coroutine();
        if constexpr (std::is_void_v<T>) {
          co_await std::move(running);
          outcome.resume();
        } else {
          T value = co_await std::move(running);
          outcome.resume(std::move(value));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) outcome.fail(failure);
    };
    tasks::spawnDetached(executor, std::move(run));
    return task;
  }

  // The task's value, or its failure rethrown unchanged, once it has finished.
  tasks::Task<T> outcome() const { return outcome_.wait(); }

 private:
  RunningTask() = default;
  tasks::Continuation<T> outcome_;
};

namespace detail {

template <typename A, typename B>
tasks::Task<Either<A, B>> waitLeft(RunningTask<A> task) {
  // Cancelling this child (it lost) must not end its wait: select returns only when both
  // tasks have finished.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto outcome = task.outcome();
  A value = co_await std::move(outcome);
  co_return Either<A, B>::left(std::move(value));
}

template <typename A, typename B>
tasks::Task<Either<A, B>> waitRight(RunningTask<B> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto outcome = task.outcome();
  B value = co_await std::move(outcome);
  co_return Either<A, B>::right(std::move(value));
}

}  // namespace detail

// Waits for whichever of `a` and `b` delivers its outcome first: its value as left (a) or
// right (b), or its failure rethrown unchanged. Neither task is cancelled, and select ends
// only once both have finished. Belongs to no executor: resumes the caller on its own.
template <typename A, typename B>
tasks::Task<Either<A, B>> select(RunningTask<A> a, RunningTask<B> b) {
  static_assert(!std::is_void_v<A> && !std::is_void_v<B>, "select reports a value of each side");
  auto left = detail::waitLeft<A, B>(std::move(a));
  auto right = detail::waitRight<A, B>(std::move(b));
  auto first = tasks::raceFirst(std::move(left), std::move(right));
  tasks::RaceResult<Either<A, B>> winner = co_await std::move(first);
  co_return std::move(winner.value);
}

}  // namespace scm::engine
