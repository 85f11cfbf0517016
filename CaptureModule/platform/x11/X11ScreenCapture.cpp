/*
 * Turns lists of monitors and windows read over one X connection into shareable content, and hands
 * out streams and a single shared picker for the same desktop. Both listing calls go through
 * `fetch`, which queues the queries, builds the content from their raw results and reports either
 * content or an error. Streams bypass that queue and share the service's connection and audio
 * source. The picker is made on first request, under its own mutex, and kept from then on.
 */
#include "CaptureModule/platform/x11/X11ScreenCapture.h"

#include <asio/post.hpp>
#include <map>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "CaptureModule/platform/x11/X11Peripherals.h"
#include "CaptureModule/platform/x11/X11Stream.h"

namespace scm::x11 {

sc::ShareableContentRef buildShareableContent(const std::vector<MonitorInfo>& monitors,
                                              const std::vector<WindowInfo>& windows,
                                              bool excludingDesktopWindows,
                                              bool onScreenWindowsOnly) {
  auto content = std::make_shared<sc::ShareableContent>();
  // Positions and sizes pass through unscaled: a 1920x1080 monitor placed at x 1920, y 0 gets the
  // frame {1920, 0, 1920, 1080}.
  for (const auto& m : monitors)
    content->displays.push_back(std::make_shared<sc::Display>(
        m.id, m.width, m.height,
        sys::Rect{double(m.x), double(m.y), double(m.width), double(m.height)}));
  // The distinct owners, one object per identifier, in the order first met from the top.
  std::map<std::string, sc::RunningApplicationRef, std::less<>> owners;
  auto ownerOf = [&](const WindowInfo& w) -> sc::RunningApplicationRef {
    std::string identifier = applicationIdentifier(w);
    // A window without an identifier is still listed, but with a null owner and no entry among the
    // applications.
    if (identifier.empty()) return nullptr;
    auto it = owners.find(identifier);
    if (it != owners.end()) return it->second;
    // The name and pid come from the topmost window with this identifier; lower windows that share
    // it reuse the object even if their own pid differs.
    auto app = std::make_shared<sc::RunningApplication>(identifier, applicationName(w), w.pid);
    owners.emplace(identifier, app);
    content->applications.push_back(app);
    return app;
  };
  // Front to back: the topmost window comes first, as a user sees them.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const WindowInfo& w = *it;
    // This runs before the filters below, so an application is listed even when all its windows
    // are left out.
    auto owner = ownerOf(w);
    if (w.transientUi) continue;
    if (excludingDesktopWindows && w.desktop) continue;
    bool onScreen = w.viewable && !w.hidden;
    if (onScreenWindowsOnly && !onScreen) continue;
    content->windows.push_back(std::make_shared<sc::Window>(
        w.id, sys::Rect{double(w.x), double(w.y), double(w.width), double(w.height)}, w.title,
        std::move(owner), onScreen, w.desktop, w.role));
  }
  return content;
}

// Being complete only here, this type keeps other code from calling the constructor, which must be
// public for `make_shared`.
struct X11ScreenCapture::Private {};

X11ScreenCapture::X11ScreenCapture(Private, std::shared_ptr<XConnection> connection,
                                   std::shared_ptr<sc::SystemAudioSource> audio)
    : connection_(std::move(connection)),
      audio_(std::move(audio)),
      queue_(dispatch::makeSerialQueue("X11ScreenCapture.ContentQueue")) {}

std::shared_ptr<X11ScreenCapture> X11ScreenCapture::make(
    std::shared_ptr<XConnection> connection, std::shared_ptr<sc::SystemAudioSource> audio,
    PickerFactory makePicker) {
  // Shared ownership is required: `sharedPicker` passes on `weak_from_this()`, which is empty for
  // an object no `shared_ptr` owns.
  auto service =
      std::make_shared<X11ScreenCapture>(Private{}, std::move(connection), std::move(audio));
  service->makePicker_ = std::move(makePicker);
  return service;
}

void X11ScreenCapture::getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                           sc::ShareableContentCompletion completion) {
  fetch(excludingDesktopWindows, onScreenWindowsOnly, std::move(completion));
}

void X11ScreenCapture::getShareableContent(sc::ShareableContentCompletion completion) {
  fetch(false, false, std::move(completion));
}

void X11ScreenCapture::fetch(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             sc::ShareableContentCompletion completion) {
  // Listings take round trips: they run one at a time on the service's own queue, which also
  // calls the completion.
  queue_->async([connection = connection_, excludingDesktopWindows, onScreenWindowsOnly,
                 completion = std::move(completion)] {
    sc::ShareableContentRef content;
    rt::ErrorRef error;
    try {
      auto monitors = queryMonitors(*connection);
      auto windows = queryWindows(*connection);
      content =
          buildShareableContent(monitors, windows, excludingDesktopWindows, onScreenWindowsOnly);
    } catch (...) {
      error = rt::errorFrom(std::current_exception());
    }
    // Called outside the `try`, so an exception from the completion is not taken for a failed
    // listing and reported by a second call.
    if (completion) completion(std::move(content), std::move(error));
  });
}

sc::StreamRef X11ScreenCapture::makeStream(sc::ContentFilterRef filter,
                                           sc::StreamConfigurationRef configuration,
                                           std::shared_ptr<sc::StreamDelegate> delegate) {
  // The `x11::` is needed because the member of the same name hides the free function.
  return x11::makeStream(connection_, std::move(filter), std::move(configuration),
                         std::move(delegate), audio_);
}

std::shared_ptr<sc::ContentSharingPicker> X11ScreenCapture::sharedPicker() {
  // Held while the factory runs, so concurrent first calls get the same picker; a factory that
  // calls back into `sharedPicker` would deadlock.
  std::lock_guard lock(pickerMutex_);
  if (!picker_) {
    if (makePicker_) picker_ = makePicker_(weak_from_this());
    // Dropped once it has returned, releasing whatever it captured. If it throws, this line is not
    // reached and the next call tries again.
    makePicker_ = nullptr;
    if (!picker_) picker_ = makeUnavailablePicker(pickerUnavailableError());
  }
  return picker_;
}

namespace {

class ScreenCaptureAccess final : public sys::ScreenCaptureAccess {
 public:
  explicit ScreenCaptureAccess(std::shared_ptr<XConnection> connection)
      : connection_(std::move(connection)) {}
  // X11 has no permission model: any client of the display may read it.
  bool preflight() override { return !connection_->lost(); }

 private:
  const std::shared_ptr<XConnection> connection_;
};

}  // namespace

std::shared_ptr<sys::ScreenCaptureAccess> makeScreenCaptureAccess(
    std::shared_ptr<XConnection> connection) {
  return std::make_shared<ScreenCaptureAccess>(std::move(connection));
}

}  // namespace scm::x11
