// The simulated user interface: the scripted user answers modal alerts; opened settings
// addresses are recorded.

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/sim/Scheduling.h"
#include "CaptureModule/platform/sim/SimServices.h"

namespace scm::sim {

namespace {

// The user closes a dialog nobody scripted an answer for with its second button.
constexpr DialogAnswer kUnscriptedAnswer{sys::kAlertFirstButtonReturn + 1, -1};

class UserInterface final : public sys::UserInterface {
 public:
  explicit UserInterface(std::shared_ptr<DesktopState> desktop) : desktop_(std::move(desktop)) {}

  std::int64_t runModal(sys::Alert& alert) override {
    ShownDialog shown;
    shown.messageText = alert.messageText;
    shown.informativeText = alert.informativeText;
    shown.buttonTitles = alert.buttonTitles;
    if (alert.accessoryView) {
      shown.itemTitles = alert.accessoryView->itemTitles();
      shown.popUpFrame = alert.accessoryView->frame();
      shown.popUpPullsDown = alert.accessoryView->pullsDown();
    }
    shown.ranOnMainThread = dispatch::isMainThread();
    {
      std::lock_guard lock(desktop_->mutex);
      desktop_->shownDialogs.push_back(std::move(shown));
    }
    // The dialog is up; a held dialog is a user who has not answered yet.
    passSync(desktop_->faults.admit({Call::dialog}));
    DialogAnswer answer = kUnscriptedAnswer;
    {
      std::lock_guard lock(desktop_->mutex);
      if (!desktop_->dialogAnswers.empty()) {
        answer = desktop_->dialogAnswers.front();
        desktop_->dialogAnswers.pop_front();
      }
    }
    if (alert.accessoryView) alert.accessoryView->selectItemAtIndex(answer.selectedIndex);
    return answer.response;
  }

  void openURL(const std::string& url) override {
    bool onMain = dispatch::isMainThread();
    std::lock_guard lock(desktop_->mutex);
    desktop_->openedURLs.push_back(url);
    desktop_->openedURLsOnMainThread.push_back(onMain);
  }

 private:
  const std::shared_ptr<DesktopState> desktop_;
};

}  // namespace

std::shared_ptr<sys::UserInterface> makeUserInterface(std::shared_ptr<DesktopState> desktop) {
  return std::make_shared<UserInterface>(std::move(desktop));
}

}  // namespace scm::sim
