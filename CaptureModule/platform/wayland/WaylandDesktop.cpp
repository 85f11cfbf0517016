/*
 * Assembles the platform services of a Wayland desktop around one shared DesktopContext, which
 * holds the bus connection, the restore tokens and the options. openDesktop() fills that context
 * first and then hands it to the capture and access services, which treat it as constant. A bus
 * that cannot be opened does not stop this: the reason is stored in the context and surfaces when
 * access is checked. Listing content reads the context's outputs and tokens and makes no portal
 * request, while streams and the picker are created elsewhere from the same context.
 */
#include "CaptureModule/platform/wayland/WaylandDesktop.h"

#include <cstdlib>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/wayland/DesktopContext.h"
#include "CaptureModule/platform/wayland/LogOnce.h"
#include "CaptureModule/platform/wayland/ScreenCastPortal.h"
#include "CaptureModule/platform/wayland/WaylandPicker.h"
#include "CaptureModule/platform/wayland/WaylandStream.h"
#include "CaptureModule/platform/x11/X11Peripherals.h"

namespace scm::wayland {

// Puts every error of this backend under kErrorDomain. Callers compare domain and code together,
// since a code such as 5 says nothing without its domain.
rt::ErrorRef makeError(ErrorCode code, std::string message) {
  return rt::makeError(std::string(kErrorDomain), code, std::move(message));
}

// The first usable source wins: the option, XDG_STATE_HOME, HOME, then /tmp. XDG_STATE_HOME counts
// only as an absolute path, so "state" or an empty value is passed over. With just HOME=/home/u
// the result is /home/u/.local/state/scm-capture-module.
std::string tokenFolder(const WaylandOptions& options) {
  std::string state = options.stateFolder;
  if (state.empty())
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') state = xdg;
  if (state.empty())
    if (const char* home = std::getenv("HOME"); home && *home)
      state = std::string(home) + "/.local/state";
  if (state.empty()) state = "/tmp";
  return state + "/scm-capture-module";
}

namespace {

class WaylandScreenCapture final : public sc::ScreenCaptureService,
                                   public std::enable_shared_from_this<WaylandScreenCapture> {
 public:
  WaylandScreenCapture(std::shared_ptr<const DesktopContext> desktop,
                       std::shared_ptr<sc::SystemAudioSource> audio)
      : desktop_(std::move(desktop)),
        audio_(std::move(audio)),
        queue_(dispatch::makeSerialQueue("WaylandScreenCapture.ContentQueue")) {}

  // The two flags are ignored, so both overloads give the same list.
  void getShareableContent(bool, bool, sc::ShareableContentCompletion completion) override {
    getShareableContent(std::move(completion));
  }

  void getShareableContent(sc::ShareableContentCompletion completion) override {
    // The task copies the context pointer and does not use `this`, so it can outlive the service.
    // The completion is called outside the try block: an exception it throws cannot lead to a
    // second call. When listing fails, content is still null and error is set.
    queue_->async([desktop = desktop_, completion = std::move(completion)] {
      sc::ShareableContentRef content;
      rt::ErrorRef error;
      try {
        content = listContent(*desktop);
      } catch (...) {
        error = rt::errorFrom(std::current_exception());
      }
      if (completion) completion(std::move(content), std::move(error));
    });
  }

  sc::StreamRef makeStream(sc::ContentFilterRef filter, sc::StreamConfigurationRef configuration,
                           std::shared_ptr<sc::StreamDelegate> delegate) override {
    return WaylandStream::make(desktop_, std::move(filter), std::move(configuration),
                               std::move(delegate), audio_);
  }

  std::shared_ptr<sc::ContentSharingPicker> sharedPicker() override {
    // Created on first use; the lock makes simultaneous first callers get the same picker.
    std::lock_guard lock(mutex_);
    if (!picker_) picker_ = makePicker(desktop_);
    return picker_;
  }

  // Displays from the outputs; windows as far as the user granted them (see the header).
  static sc::ShareableContentRef listContent(const DesktopContext& desktop) {
    auto content = std::make_shared<sc::ShareableContent>();
    for (const auto& o : desktop.outputs())
      content->displays.push_back(std::make_shared<sc::Display>(
          o.id, o.width, o.height,
          sys::Rect{double(o.x), double(o.y), double(o.width), double(o.height)}));
    const std::string prefix = "window:";
    for (const auto& t : desktop.tokens->all()) {
      // rfind with position 0 is a starts-with test. "window:123" passes and yields id 123; keys
      // of other kinds are skipped.
      if (t.key.rfind(prefix, 0) != 0) continue;
      auto id =
          static_cast<std::uint32_t>(std::strtoul(t.key.c_str() + prefix.size(), nullptr, 10));
      // strtoul gives 0 when no digits follow the prefix, as in "window:abc", so such an entry is
      // left out.
      if (id == 0) continue;
      std::optional<std::string> title;
      if (!t.title.empty()) title = t.title;
      // The position is unknown and set to 0,0. A token stored by the picker has no size or title
      // either, which gives an empty rectangle and no title.
      content->windows.push_back(std::make_shared<sc::Window>(
          id, sys::Rect{0, 0, double(t.width), double(t.height)}, title, nullptr));
    }
    return content;
  }

 private:
  const std::shared_ptr<const DesktopContext> desktop_;
  const std::shared_ptr<sc::SystemAudioSource> audio_;
  const std::shared_ptr<dispatch::Queue> queue_;
  std::mutex mutex_;
  std::shared_ptr<sc::ContentSharingPicker> picker_;  // under mutex_
};

// Screen capture on Wayland is granted by the portal, per source, in its dialog: the access
// a host can check beforehand is whether that portal answers.
class PortalAccess final : public sys::ScreenCaptureAccess {
 public:
  explicit PortalAccess(std::shared_ptr<const DesktopContext> desktop)
      : desktop_(std::move(desktop)) {}
  // Finds the reason capture is unavailable, and no reason means access. A missing or lost bus is
  // answered from stored state; otherwise the portal is asked, which can block the caller for the
  // bus's bound plus a second.
  bool preflight() override {
    rt::ErrorRef why = desktop_->bus ? (desktop_->bus->lost() ? desktop_->bus->lostError()
                                                              : probeScreenCast(desktop_->bus))
                                     : desktop_->noBus;
    if (why)
      logOnce("⚠️ Wayland desktop: screen capture is unavailable: " +
              why->localizedDescription());
    return !why;
  }

