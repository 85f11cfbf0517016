#pragma once
// Screen-capture permission (CGPreflightScreenCaptureAccess).

namespace scm::sys {

class ScreenCaptureAccess {
 public:
  virtual ~ScreenCaptureAccess() = default;
  // True when the process may capture the screen; never prompts. Any thread.
  virtual bool preflight() = 0;
};

}  // namespace scm::sys
