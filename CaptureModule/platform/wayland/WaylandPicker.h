#pragma once
// The system picker of a Wayland desktop: the portal's own dialog, for one monitor or one
// window. Owned by the desktop's capture service (sharedPicker); thread-safe.
//
// - setActive(true) opens a portal session and its dialog (once: while one is up, later
//   activations wait for it). Share → the pick becomes a content filter for the observers
//   (contentSharingPickerDidUpdate, stream null): a monitor the display of that output, a
//   window a window filter whose id the module keeps with the window's restore token, so the
//   window is then listed and its stream starts without a second dialog. Cancel →
//   contentSharingPickerDidCancel. Any other end (no portal, the bus lost) →
//   contentSharingPickerStartDidFail. The session is closed once the dialog has answered.
// - setActive(false) with the dialog up gives it up (the dialog stays the user's, its session
//   goes once answered); the observers hear nothing.
// - Observer calls come from the worker pool.

#include <memory>

#include "CaptureModule/platform/capture/ContentSharingPicker.h"
#include "CaptureModule/platform/wayland/DesktopContext.h"

namespace scm::wayland {

std::shared_ptr<sc::ContentSharingPicker> makePicker(std::shared_ptr<const DesktopContext> desktop);

}  // namespace scm::wayland
