#pragma once
// The task facility on Asio coroutines.
//
// - Task<T> is an asio::awaitable<T>: it runs on whatever executor it was spawned on or
//   awaited from. Every co_await may suspend; the continuation resumes on the same executor.
// - Actors run their operations on a Strand over the shared worker pool: one operation at a
//   time, and every suspension frees the strand for other operations (intended reentrancy).
// - enter() runs a task on another executor (an actor's strand, the main queue) and comes
//   back to the caller's executor with its result or its failure.
// - spawnDetached() starts an independent task; an escaped exception is logged, not dropped.
// - GCC 12 destroys a lambda or aggregate temporary that appears inside a co_await expression
//   twice (`co_await f([p] {...})`, `co_await g(Pair{a, b})`): a captured shared_ptr is then
//   released twice. Name such values before the co_await; plain awaitable temporaries are fine.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace scm::tasks {

template <typename T = void>
using Task = asio::awaitable<T>;

// The value of a task that produces nothing, where a value type is needed (races, callbacks).
struct Unit {};

// The shared pool of worker threads; created on first use, never destroyed.
asio::thread_pool& pool();
using PoolExecutor = asio::thread_pool::executor_type;
using Strand = asio::strand<PoolExecutor>;

Strand makeStrand();

// Logs an exception that escaped a detached task ("Unhandled task failure: ...").
void logEscapedFailure(std::exception_ptr failure);

// Runs `task` on `executor` and resumes the caller on its own executor afterwards.
// From inside the same strand, the task starts at once (co_spawn dispatches).
template <typename Executor, typename T>
Task<T> enter(Executor executor, Task<T> task) {
  co_return co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
}

// Runs a callable coroutine (a callable returning Task<T>, e.g. a lambda coroutine) on
// `executor` and resumes the caller afterwards. The callable lives in this task's frame, so
// its captures live as long as the task it returned.
//
// The callable is called here and only its task is spawned: asio's machinery is then
// instantiated once per executor and result type, not once per lambda, which keeps the
// build fast where every call site passes a closure of its own type.
//
// GCC 12 destroys a closure (or any aggregate-initialised temporary) that is created inside a
// co_await expression twice. So never write `co_await enterWith(ex, [captures] {...})`; make
// the awaitable in its own statement and await it afterwards:
//   auto entered = tasks::enterWith(ex, [captures]() -> Task<T> { ... });
//   co_return co_await std::move(entered);
template <typename Executor, typename F>
auto enterWith(Executor executor, F coroutine) -> decltype(coroutine()) {
  auto task = coroutine();
  co_return co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
}

namespace detail {

// Owns a callable coroutine for as long as the task it returns runs.
template <typename F>
Task<void> runOwned(F coroutine) {
  co_await coroutine();
}

struct LogEscapedFailure {
  void operator()(std::exception_ptr failure) const {
    if (failure) logEscapedFailure(failure);
  }
};

}  // namespace detail

// Starts a detached task on `executor`. `coroutine` is a callable returning Task<void>; pass
// the lambda coroutine itself (not its result) so its captures live as long as the task.
template <typename Executor, typename F>
void spawnDetached(Executor executor, F&& coroutine) {
  asio::co_spawn(executor, detail::runOwned<std::decay_t<F>>(std::forward<F>(coroutine)),
                 detail::LogEscapedFailure{});
}

}  // namespace scm::tasks
