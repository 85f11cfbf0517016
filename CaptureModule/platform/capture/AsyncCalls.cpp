/*
 * Turns completion-handler calls into tasks. Each operation wraps its service call in a starter
 * that accepts a done callback; awaitCallback runs the starter and hands back the callback's
 * arguments. An error among them is raised as an exception, so the awaiting code sees either a
 * result or a failure. The fetches share one check of what arrived, and the stream's start and
 * stop share one helper.
 */
#include "CaptureModule/platform/capture/AsyncCalls.h"

#include <functional>
#include <string>
#include <tuple>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/tasks/Bridge.h"

namespace scm::sc {
namespace {

using ContentCallback = std::function<void(ShareableContentRef, rt::ErrorRef)>;

// A completion that breaks the contract (no content, no error) counts as a failed fetch.
ShareableContentRef contentOrThrow(ShareableContentRef content, rt::ErrorRef error) {
  // The error is tested first: if content arrives together with an error, the content is dropped
  // and the fetch fails.
  if (error) rt::raise(std::move(error));
  if (!content)
    rt::raise(rt::makeError(std::string(kShareableContentErrorDomain),
                            kShareableContentMissingCode,
                            std::string(kShareableContentMissingMessage)));
  return content;
}

// The hold is taken when the body runs, so the stream must still exist then. A stream not owned by
// a shared_ptr gives an empty hold, and its caller must keep it alive until the task ends.
template <typename Call>
tasks::Task<void> awaitStreamCall(Stream& stream, Call call) {
  // Keeps a shared stream alive while its completion is outstanding, even if its owner lets
  // go of it meanwhile.
  auto keepAlive = stream.weak_from_this().lock();
  auto start = [&stream, call](std::function<void(rt::ErrorRef)> done) {
    call(stream, std::move(done));
  };
  auto [error] = co_await tasks::awaitCallback<rt::ErrorRef>(start);
  if (error) rt::raise(std::move(error));
}

}  // namespace

tasks::Task<ShareableContentRef> fetchShareableContent(ScreenCaptureService& service,
                                                       bool excludingDesktopWindows,
                                                       bool onScreenWindowsOnly) {
  auto start = [&service, excludingDesktopWindows, onScreenWindowsOnly](ContentCallback done) {
    service.getShareableContent(excludingDesktopWindows, onScreenWindowsOnly, std::move(done));
  };
  auto [content, error] =
      co_await tasks::awaitCallback<ShareableContentRef, rt::ErrorRef>(start);
  co_return contentOrThrow(std::move(content), std::move(error));
}

tasks::Task<ShareableContentRef> fetchAllShareableContent(ScreenCaptureService& service) {
  auto start = [&service](ContentCallback done) { service.getShareableContent(std::move(done)); };
  auto [content, error] =
      co_await tasks::awaitCallback<ShareableContentRef, rt::ErrorRef>(start);
  co_return contentOrThrow(std::move(content), std::move(error));
}

// Takes the service by value, so the coroutine owns a reference of its own, which then moves into
// the closure.
tasks::Task<ShareableContentRef> fetchShareableContentOnMainThread(
    std::shared_ptr<ScreenCaptureService> service, bool excludingDesktopWindows,
    bool onScreenWindowsOnly) {
  // Named before the co_await: GCC 12 destroys a capturing lambda temporary inside a co_await
  // expression twice (here: one release too many of the service).
  auto onMain = [service = std::move(service), excludingDesktopWindows,
                 onScreenWindowsOnly]() -> tasks::Task<ShareableContentRef> {
    // The lambda is itself a coroutine, and its captures live in the closure object rather than in
    // the coroutine's frame. The closure must therefore outlive this inner task, or the service
    // reference would dangle.
    co_return co_await fetchShareableContent(*service, excludingDesktopWindows,
                                             onScreenWindowsOnly);
  };
  co_return co_await tasks::enterWith(dispatch::mainQueue().executor(), std::move(onMain));
}

// Not a coroutine: it returns the helper's task directly. The lambda captures nothing and only
// selects which stream method to call.
tasks::Task<void> startCapture(Stream& stream) {
  return awaitStreamCall(stream, [](Stream& s, std::function<void(rt::ErrorRef)> done) {
    s.startCapture(std::move(done));
  });
}

tasks::Task<void> stopCapture(Stream& stream) {
  return awaitStreamCall(stream, [](Stream& s, std::function<void(rt::ErrorRef)> done) {
    s.stopCapture(std::move(done));
  });
}

}  // namespace scm::sc
