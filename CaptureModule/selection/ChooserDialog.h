#pragma once
// The chooser dialog: a modal alert with a pop-up list of titles and the buttons "Select" and
// "Cancel". Runs on the main thread (the user interface's modal loop blocks it until the user
// answers); the caller must not be waiting on the main thread for it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/platform/system/UserInterface.h"

namespace scm::selection {

// Shows the dialog and returns the position the user selected, or nothing when the user
// cancelled, closed the alert with any other response, or selected no item.
std::optional<std::size_t> runChooserDialog(sys::UserInterface& userInterface,
                                            const std::vector<std::string>& titles);

}  // namespace scm::selection
