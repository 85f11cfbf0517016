// The manager's source requests: setting the source under a time limit, the catalogue, the
// identifier check and the diagnostic report.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "CaptureModule/diagnostics/DisplayReport.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/manager/Conventions.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/manager/SourceDictionary.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/dispatch/WorkItem.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/sources/Validation.h"

namespace scm::manager {
namespace {

constexpr std::string_view kManagerDomain = "CaptureManager";
// Counted from the moment the time-out is scheduled, so any wait for a free pool thread uses up
// part of it.
constexpr std::chrono::nanoseconds kSourceTimeLimit = std::chrono::seconds(5);

// Serves both the time-out and the engine's success, where a null error means success. The
// completion is copied into the closure, so the caller's own copy may be gone by the time it runs.
void answer(const ScreenCaptureManager::Completion& completion, rt::ErrorRef error) {
  onMainQueue([completion, error = std::move(error)] {
    if (completion) completion(error);
  });
}

// Of the time-out and the engine's answer, only the first to finish answers the host.
using CompletedFlag = std::atomic<bool>;

}  // namespace

// Two parties race to answer: a delayed work item and a detached engine task. Each swaps the
// shared flag to true and goes on only if it read false. If the engine finishes after 3 seconds,
// it reads false and answers, and the work item does nothing. If it needs 7 seconds, the host gets
// error -2 at 5 seconds and the engine task later reads true and stays silent.
void ScreenCaptureManager::setCaptureSource(const rt::Dictionary& source, Completion completion) {
  std::optional<SourceChoice> choice = acceptSourceDictionary(source, completion);
  if (!choice) return;
  rt::log("📋 Source details - type: '" + choice->type + "', id: '" + choice->id + "'");

  // Shared by both closures, since either may be the last to look at it, long after this method
  // has returned.
  auto completed = std::make_shared<CompletedFlag>(false);
  auto timeout = std::make_shared<dispatch::WorkItem>([completed, completion] {
    // The exchange reads and sets in one step; a separate load and store could let both sides see
    // false and call the completion twice.
    if (completed->exchange(true)) return;
    rt::log("⏱️ setCaptureSource timeout after 5 seconds");
    answer(completion, rt::makeError(std::string(kManagerDomain), -2, "Operation timeout"));
  });
  dispatch::asyncAfter(dispatch::globalQueue(), kSourceTimeLimit, timeout);

  // Everything is captured by value: the engine must stay alive even if the manager is released
  // meanwhile, and the strings must not depend on the caller's dictionary.
  tasks::spawnDetached(tasks::pool().get_executor(),
                       [actor = captureActor_, type = choice->type, id = choice->id, timeout, completed,
                        completion]() -> tasks::Task<void> {
                         // Keeps the failure until after the try block, so success and failure
                         // pass through the same cancel and flag check.
                         std::exception_ptr failure;
                         try {
                           co_await actor->setCaptureSource(type, id);
                         } catch (...) {
                           failure = std::current_exception();
                         }
                         // Cancelling alone does not settle the race, because the work item may
                         // already be running; the flag below decides.
                         timeout->cancel();
                         // After a time-out the engine's outcome still stands, but the host hears
                         // no more.
                         if (completed->exchange(true)) co_return;
                         if (!failure) {
                           rt::log("✅ setCaptureSource completed successfully");
                           answer(completion, nullptr);
                           co_return;
                         }
                         rt::ErrorRef error = rt::errorFrom(failure);
                         rt::log("❌ setCaptureSource error: " + error->description());
                         // A foreign error loses its domain and code on the way to the host: one
                         // whose message is "Busy" arrives as "CaptureManager" -1 "Busy". A
                         // refused dictionary uses the same domain and code, so only the message
                         // tells the two apart.
                         onMainQueue([completion, error] {
                           // The module's own errors reach the host unchanged; any other is re-made
                           // in this request's domain with its message.
                           rt::ErrorRef converted =
                               engine::RecordingError::is(error)
                                   ? error
                                   : rt::makeError(std::string(kManagerDomain), -1,
                                                   error->localizedDescription());
                           if (completion) completion(converted);
                         });
                       });
}

// Passes three parts to completionRequest: the engine call, the success path and the failure path.
// The host gets either a null error with a list or an error without one. An empty catalogue is a
// success and arrives as an empty array.
void ScreenCaptureManager::getAvailableSources(SourcesCompletion completion) {
  rt::log("getAvailableSourcesWithCompletion called");
  completionRequest(
      "getAvailableSources",
      [actor = captureActor_]() -> tasks::Task<std::vector<rt::Dictionary>> {
        co_return co_await actor->getAvailableSources();
      },
      [completion](std::vector<rt::Dictionary> sources) {
        rt::Array list;
        list.reserve(sources.size());
        // The vector belongs to this closure, so its dictionaries can be moved out instead of
        // copied; their order is kept.
        for (rt::Dictionary& entry : sources) list.emplace_back(std::move(entry));
        if (completion) completion(nullptr, std::move(list));
      },
      [completion](const rt::ErrorRef& error) {
        if (completion) completion(error, std::nullopt);
      });
}

// A failed fetch is turned into an outcome as well, so the host sees just a flag and a message and
// gets no separate error object.
void ScreenCaptureManager::validateSourceId(const std::string& sourceId,
                                            ValidationCompletion completion) {
  // No engine: the task holds only the screen-capture service it fetches from.
  tasks::spawnDetached(tasks::pool().get_executor(),
                       [service = captureActor_->services().screenCapture, sourceId,
                        completion = std::move(completion)]() -> tasks::Task<void> {
                         sources::ValidationOutcome outcome;
                         try {
                           // The two flags leave out desktop windows and windows that are not on
                           // screen, so the identifier is checked against that reduced snapshot.
                           sc::ShareableContentRef content =
                               co_await sc::fetchShareableContentOnMainThread(service, true, true);
                           outcome = sources::validationOutcome(*content, sourceId);
                         } catch (...) {
                           // Caught here because an exception leaving the detached task would skip
                           // the delivery below, and the host would wait forever.
                           outcome =
                               sources::validationFailure(*rt::errorFrom(std::current_exception()));
                         }
                         onMainQueue([completion, outcome = std::move(outcome)] {
                           if (completion) completion(outcome.valid, outcome.message);
                         });
                       });
}

// The task holds the service itself, not the manager or the engine, so releasing either does not
// cut the report short.
void ScreenCaptureManager::debugDisplayInfo(ReportCompletion completion) {
  tasks::spawnDetached(tasks::pool().get_executor(),
                       [service = captureActor_->services().screenCapture,
                        completion = std::move(completion)]() -> tasks::Task<void> {
                         std::string report = co_await diagnostics::displayReport(service);
                         onMainQueue([completion, report = std::move(report)] {
                           if (completion) completion(report);
                         });
                       });
}

}  // namespace scm::manager
