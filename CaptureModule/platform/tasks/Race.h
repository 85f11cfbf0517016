#pragma once
// A race of two child tasks in which the first outcome wins: whichever child ends first,
// with a value or with a failure, decides the result, and the other child is then cancelled.
// (Unlike the awaitable operator ||, which waits for the first success and so lets a failure
// lose to a slower child.)
//
// Each child runs on its own strand over the shared pool, so a cancellation reaches it on its
// own executor. Cancelling a child is a request: a child that ignores it runs to its end, and
// raceFirst returns only once both children have ended; the loser's outcome is discarded.
// Cancelling the task that awaits raceFirst cancels both children.

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "CaptureModule/platform/tasks/Task.h"

namespace scm::tasks {

template <typename T>
struct RaceResult {
  std::size_t index;  // 0 when the first child won, 1 for the second
  T value;
};

namespace detail {

// co_spawn needs a default-constructible result to report a failure; optional<T> gives one
// for every T.
template <typename T>
Task<std::optional<T>> asOptional(Task<T> task) {
  co_return co_await std::move(task);
}

// A deferred operation with an associated executor: the group then delivers cancellation to
// the child through that executor instead of from whichever thread finished the other child.
template <typename Op>
struct OnStrand {
  using executor_type = Strand;
  executor_type get_executor() const noexcept { return strand; }
  template <typename Token>
  decltype(auto) operator()(Token&& token) && {
    return std::move(op)(std::forward<Token>(token));
  }
  Op op;
  Strand strand;
};

template <typename T>
auto raceChild(Task<T> task) {
  auto strand = makeStrand();
  auto op = asio::co_spawn(strand, asOptional(std::move(task)), asio::experimental::deferred);
  return OnStrand<decltype(op)>{std::move(op), std::move(strand)};
}

}  // namespace detail

// Runs both tasks concurrently; returns the winner's index and value, or rethrows the
// winner's failure unchanged, once both have ended. Resumes the caller on its own executor.
template <typename T>
Task<RaceResult<T>> raceFirst(Task<T> first, Task<T> second) {
  auto group = asio::experimental::make_parallel_group(detail::raceChild(std::move(first)),
                                                       detail::raceChild(std::move(second)));
  auto bothEnded = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, firstFailure, firstValue, secondFailure, secondValue] =
      co_await std::move(bothEnded);
  if (order[0] == 0) {
    if (firstFailure) std::rethrow_exception(firstFailure);
    co_return RaceResult<T>{0, std::move(*firstValue)};
  }
  if (secondFailure) std::rethrow_exception(secondFailure);
  co_return RaceResult<T>{1, std::move(*secondValue)};
}

}  // namespace scm::tasks
