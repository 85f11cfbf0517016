// requestMicrophoneAccess: makes sure the process may record from the microphone.
#include <cassert>
#include <memory>
#include <string>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/system/AsyncCalls.h"

namespace scm::engine {

namespace {
constexpr const char* kMicrophonePrivacySettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
constexpr const char* kDeniedMessage = "Microphone access denied.";
}  // namespace

// The strand is given up only while the user answers the prompt (not-determined status);
// errorMessage may change meanwhile. Every call asks the platform again: nothing is cached.
tasks::Task<void> CaptureActor::requestMicrophoneAccess() {
  auto body = [self = shared_from_this()]() -> tasks::Task<void> {
    assert(self->onStrand());
    sys::MediaCapture& media = *self->services().mediaCapture;
    switch (media.authorizationStatus(sys::kMediaTypeAudio)) {
      case sys::kAuthorizationAuthorized:
        rt::log("Microphone access granted");
        co_return;
      case sys::kAuthorizationRestricted:
      case sys::kAuthorizationDenied: {
        rt::log("Microphone access denied or restricted");
        self->errorMessage = kDeniedMessage;
        // The user can only change an earlier refusal in the settings; the caller is not told
        // whether the page opened.
        dispatch::mainQueue().async([userInterface = self->services().userInterface] {
          userInterface->openURL(kMicrophonePrivacySettings);
        });
        fail("Microphone access denied");
      }
      case sys::kAuthorizationNotDetermined: {
        auto answer = sys::requestAccess(media, sys::kMediaTypeAudio);
        const bool granted = co_await std::move(answer);
        assert(self->onStrand());
        if (granted) {
          rt::log("Microphone access obtained");
          co_return;
        }
        rt::log("Microphone access denied");
        self->errorMessage = kDeniedMessage;
        fail("Microphone access denied");
      }
      default:
        fail("Unknown microphone access status");
    }
  };
  auto entered = tasks::enterWith(strand(), std::move(body));
  co_await std::move(entered);
}

}  // namespace scm::engine
