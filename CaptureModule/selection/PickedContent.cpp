/*
 * Finds what a picked filter stands for by building a fresh filter for each window and display of
 * the snapshot and comparing it with the picked one, stopping at the first equal pair.
 */
#include "CaptureModule/selection/PickedContent.h"

#include <string>

namespace scm::selection {

std::optional<rt::Dictionary> pickedContent(const sc::ShareableContent& content,
                                            const sc::ContentFilter& picked) {
  for (const auto& window : content.windows) {
    // The number is stored as text: window 42 gives the id "42".
    if (sc::ContentFilter::desktopIndependentWindow(window)->isEqual(picked))
      return rt::Dictionary{{"type", "window"}, {"id", std::to_string(window->windowID)}};
  }
  for (const auto& display : content.displays) {
    if (sc::ContentFilter::displayExcludingWindows(display, {})->isEqual(picked))
      return rt::Dictionary{{"type", "display"}, {"id", std::to_string(display->displayID)}};
  }
  return std::nullopt;
}

}  // namespace scm::selection
