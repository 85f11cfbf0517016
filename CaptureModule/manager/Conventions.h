#pragma once
// The manager's four calling conventions, as reusable pieces:
//  1. state query: blocks the caller on a semaphore while a detached task reads one engine
//     field (read directly when the caller already runs inside the engine);
//  2. engine update: an ordinary task that holds the manager, enters the engine and calls one
//     synchronous engine operation; nothing is reported back;
//  3. completion request: a detached task performs the work and submits the outcome to the
//     main queue; a failure is logged as label + " error: " + the error's full description;
//  4. immediate: done on the caller's thread (nothing to share).

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/CaptureTypes.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/dispatch/Semaphore.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::manager {

// Submits `block` to the main queue, asynchronously.
template <typename F>
void onMainQueue(F block) {
  dispatch::mainQueue().async(std::move(block));
}

// 1. State query. `read` takes the engine and returns the field's value.
template <typename T, typename Read>
T stateQuery(const std::shared_ptr<engine::CaptureActor>& actor, T initial, Read read) {
  // Waiting for the engine from inside its own execution (a data callback) would never end;
  // the caller already owns the engine, so the field is read directly.
  if (actor->onStrand()) return read(*actor);
  auto cell = std::make_shared<engine::Box<T>>(std::move(initial));
  auto semaphore = std::make_shared<dispatch::Semaphore>(0);
  tasks::spawnDetached(tasks::pool().get_executor(),
                       [cell, actor, semaphore, read]() -> tasks::Task<void> {
                         auto reading = tasks::enterWith(
                             actor->strand(),
                             [actor, read]() -> tasks::Task<T> { co_return read(*actor); });
                         cell->value = co_await std::move(reading);
                         semaphore->release();
                       });
  semaphore->acquire();
  return std::move(cell->value);
}

// 2. Engine update. `update` takes the engine and runs on its strand; `afterLeaving` runs
// once the task has left the engine.
template <typename Holder, typename Update, typename After>
void engineUpdate(std::shared_ptr<Holder> manager, Update update, After afterLeaving) {
  tasks::spawnDetached(
      tasks::pool().get_executor(), [manager, update, afterLeaving]() -> tasks::Task<void> {
        std::shared_ptr<engine::CaptureActor> actor = manager->captureActor();
        auto updating = tasks::enterWith(actor->strand(), [actor, update]() -> tasks::Task<void> {
          update(*actor);
          co_return;
        });
        co_await std::move(updating);
        afterLeaving();
      });
}
template <typename Holder, typename Update>
void engineUpdate(std::shared_ptr<Holder> manager, Update update) {
  engineUpdate(std::move(manager), std::move(update), [] {});
}

// 3. Completion request. `work` is a callable returning Task<T>. On success `onSuccess` is
// submitted to the main queue (with the value, unless T is void); on failure the failure line
// is written inside the task and `onFailure` is submitted with the error, converted by the
// platform's bridging (an Error passes through as the same object).
template <typename Work, typename OnSuccess, typename OnFailure>
void completionRequest(std::string label, Work work, OnSuccess onSuccess, OnFailure onFailure) {
  tasks::spawnDetached(
      tasks::pool().get_executor(),
      [label = std::move(label), work = std::move(work), onSuccess = std::move(onSuccess),
       onFailure = std::move(onFailure)]() mutable -> tasks::Task<void> {
        using Result = typename decltype(work())::value_type;
        std::exception_ptr failure;
        try {
          if constexpr (std::is_void_v<Result>) {
            co_await work();
            onMainQueue([onSuccess = std::move(onSuccess)]() mutable { onSuccess(); });
          } else {
            Result result = co_await work();
            onMainQueue([onSuccess = std::move(onSuccess), result = std::move(result)]() mutable {
              onSuccess(std::move(result));
            });
          }
        } catch (...) {
          failure = std::current_exception();
        }
        if (!failure) co_return;
        rt::ErrorRef error = rt::errorFrom(failure);
        rt::log(label + " error: " + error->description());
        onMainQueue([onFailure = std::move(onFailure), error]() mutable { onFailure(error); });
      });
}

// The common shape: a completion taking (error or null). An empty completion is not called.
template <typename Work, typename Completion>
void completionRequest(std::string label, Work work, Completion completion) {
  completionRequest(
      std::move(label), std::move(work),
      [completion]() {
        if (completion) completion(nullptr);
      },
      [completion](const rt::ErrorRef& error) {
        if (completion) completion(error);
      });
}

}  // namespace scm::manager
