#include "CaptureModule/platform/system/AsyncCalls.h"

#include <functional>
#include <tuple>

#include "CaptureModule/platform/tasks/Bridge.h"

namespace scm::sys {

tasks::Task<bool> requestAccess(MediaCapture& media, std::string_view mediaType) {
  // Named before the co_await (see tasks/Task.h on GCC 12 and temporaries there).
  auto start = [&media, mediaType](std::function<void(bool)> done) {
    media.requestAccess(mediaType, std::move(done));
  };
  auto [granted] = co_await tasks::awaitCallback<bool>(start);
  co_return granted;
}

}  // namespace scm::sys
