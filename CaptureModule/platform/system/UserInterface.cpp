/*
 * Keeps a pop-up's selection at an existing title or -1 as titles are appended and choices made.
 */
#include "CaptureModule/platform/system/UserInterface.h"

namespace scm::sys {

void PopUpButton::addItemsWithTitles(const std::vector<std::string>& titles) {
  auto firstAdded = static_cast<std::int64_t>(titles_.size());
  titles_.insert(titles_.end(), titles.begin(), titles.end());
  // With three titles and the selection cleared, adding more selects index 3, not 0.
  if (selected_ < 0 && !titles.empty()) selected_ = firstAdded;
}

void PopUpButton::selectItemAtIndex(std::int64_t index) {
  bool inRange = index >= 0 && index < static_cast<std::int64_t>(titles_.size());
  selected_ = inRange ? index : -1;
}

}  // namespace scm::sys
