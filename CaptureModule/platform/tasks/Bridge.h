#pragma once
// The one bridge from callback-style platform calls to tasks. Every platform call that
// reports through a callback is awaited through awaitCallback, so its completion always
// resumes the awaiting task on the task's own executor (an actor's strand, the main queue),
// whichever thread the platform calls back on.
//
//   auto [content, error] = co_await tasks::awaitCallback<ShareableContentRef, rt::ErrorRef>(
//       [&](auto callback) { service.getShareableContent(..., std::move(callback)); });
//
// `start` receives a std::function<void(Args...)> and initiates the call; the platform calls
// it once, from any thread (later calls are ignored). If the platform releases the callback
// without calling it, the task fails with AbandonedContinuation.

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "CaptureModule/platform/tasks/Continuation.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::tasks {

namespace detail {

template <typename... Args>
using CallbackResult = std::tuple<std::decay_t<Args>...>;

// Starts the call and returns the wait for its callback. The callback holds the only handle,
// so a platform that drops it is noticed.
template <typename... Args, typename Start>
Task<CallbackResult<Args...>> startCall(Start& start, std::function<void()> onCancel) {
  using Result = CallbackResult<Args...>;
  Continuation<Result> continuation;
  auto waiting = continuation.wait(std::move(onCancel));
  start(std::function<void(Args...)>(
      [continuation](Args... args) { continuation.resume(Result(std::forward<Args>(args)...)); }));
  return waiting;
}

}  // namespace detail

// As awaitCallback(start); when the awaiting task is cancelled, `onCancel` is called on the
// task's executor (to ask the platform to finish early). The platform still calls the
// callback afterwards, and the task resumes only then.
template <typename... Args, typename Start>
Task<detail::CallbackResult<Args...>> awaitCallback(Start start, std::function<void()> onCancel) {
  auto waiting = detail::startCall<Args...>(start, std::move(onCancel));
  co_return co_await std::move(waiting);
}

template <typename... Args, typename Start>
Task<detail::CallbackResult<Args...>> awaitCallback(Start start) {
  return awaitCallback<Args...>(std::move(start), std::function<void()>());
}

}  // namespace scm::tasks
