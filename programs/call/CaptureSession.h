#pragma once
// The call host's use of the capture module, as any host uses it: CCaptureManager found by
// name in the object runtime, the source chosen as --source says, the video and audio blocks
// set, the capture started and, at the end, stopped. Each step waits (bounded) for its
// completion and throws std::runtime_error with the module's own description when it fails.
// Beside the runtime class it reads the manager's C++ extensions: the capture's health figures
// and the notices of the module's healing. Used from main()'s thread only (the notices are
// collected on the module's main queue).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureExtensions.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/runtime/Object.h"
#include "CaptureModule/platform/runtime/Value.h"
#include "programs/call/CallOptions.h"

namespace scm::call {

class CaptureSession {
 public:
  CaptureSession();  // throws when the runtime has no CCaptureManager

  // Lists the sources, picks the one the options name, sets the blocks and the quality, and
  // starts capturing (with audio when options.audio). Returns a description of the source
  // ("display 1 (\"left\") 1280x720").
  std::string start(const CallOptions& options, rt::Block video, rt::Block audio);
  // Stops the capture if it runs; an error text, empty on success.
  std::string stop();

  // The capture's figures (the last capture's once stopped); blocks briefly, as the module's
  // state queries do.
  engine::CaptureStatistics statistics() const;
  // Every notice heard so far, in order.
  std::vector<engine::CaptureNotice> notices() const;

 private:
  struct Notices {
    std::mutex mutex;
    std::vector<engine::CaptureNotice> heard;
  };

  rt::ObjectRef manager_;
  std::shared_ptr<manager::ScreenCaptureManager> extended_;  // the same object
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
  bool started_ = false;
};

}  // namespace scm::call
