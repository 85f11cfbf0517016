#pragma once
// The call host's use of the capture module, as any host uses it: CCaptureManager found by
// name in the object runtime, the source chosen as --source says, the video and audio blocks
// set, the capture started and, at the end, stopped. Each step waits (bounded) for its
// completion and throws std::runtime_error with the module's own description when it fails.
// Used from main()'s thread only.

#include <string>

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

 private:
  rt::ObjectRef manager_;
  bool started_ = false;
};

}  // namespace scm::call
