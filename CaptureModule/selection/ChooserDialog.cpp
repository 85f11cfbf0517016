/*
 * Puts a pop-up list of titles inside a modal alert and turns the user's answer into a zero-based
 * index into those titles.
 */
#include "CaptureModule/selection/ChooserDialog.h"

#include <memory>

namespace scm::selection {

std::optional<std::size_t> runChooserDialog(sys::UserInterface& userInterface,
                                            const std::vector<std::string>& titles) {
  sys::Alert alert;
  alert.messageText = "Select Source to Capture";
  alert.informativeText = "Choose a screen, window, or application";
  auto popUp = std::make_shared<sys::PopUpButton>(sys::Rect{0, 0, 400, 24}, false);
  popUp->addItemsWithTitles(titles);
  alert.accessoryView = popUp;
  alert.addButtonWithTitle("Select");
  alert.addButtonWithTitle("Cancel");

  const std::int64_t response = userInterface.runModal(alert);
  const std::int64_t selected = popUp->indexOfSelectedItem();
  // "Select" is the first button added, so the order of the addButtonWithTitle calls decides which
  // answer counts as acceptance. The sign test must precede the cast, which would turn -1 into a
  // huge index.
  if (response != sys::kAlertFirstButtonReturn || selected < 0) return std::nullopt;
  return static_cast<std::size_t>(selected);
}

}  // namespace scm::selection
