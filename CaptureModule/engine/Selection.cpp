// selectSource: the chooser dialog of the module's own.
#include <cassert>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/tasks/Continuation.h"
#include "CaptureModule/selection/ChooserDialog.h"
#include "CaptureModule/selection/SourceCandidates.h"

namespace scm::engine {

namespace {

// Runs the dialog on the main thread and resumes `chosen` exactly once with its outcome.
// A detached task of its own, so that nothing of the engine waits on the main thread.
void runDialog(std::shared_ptr<sys::UserInterface> userInterface,
               std::vector<selection::SourceCandidate> candidates,
               tasks::Continuation<CaptureSource> chosen) {
  auto task = [userInterface, candidates = std::move(candidates),
               chosen]() -> tasks::Task<void> {
    auto dialog = [userInterface, titles = selection::candidateTitles(candidates)]()
        -> tasks::Task<std::optional<std::size_t>> {
      co_return selection::runChooserDialog(*userInterface, titles);
    };
    std::optional<std::size_t> position;
    std::exception_ptr failure;
    try {
      auto shown = tasks::enterWith(dispatch::mainQueue().executor(), std::move(dialog));
      position = co_await std::move(shown);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      chosen.fail(failure);
    } else if (position) {
      const selection::SourceCandidate& candidate = candidates[*position];
      chosen.resume(CaptureSource{candidate.type, candidate.id});
    } else {
      chosen.fail(
          std::make_exception_ptr(rt::Failure(RecordingError::make("No selection or cancelled"))));
    }
  };
  tasks::spawnDetached(tasks::pool().get_executor(), std::move(task));
}

}  // namespace

// The strand is free while the content is fetched and while the dialog is open; the dialog
// blocks the main thread until the user answers. Reads and writes no field.
tasks::Task<CaptureSource> CaptureActor::selectSource() {
  auto body = [self = shared_from_this()]() -> tasks::Task<CaptureSource> {
    assert(self->onStrand());
    auto fetch = sc::fetchShareableContentOnMainThread(self->services().screenCapture, true, true);
    sc::ShareableContentRef content = co_await std::move(fetch);
    assert(self->onStrand());

    tasks::Continuation<CaptureSource> chosen;
    runDialog(self->services().userInterface, selection::sourceCandidates(*content), chosen);
    auto answer = chosen.wait();
    CaptureSource source = co_await std::move(answer);
    assert(self->onStrand());
    co_return source;
  };
  auto entered = tasks::enterWith(strand(), std::move(body));
  co_return co_await std::move(entered);
}

}  // namespace scm::engine