 private:
  const std::shared_ptr<const DesktopContext> desktop_;
};

}  // namespace

// Opens a bus for this one question. The temporary lives until the full expression ends, so it
// outlasts the blocking probe. An rt::Failure from opening becomes the returned reason; other
// exceptions pass through.
rt::ErrorRef probePortal(const WaylandOptions& options) {
  try {
    return probeScreenCast(Bus::open(options.busAddress, options.callBound));
  } catch (const rt::Failure& failure) {
    return failure.error();
  }
}

std::shared_ptr<platform::Services> openDesktop(WaylandOptions options,
                                                DesktopPeripherals peripherals) {
  auto desktop = std::make_shared<DesktopContext>();
  // Must come before the options are moved into the context on the next statement, since
  // tokenFolder() still reads them.
  desktop->tokens = std::make_shared<RestoreTokens>(tokenFolder(options));
  desktop->options = std::move(options);
  try {
    desktop->bus = Bus::open(desktop->options.busAddress, desktop->options.callBound);
  } catch (const rt::Failure& failure) {
    // bus stays null in this case, and PortalAccess then takes its reason from noBus.
    desktop->noBus = failure.error();
    rt::log("⚠️ Wayland desktop: " + failure.error()->localizedDescription() +
            "; every capture fails with it");
  }
  // The peripherals are tested for these messages before they are moved from below.
  if (!peripherals.systemAudio)
    rt::log("ℹ️ Wayland desktop: no sound server backend; system audio is unavailable");
  if (!peripherals.userInterface)
    rt::log("ℹ️ Wayland desktop: no toolkit backend; the chooser dialog is cancelled");

  // The context is complete by now and is not written again here. The services read it without a
  // lock, so later changes to these fields would need one.
  auto services = std::make_shared<platform::Services>();
  services->screenCapture =
      std::make_shared<WaylandScreenCapture>(desktop, std::move(peripherals.systemAudio));
  services->screenCaptureAccess = std::make_shared<PortalAccess>(desktop);
  services->mediaCapture = peripherals.mediaCapture
                               ? std::move(peripherals.mediaCapture)
                               : x11::makeNoMicrophone(sys::kAuthorizationAuthorized);
  services->userInterface =
      peripherals.userInterface ? std::move(peripherals.userInterface) : x11::makeNoUserInterface();
  return services;
}

}  // namespace scm::wayland
