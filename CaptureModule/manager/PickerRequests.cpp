// The system content-sharing picker: the host's request and the picker's observer callbacks.
//
// The pending completion lives in the engine's pickerCompletion slot between the request and
// the picker's answer. An answer fetches it, submits its call to the main queue and then
// clears the slot in a separate engine step; a request made in between stores a new
// completion that this clear must not drop. So every completion enters the slot wrapped in a
// PickerRequest, and an answer clears the slot only while it still holds the request that the
// answer fetched. The request is also one-shot: two picker callbacks racing for the same
// pending completion (a start failure leaves the picker active and observed) answer it once.
#include <atomic>
#include <cassert>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "CaptureModule/manager/Conventions.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/selection/PickedContent.h"

namespace scm::manager {

namespace {

using engine::CaptureActor;
using engine::PickerCompletion;

// One host request; answered at most once, on the main queue.
class PickerRequest {
 public:
  explicit PickerRequest(PickerCompletion completion) : completion_(std::move(completion)) {}
  void answer(rt::ErrorRef error, std::optional<rt::Dictionary> result) {
    if (answered_.exchange(true)) return;
    if (completion_) completion_(std::move(error), std::move(result));
  }

 private:
  PickerCompletion completion_;
  std::atomic<bool> answered_{false};
};

// What the engine's slot stores: the request, recognisable again through target<>().
struct SlotEntry {
  std::shared_ptr<PickerRequest> request;
  void operator()(rt::ErrorRef error, std::optional<rt::Dictionary> result) const {
    request->answer(std::move(error), std::move(result));
  }
};

const PickerRequest* requestOf(const PickerCompletion& completion) {
  const SlotEntry* entry = completion.target<SlotEntry>();
  return entry ? entry->request.get() : nullptr;
}

// (Closures and tasks are named before they are awaited: GCC 12 destroys a closure temporary
// inside a co_await expression twice.)
tasks::Task<PickerCompletion> fetchPending(std::shared_ptr<CaptureActor> actor) {
  auto fetch = [actor]() -> tasks::Task<PickerCompletion> {
    assert(actor->onStrand());
    co_return actor->getPickerCompletion();
  };
  auto entered = tasks::enterWith(actor->strand(), std::move(fetch));
  co_return co_await std::move(entered);
}

// Ends an answer: clears the slot unless a later request has replaced what was fetched.
tasks::Task<void> clearFetched(std::shared_ptr<CaptureActor> actor, PickerCompletion fetched) {
  auto clear = [actor, fetched]() -> tasks::Task<void> {
    assert(actor->onStrand());
    PickerCompletion current = actor->getPickerCompletion();
    if (static_cast<bool>(current) == static_cast<bool>(fetched) &&
        requestOf(current) == requestOf(fetched))
      actor->clearPickerCompletion();
    co_return;
  };
  auto entered = tasks::enterWith(actor->strand(), std::move(clear));
  co_await std::move(entered);
}

void submitAnswer(PickerCompletion completion, rt::ErrorRef error,
                  std::optional<rt::Dictionary> result) {
  if (!completion) return;
  onMainQueue([completion = std::move(completion), error = std::move(error),
               result = std::move(result)]() mutable {
    completion(std::move(error), std::move(result));
  });
}

// Fetches the pending completion, answers it with `error` and clears the slot.
void answerPendingWithError(std::shared_ptr<CaptureActor> actor, rt::ErrorRef error) {
  auto answer = [actor, error]() -> tasks::Task<void> {
    auto fetching = fetchPending(actor);
    PickerCompletion completion = co_await std::move(fetching);
    submitAnswer(completion, error, std::nullopt);
    auto clearing = clearFetched(actor, completion);
    co_await std::move(clearing);
  };
  tasks::spawnDetached(tasks::pool().get_executor(), std::move(answer));
}

}  // namespace

void ScreenCaptureManager::selectSourceWithPicker(PickerCompletion completion) {
  auto request = std::make_shared<PickerRequest>(std::move(completion));
  std::shared_ptr<CaptureActor> actor = captureActor_;
  // Held weakly: a manager released meanwhile is not registered, and its request stays
  // unanswered.
  std::weak_ptr<ScreenCaptureManager> manager =
      std::static_pointer_cast<ScreenCaptureManager>(shared_from_this());
  auto task = [actor, manager, request]() -> tasks::Task<void> {
    auto store = [actor, request]() -> tasks::Task<void> {
      assert(actor->onStrand());
      actor->setPickerCompletion(SlotEntry{request});
      co_return;
    };
    auto stored = tasks::enterWith(actor->strand(), std::move(store));
    co_await std::move(stored);
    auto offer = [actor, manager]() -> tasks::Task<void> {
      std::shared_ptr<ScreenCaptureManager> self = manager.lock();
      if (!self) co_return;
      std::shared_ptr<sc::ContentSharingPicker> picker =
          actor->services().screenCapture->sharedPicker();
      picker->addObserver(self);
      picker->setActive(true);
    };
    auto offered = tasks::enterWith(dispatch::mainQueue().executor(), std::move(offer));
    co_await std::move(offered);
  };
  tasks::spawnDetached(tasks::pool().get_executor(), std::move(task));
}

void ScreenCaptureManager::contentSharingPickerDidUpdate(sc::ContentSharingPicker& picker,
                                                         const sc::ContentFilterRef& filter,
                                                         const sc::StreamRef&) {
  rt::log("contentSharingPicker didUpdateWith filter");
  picker.removeObserver(this);
  picker.setActive(false);
  std::shared_ptr<CaptureActor> actor = captureActor_;
  auto task = [actor, filter]() -> tasks::Task<void> {
    auto fetching = fetchPending(actor);
    PickerCompletion completion = co_await std::move(fetching);
    rt::log("Fetching SCShareableContent.current");
    std::optional<rt::Dictionary> result;
    std::exception_ptr failure;
    try {
      auto snapshot = sc::fetchAllShareableContent(*actor->services().screenCapture);
      sc::ShareableContentRef content = co_await std::move(snapshot);
      if (filter) result = selection::pickedContent(*content, *filter);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      submitAnswer(completion, rt::errorFrom(failure), std::nullopt);
    } else {
      rt::log("Source found: " + rt::description(result.value_or(rt::Dictionary{})));
      submitAnswer(completion, nullptr, std::move(result));
    }
    auto clearing = clearFetched(actor, completion);
    co_await std::move(clearing);
  };
  tasks::spawnDetached(tasks::pool().get_executor(), std::move(task));
}

void ScreenCaptureManager::contentSharingPickerDidCancel(sc::ContentSharingPicker& picker,
                                                         const sc::StreamRef&) {
  rt::log("contentSharingPicker didCancel");
  picker.removeObserver(this);
  picker.setActive(false);
  answerPendingWithError(captureActor_, std::make_shared<const rt::Error>("Cancelled", 2));
}

void ScreenCaptureManager::contentSharingPickerStartDidFail(const rt::ErrorRef& error) {
  // The picker stays active and keeps this observer on this path.
  rt::log("contentSharingPickerStartDidFailWithError: " +
          (error ? error->description() : std::string("nil")));
  answerPendingWithError(captureActor_, error);
}

}  // namespace scm::manager
