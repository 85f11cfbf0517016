#pragma once
// One-shot continuations: a task waits for an outcome that some other party (a platform
// callback, another thread) delivers once.
//
// A Continuation is a small handle over shared state; copy it freely into callbacks. Any
// thread may call resume() or fail(); only the first outcome counts, later ones are ignored.
// One task may wait(); it always resumes on its own executor (a posted handler, never on the
// thread that resumes), and cancelling it does not interrupt the wait.
//
// When every handle is released without an outcome (a platform that dropped its callback), the
// waiter fails with AbandonedContinuation instead of hanging.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "CaptureModule/platform/tasks/Task.h"

namespace scm::tasks {

class AbandonedContinuation : public std::logic_error {
 public:
  AbandonedContinuation() : std::logic_error("continuation released without an outcome") {}
};

namespace detail {

template <typename V>
struct ContinuationState {
  std::mutex mutex;
  bool ended = false;
  bool awaited = false;
  std::optional<V> value;
  std::exception_ptr failure;
  std::function<void()> deliver;  // set while the waiter is suspended
};

// Records the first outcome and, when the waiter is already suspended, sends it on.
template <typename V>
void settle(ContinuationState<V>& state, std::optional<V> value, std::exception_ptr failure) {
  std::function<void()> deliver;
  {
    std::lock_guard lock(state.mutex);
    if (state.ended) return;
    state.ended = true;
    state.value = std::move(value);
    state.failure = std::move(failure);
    deliver = std::move(state.deliver);
  }
  if (deliver) deliver();
}

// Shared by the handles only (never by the waiter), so its end means nobody can resume.
template <typename V>
struct ContinuationCore {
  std::shared_ptr<ContinuationState<V>> state = std::make_shared<ContinuationState<V>>();
  ~ContinuationCore() {
    settle<V>(*state, std::nullopt, std::make_exception_ptr(AbandonedContinuation()));
  }
};

// The suspended waiter's completion handler, kept with a work guard on its executor.
template <typename Handler>
struct PendingWaiter {
  explicit PendingWaiter(Handler h)
      : handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(*handler))) {}
  std::optional<Handler> handler;
  decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>()))) work;
};

// Waits for the outcome of `state`. `onCancel`, if given, is called on the waiter's executor
// when the waiting task is cancelled; the wait itself still ends only with the outcome.
template <typename V>
Task<V> awaitOutcome(std::shared_ptr<ContinuationState<V>> state, std::function<void()> onCancel) {
  {
    std::lock_guard lock(state->mutex);
    if (state->awaited) throw std::logic_error("continuation awaited twice");
    state->awaited = true;
  }
  auto initiate = [state, onCancel = std::move(onCancel)](auto handler) mutable {
    using Handler = decltype(handler);
    auto pending = std::make_shared<PendingWaiter<Handler>>(std::move(handler));
    auto executor = pending->work.get_executor();
    auto slot = asio::get_associated_cancellation_slot(*pending->handler);
    if (onCancel && slot.is_connected()) {
      slot.assign(
          [executor, onCancel](asio::cancellation_type) { asio::dispatch(executor, onCancel); });
    }
    auto deliver = [state, pending, slot]() mutable {
      auto executor = pending->work.get_executor();
      asio::post(executor, [state, pending, slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::optional<V> value;
        std::exception_ptr failure;
        {
          std::lock_guard lock(state->mutex);
          value = std::move(state->value);
          failure = state->failure;
        }
        auto handler = std::move(*pending->handler);
        pending->handler.reset();
        pending->work.reset();
        std::move(handler)(failure, std::move(value));
      });
    };
    std::unique_lock lock(state->mutex);
    if (state->ended) {
      lock.unlock();
      deliver();
    } else {
      state->deliver = std::move(deliver);
    }
  };
  std::optional<V> value =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<V>)>(
          std::move(initiate), asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace detail

template <typename T>
class Continuation {
 public:
  Continuation() = default;

  void resume(T value) const { detail::settle<T>(*core_->state, std::move(value), nullptr); }
  void fail(std::exception_ptr failure) const {
    detail::settle<T>(*core_->state, std::nullopt, std::move(failure));
  }
  // The outcome: the value, or the failure rethrown unchanged. The returned task holds the
  // shared state, not this handle.
  Task<T> wait() const { return detail::awaitOutcome<T>(core_->state, {}); }
  // As wait(); `onCancel` runs on the waiter's executor if the waiting task is cancelled (to
  // ask the other party to finish early; the wait still ends only with its outcome).
  Task<T> wait(std::function<void()> onCancel) const {
    return detail::awaitOutcome<T>(core_->state, std::move(onCancel));
  }

 private:
  std::shared_ptr<detail::ContinuationCore<T>> core_ =
      std::make_shared<detail::ContinuationCore<T>>();
};

template <>
class Continuation<void> {
 public:
  void resume() const { inner_.resume(Unit{}); }
  void fail(std::exception_ptr failure) const { inner_.fail(std::move(failure)); }
  Task<void> wait() const { return discard(inner_.wait()); }
  Task<void> wait(std::function<void()> onCancel) const {
    return discard(inner_.wait(std::move(onCancel)));
  }

 private:
  static Task<void> discard(Task<Unit> task) { co_await std::move(task); }
  Continuation<Unit> inner_;
};

}  // namespace scm::tasks
