#pragma once
// Awaitable forms of the screen-capture service's completion-handler calls. Each resumes the
// awaiting task on its own executor, whatever thread the service answers on, and fails with
// rt::Failure carrying the service's error object unchanged.

#include <memory>

#include "CaptureModule/platform/capture/ScreenCaptureService.h"
#include "CaptureModule/platform/capture/ShareableContent.h"
#include "CaptureModule/platform/capture/Stream.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::sc {

// The error of a fetch whose completion delivered neither content nor an error.
inline constexpr std::string_view kShareableContentErrorDomain = "SCStreamErrorDomain";
inline constexpr std::int64_t kShareableContentMissingCode = -3801;
inline constexpr std::string_view kShareableContentMissingMessage =
    "Failed to get shareable content";

// getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler: on the
// caller's executor. `service` must outlive the task.
tasks::Task<ShareableContentRef> fetchShareableContent(ScreenCaptureService& service,
                                                       bool excludingDesktopWindows,
                                                       bool onScreenWindowsOnly);
// getShareableContentWithCompletionHandler: (all content). `service` must outlive the task.
tasks::Task<ShareableContentRef> fetchAllShareableContent(ScreenCaptureService& service);
// The same fetch as fetchShareableContent, run in a task bound to the main thread; the caller
// resumes on its own executor with the snapshot. The task holds the service.
tasks::Task<ShareableContentRef> fetchShareableContentOnMainThread(
    std::shared_ptr<ScreenCaptureService> service, bool excludingDesktopWindows,
    bool onScreenWindowsOnly);

// startCaptureWithCompletionHandler: / stopCaptureWithCompletionHandler:. The stream is held
// (when it is owned by a shared_ptr) until its completion has arrived.
tasks::Task<void> startCapture(Stream& stream);
tasks::Task<void> stopCapture(Stream& stream);

}  // namespace scm::sc
