#pragma once
// The plain-text diagnostic report about what the screen-capture service sees: the displays
// with their identifiers, sizes and frames, the window count and the first five windows.
// Builders are pure; displayReport() takes a snapshot and may run on any executor.

#include <memory>
#include <string>

#include "CaptureModule/platform/capture/ScreenCaptureService.h"
#include "CaptureModule/platform/capture/ShareableContent.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::diagnostics {

// The report of one snapshot; every line ends with a line feed.
std::string buildDisplayReport(const sc::ShareableContent& content);
// The report when no snapshot could be taken (no line feed at its end).
std::string failedDisplayReport(const rt::Error& error);

// Fetches a snapshot (desktop windows excluded, on-screen windows only) in a task bound to
// the main thread and returns its report, or the failure report; never fails. The report is
// written to the log as one entry.
tasks::Task<std::string> displayReport(std::shared_ptr<sc::ScreenCaptureService> service);

}  // namespace scm::diagnostics
