#pragma once
// One bounded question to the sound server on a short-lived connection: does it answer, and
// which input is its default. Blocks the caller up to the timeout; any thread but a loop's.

#include <string>

#include "CaptureModule/platform/pulse/PulseAudio.h"

namespace scm::pulse {

struct ServerAnswer {
  rt::ErrorRef error;        // null: the server answered
  std::string defaultInput;  // the default source's name, empty when it has none
  std::string inputDescription;
  bool inputIsMicrophone = false;  // not the monitor of an output
};

ServerAnswer askServer(const Options& options);

}  // namespace scm::pulse
