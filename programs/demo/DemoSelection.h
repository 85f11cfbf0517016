#pragma once
// The demo host's two ways of letting a person choose the source: the module's chooser dialog
// (--choose) and the system picker (--pick). On the demo's own X server nobody is there to
// answer, so the demo answers them itself through XTest (xdotool), as a person would, after
// writing a screenshot of each through the module's own display capture. Used from main()'s
// thread only.

#include <optional>
#include <string>

#include "CaptureModule/platform/runtime/Object.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::demo {

struct Chosen {
  std::optional<rt::Dictionary> source;  // {"type", "id"} as the source request takes it
  std::string error;                     // why there is none
};

// Runs the engine's chooser dialog (no request of the full build reaches it, so the demo calls
// the engine it holds). With `answerItself`, writes `screenshotPath` once the dialog shows and
// picks its second entry with the keyboard (Down, Return).
Chosen chooseWithDialog(rt::Object& manager, bool answerItself, const std::string& screenshotPath);

// Asks through selectSourceWithPickerWithCompletion:. With `answerItself`, writes
// `screenshotPath` once the thumbnails had time to arrive and picks the picker's third entry
// (the first window after two displays) with the keyboard (Right, Right, Return).
Chosen chooseWithPicker(rt::Object& manager, bool answerItself, const std::string& screenshotPath);

}  // namespace scm::demo
