#include "CaptureModule/platform/wayland/PwStream.h"

#include <asio/post.hpp>
#include <unistd.h>

#include "CaptureModule/platform/tasks/Task.h"

namespace scm::wayland {

void PwStream::open(PwStreamOptions options, PwFrameHandler, PwFaultHandler,
                    std::function<void(std::shared_ptr<PwStream>, rt::ErrorRef)> completion) {
  if (options.remoteFd >= 0) close(options.remoteFd);
  asio::post(tasks::pool(), [completion = std::move(completion)] {
    completion(nullptr, rt::makeError("PipeWire", 1, "PipeWire streams are not built yet"));
  });
}

void PwStream::stop() {}
PwStream::~PwStream() = default;

}  // namespace scm::wayland
