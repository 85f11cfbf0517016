#pragma once
// The few pieces of the desktop's user interface the module uses: a modal alert with an
// accessory pop-up list, and opening a settings address. Alerts and pop-ups are plain objects
// that the module fills in; the backend runs them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CaptureModule/platform/system/Geometry.h"

namespace scm::sys {

inline constexpr std::int64_t kAlertFirstButtonReturn = 1000;

// NSPopUpButton.
class PopUpButton {
 public:
  PopUpButton(Rect frame, bool pullsDown) : frame_(frame), pullsDown_(pullsDown) {}
  const Rect& frame() const { return frame_; }
  bool pullsDown() const { return pullsDown_; }
  void addItemsWithTitles(const std::vector<std::string>& titles);
  const std::vector<std::string>& itemTitles() const { return titles_; }
  // The selected position, or -1 when nothing is selected. The first item added is selected.
  std::int64_t indexOfSelectedItem() const { return selected_; }
  // Used by the backend while the alert runs (the user's choice). -1 clears the selection.
  void selectItemAtIndex(std::int64_t index);

 private:
  Rect frame_;
  bool pullsDown_;
  std::vector<std::string> titles_;
  std::int64_t selected_ = -1;
};

// NSAlert.
class Alert {
 public:
  std::string messageText;
  std::string informativeText;
  std::shared_ptr<PopUpButton> accessoryView;
  std::vector<std::string> buttonTitles;
  void addButtonWithTitle(std::string title) { buttonTitles.push_back(std::move(title)); }
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;
  // Runs the alert modally on the calling thread (the main thread) and returns the response:
  // kAlertFirstButtonReturn + the index of the pressed button.
  virtual std::int64_t runModal(Alert& alert) = 0;
  // Opens a settings address (NSWorkspace openURL:); the result is ignored.
  virtual void openURL(const std::string& url) = 0;
};

}  // namespace scm::sys
