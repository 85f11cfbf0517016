#pragma once
// The screen-capture service of an X desktop: shareable content from RandR monitors and the
// top-level windows, streams from x11::makeStream, the shared picker; and the screen-capture
// permission, which X11 does not have (granted while the display is open and not lost).
// Thread-safe. Listings run on the service's own serial queue; completions are called there,
// never on the X event thread.

#include <memory>

#include "CaptureModule/platform/capture/ScreenCaptureService.h"
#include "CaptureModule/platform/capture/SystemAudio.h"
#include "CaptureModule/platform/system/ScreenCaptureAccess.h"
#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

// Builds the shareable content from raw lists (no server involved): displays from monitors,
// windows (transient interface windows left out; desktop and off-screen ones by the switches),
// their owning applications, and the distinct applications in first-met order.
sc::ShareableContentRef buildShareableContent(const std::vector<MonitorInfo>& monitors,
                                              const std::vector<WindowInfo>& windows,
                                              bool excludingDesktopWindows,
                                              bool onScreenWindowsOnly);

class X11ScreenCapture final : public sc::ScreenCaptureService,
                               public std::enable_shared_from_this<X11ScreenCapture> {
 public:
  using PickerFactory = std::function<std::shared_ptr<sc::ContentSharingPicker>(
      std::weak_ptr<sc::ScreenCaptureService>)>;
  static std::shared_ptr<X11ScreenCapture> make(std::shared_ptr<XConnection> connection,
                                                std::shared_ptr<sc::SystemAudioSource> audio,
                                                PickerFactory makePicker);

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           sc::ShareableContentCompletion completion) override;
  void getShareableContent(sc::ShareableContentCompletion completion) override;
  sc::StreamRef makeStream(sc::ContentFilterRef filter, sc::StreamConfigurationRef configuration,
                           std::shared_ptr<sc::StreamDelegate> delegate) override;
  std::shared_ptr<sc::ContentSharingPicker> sharedPicker() override;

  const std::shared_ptr<XConnection>& connection() const { return connection_; }

  struct Private;
  X11ScreenCapture(Private, std::shared_ptr<XConnection> connection,
                   std::shared_ptr<sc::SystemAudioSource> audio);

 private:
  void fetch(bool excludingDesktopWindows, bool onScreenWindowsOnly,
             sc::ShareableContentCompletion completion);

  const std::shared_ptr<XConnection> connection_;
  const std::shared_ptr<sc::SystemAudioSource> audio_;
  const std::shared_ptr<dispatch::Queue> queue_;
  std::mutex pickerMutex_;
  PickerFactory makePicker_;                          // under pickerMutex_; used once
  std::shared_ptr<sc::ContentSharingPicker> picker_;  // under pickerMutex_
};

// Screen-capture permission on X11: granted while the display is open and not lost.
std::shared_ptr<sys::ScreenCaptureAccess> makeScreenCaptureAccess(
    std::shared_ptr<XConnection> connection);

}  // namespace scm::x11
