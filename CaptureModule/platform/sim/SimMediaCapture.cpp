// The simulated microphone: authorization with a scripted prompt, the default device, inputs
// and capture sessions.

#include "CaptureModule/platform/sim/Scheduling.h"
#include "CaptureModule/platform/sim/SimCaptureSession.h"
#include "CaptureModule/platform/sim/SimServices.h"

namespace scm::sim {

namespace {

class Microphone final : public sys::CaptureDevice {
 public:
  std::string uniqueID() const override { return "SimulatedMicrophone"; }
};

class MediaCapture final : public sys::MediaCapture {
 public:
  explicit MediaCapture(std::shared_ptr<DesktopState> desktop)
      : desktop_(std::move(desktop)), microphone_(std::make_shared<Microphone>()) {}

  std::int64_t authorizationStatus(std::string_view) override {
    std::lock_guard lock(desktop_->mutex);
    return desktop_->microphoneStatus;
  }

  void requestAccess(std::string_view, std::function<void(bool)> completion) override {
    bool prompts = false;
    {
      std::lock_guard lock(desktop_->mutex);
      // Whether this request prompts is settled at the call, not at completion. Overlapping
      // requests made while the status is undetermined each count as a prompt.
      prompts = desktop_->microphoneStatus == sys::kAuthorizationNotDetermined;
      if (prompts) ++desktop_->microphonePrompts;
    }
    // The user answers the prompt when the call completes; a decided status is answered
    // without a prompt, still from the platform's thread.
    completeAsync(desktop_->faults.admit({Call::microphoneRequest}),
                  [desktop = desktop_, prompts, completion = std::move(completion)](rt::ErrorRef) {
                    // The admission's error is ignored; the result comes from the status alone.
                    bool granted = false;
                    {
                      std::lock_guard lock(desktop->mutex);
                      // The status is tested again because it may have been decided while the call
                      // was pending. Of two overlapping prompts, the first to complete stores the
                      // answer and the second reports it.
                      if (prompts && desktop->microphoneStatus == sys::kAuthorizationNotDetermined)
                        desktop->microphoneStatus = desktop->microphonePromptAnswer
                                                        ? sys::kAuthorizationAuthorized
                                                        : sys::kAuthorizationDenied;
                      granted = desktop->microphoneStatus == sys::kAuthorizationAuthorized;
                    }
                    // Called after the lock is released, so the completion may query the
                    // authorization status, which takes the same mutex.
                    if (completion) completion(granted);
                  });
  }

  sys::CaptureDeviceRef defaultDevice(std::string_view) override {
    std::lock_guard lock(desktop_->mutex);
    // The same device object is returned each time, or null while no microphone is present.
    return desktop_->microphonePresent ? microphone_ : nullptr;
  }

  sys::CaptureInputRef makeDeviceInput(const sys::CaptureDeviceRef& device,
                                       rt::ErrorRef* error) override {
    // An injected error takes precedence over the one for a null device. The wait happens without
    // the desktop's mutex.
    rt::ErrorRef failure = passSync(desktop_->faults.admit({Call::deviceInput}));
    if (!failure && !device)
      failure = rt::makeError("AVFoundationErrorDomain", -11814, "Cannot Record");
    if (failure) {
      // Written only on failure; on success the caller's variable is left as it was.
      if (error) *error = std::move(failure);
      return nullptr;
    }
    return std::make_shared<sys::CaptureInput>();
  }

  sys::CaptureSessionRef makeCaptureSession() override {
    auto session = SimCaptureSession::make(desktop_);
    std::lock_guard lock(desktop_->mutex);
    // The desktop keeps sessions weakly, since each session owns a reference to the desktop and
    // strong ones would form a cycle. Expired entries are dropped here so the list does not grow
    // with every session made.
    std::erase_if(desktop_->sessions, [](auto& s) { return s.expired(); });
    desktop_->sessions.push_back(session);
    ++desktop_->sessionsMade;
    return session;
  }

  sys::AudioDataOutputRef makeAudioDataOutput() override {
    return std::make_shared<SimAudioDataOutput>();
  }

 private:
  const std::shared_ptr<DesktopState> desktop_;
  const sys::CaptureDeviceRef microphone_;
};

}  // namespace

// Each call creates a separate service with its own device object, but services given the same
// desktop share its permission status and prompt count.
std::shared_ptr<sys::MediaCapture> makeMediaCapture(std::shared_ptr<DesktopState> desktop) {
  return std::make_shared<MediaCapture>(std::move(desktop));
}

}  // namespace scm::sim
