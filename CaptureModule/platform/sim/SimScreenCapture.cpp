// The simulated screen-capture service and its permission preflight.

#include <algorithm>

#include "CaptureModule/platform/sim/Scheduling.h"
#include "CaptureModule/platform/sim/SimPicker.h"
#include "CaptureModule/platform/sim/SimServices.h"
#include "CaptureModule/platform/sim/SimStreamImpl.h"

namespace scm::sim {

namespace {

// Answers content queries from the desktop's shared state and registers new streams in it. The
// permission flag is not consulted here; ScreenCaptureAccess below reports it, and a query fails
// only through an error from faults.
class ScreenCapture final : public sc::ScreenCaptureService {
 public:
  explicit ScreenCapture(std::shared_ptr<DesktopState> desktop) : desktop_(std::move(desktop)) {}

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           sc::ShareableContentCompletion completion) override {
    fetch(
        [=](const sc::Window& w) {
          // With both flags set, a window must be on screen and not be a desktop window; a false
          // flag drops nothing. fetch calls this while it holds the desktop's mutex, so it must
          // not take that lock.
          return !(excludingDesktopWindows && w.isDesktop) && !(onScreenWindowsOnly && !w.onScreen);
        },
        std::move(completion));
  }

  void getShareableContent(sc::ShareableContentCompletion completion) override {
    fetch([](const sc::Window&) { return true; }, std::move(completion));
  }

  sc::StreamRef makeStream(sc::ContentFilterRef filter, sc::StreamConfigurationRef configuration,
                           std::shared_ptr<sc::StreamDelegate> delegate) override {
    auto stream = SimStreamImpl::make(desktop_, std::move(filter), std::move(configuration),
                                      std::move(delegate));
    std::lock_guard lock(desktop_->mutex);
    // Dropping dead entries keeps the list short and leaves the rest in creation order. If two
    // streams were made and released, the third call leaves one entry while streamsMade reads 3.
    std::erase_if(desktop_->streams, [](auto& s) { return s.expired(); });
    desktop_->streams.push_back(stream);
    ++desktop_->streamsMade;
    return stream;
  }

  // Needs no lock: the Desktop constructor sets the pointer before it makes this service.
  std::shared_ptr<sc::ContentSharingPicker> sharedPicker() override { return desktop_->picker; }

 private:
  template <typename Keep>
  void fetch(Keep keep, sc::ShareableContentCompletion completion) {
    // The snapshot is the world as it is when the call is made.
    auto snapshot = std::make_shared<sc::ShareableContent>();
    {
      std::lock_guard lock(desktop_->mutex);
      snapshot->displays = desktop_->displays;
      snapshot->applications = desktop_->applications;
      for (auto& w : desktop_->windows)
        if (keep(*w)) snapshot->windows.push_back(w);
    }
    // Runs after the mutex is released, so a held query does not block the desktop. The completion
    // gets either content or an error, with null for the other.
    completeAsync(desktop_->faults.admit({Call::shareableContent}),
                  [snapshot, completion = std::move(completion)](rt::ErrorRef error) {
                    if (error)
                      completion(nullptr, std::move(error));
                    else
                      completion(snapshot, nullptr);
                  });
  }

  // Shared ownership lets the service outlive the desktop object that made it.
  const std::shared_ptr<DesktopState> desktop_;
};

class ScreenCaptureAccess final : public sys::ScreenCaptureAccess {
 public:
  explicit ScreenCaptureAccess(std::shared_ptr<DesktopState> desktop)
      : desktop_(std::move(desktop)) {}
  bool preflight() override {
    std::lock_guard lock(desktop_->mutex);
    return desktop_->screenCapturePermission;
  }

 private:
  const std::shared_ptr<DesktopState> desktop_;
};

}  // namespace

std::shared_ptr<sc::ScreenCaptureService> makeScreenCaptureService(
    std::shared_ptr<DesktopState> desktop) {
  return std::make_shared<ScreenCapture>(std::move(desktop));
}

std::shared_ptr<sys::ScreenCaptureAccess> makeScreenCaptureAccess(
    std::shared_ptr<DesktopState> desktop) {
  return std::make_shared<ScreenCaptureAccess>(std::move(desktop));
}

}  // namespace scm::sim
