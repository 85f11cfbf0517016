#pragma once
// Placeholder of the PipeWire stream until its own branch lands (the same declaration): one
// PipeWire video stream from a portal's remote.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Error.h"

namespace scm::wayland {

struct PwStreamOptions {
  int remoteFd = -1;
  std::uint32_t nodeId = 0;
  int width = 0, height = 0;
  std::chrono::nanoseconds minimumFrameInterval{};
  bool showsCursor = true;
  int queueDepth = 3;
  std::string name;
};

using PwFrameHandler = std::function<void(media::SampleBufferRef)>;
using PwFaultHandler = std::function<void(rt::ErrorRef)>;

class PwStream {
 public:
  static void open(PwStreamOptions options, PwFrameHandler onFrame, PwFaultHandler onFault,
                   std::function<void(std::shared_ptr<PwStream>, rt::ErrorRef)> completion);
  void stop();
  ~PwStream();
};

}  // namespace scm::wayland
