#pragma once
// Awaitable forms of the system calls that answer through a completion. Each resumes the
// awaiting task on its own executor, whatever thread the platform answers on.

#include <string_view>

#include "CaptureModule/platform/system/MediaCapture.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::sys {

// requestAccessForMediaType:completionHandler: — true when the user granted access. May show
// the system prompt and so wait for as long as the user takes. `media` and the text behind
// `mediaType` must stay alive until the task has finished (the media-type constants do).
tasks::Task<bool> requestAccess(MediaCapture& media, std::string_view mediaType);

}  // namespace scm::sys
