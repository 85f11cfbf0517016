/*
 * Inert and failing implementations of the platform interfaces, handed out as base-class pointers
 * by the factories at the end. They hold little state: a fixed status or error given at
 * construction, and a mutex-guarded flag where a caller can read back what it set. Calls with a
 * direct result answer on the spot, while completions and observer calls go through later() to the
 * worker pool. The failing capture service builds on the other parts here, a failing picker and
 * failing streams, so one error reaches the caller by each of these routes.
 */
#include "CaptureModule/platform/x11/X11Peripherals.h"

#include <asio/post.hpp>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/capture/PickerObservers.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

namespace {

// asio::post never runs the work inside the call, so a caller may hold its own lock while asking
// and take it again in the completion.
void later(std::function<void()> work) { asio::post(tasks::pool(), std::move(work)); }

// Remembers whether it was started and nothing else. Non-null inputs and outputs are accepted and
// then dropped, so the session keeps none of them alive, yet a start, isRunning, stop sequence
// reads back consistently.
class NoCaptureSession final : public sys::CaptureSession {
 public:
  bool canAddInput(const sys::CaptureInputRef& input) override { return input != nullptr; }
  void addInput(sys::CaptureInputRef) override {}
  bool canAddOutput(const sys::CaptureOutputRef& output) override { return output != nullptr; }
  void addOutput(sys::CaptureOutputRef) override {}
  void startRunning() override {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  void stopRunning() override {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
};

// An output that never delivers: there is no device to feed it.
class SilentAudioDataOutput final : public sys::AudioDataOutput {
 public:
  // Both arguments are dropped at once, so the delegate and its queue are not kept alive by this
  // output.
  void setSampleBufferDelegate(std::shared_ptr<sys::AudioSampleBufferDelegate>,
                               std::shared_ptr<dispatch::Queue>) override {}
};

// The status fixed at construction decides both permission answers, whatever media type is asked
// about. Permission and presence are separate: even when authorized, there is no default device
// and no input can be made.
class NoMicrophone final : public sys::MediaCapture {
 public:
  explicit NoMicrophone(std::int64_t status) : status_(status) {}
  std::int64_t authorizationStatus(std::string_view) override { return status_; }
  void requestAccess(std::string_view, std::function<void(bool)> completion) override {
    // Worked out before posting so that the lambda captures a plain bool and not this; the
    // completion may run after the object is gone.
    bool granted = status_ == sys::kAuthorizationAuthorized;
    if (completion) later([completion = std::move(completion), granted] { completion(granted); });
  }
  sys::CaptureDeviceRef defaultDevice(std::string_view) override { return nullptr; }
  sys::CaptureInputRef makeDeviceInput(const sys::CaptureDeviceRef&, rt::ErrorRef* error) override {
    // The error pointer is optional; a caller that passes null learns of the failure from the null
    // result.
    if (error)
      *error = rt::makeError(std::string(kErrorDomain), kErrorUnsupported,
                             "There is no microphone on this desktop");
    return nullptr;
  }
  sys::CaptureSessionRef makeCaptureSession() override {
    return std::make_shared<NoCaptureSession>();
  }
  sys::AudioDataOutputRef makeAudioDataOutput() override {
    return std::make_shared<SilentAudioDataOutput>();
  }

 private:
  const std::int64_t status_;
};

class NoUserInterface final : public sys::UserInterface {
 public:
  std::int64_t runModal(sys::Alert& alert) override {
    // Clears any preselected item, so that a caller reading the list after the cancel does not
    // take a default for the user's choice.
    if (alert.accessoryView) alert.accessoryView->selectItemAtIndex(-1);
    // Returns without waiting, so the calling thread is not blocked as it would be by a real modal
    // dialog.
    return kDialogCancelledResponse;
  }
  void openURL(const std::string&) override {}
};

// Keeps real observer and active state, so callers can register and read back as usual; just the
// start fails. isActive goes on answering the last value set, even after the failure was reported,
// and each further setActive(true) reports it again.
class UnavailablePicker final : public sc::ContentSharingPicker {
 public:
  explicit UnavailablePicker(rt::ErrorRef error) : error_(std::move(error)) {}
  void addObserver(std::weak_ptr<sc::ContentSharingPickerObserver> observer) override {
    observers_.add(std::move(observer));
  }
  void removeObserver(const sc::ContentSharingPickerObserver* observer) override {
    observers_.remove(observer);
  }
  void setActive(bool active) override {
    {
      std::lock_guard lock(mutex_);
      active_ = active;
    }
    if (!active) return;
    // Taken now, so the observers told are those registered at this call and not ones added before
    // the pool gets to it. The entries are weak: an observer destroyed in the meantime is skipped.
    sc::PickerObservers::Snapshot observers = observers_.snapshot();
    later([observers = std::move(observers), error = error_] {
      for (auto& o : observers)
        if (auto live = o.lock()) live->contentSharingPickerStartDidFail(error);
    });
  }
  bool isActive() const override {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  const rt::ErrorRef error_;
  sc::PickerObservers observers_;
  mutable std::mutex mutex_;
  bool active_ = false;  // under mutex_
};

// Refuses an output through the return value and reports start and stop through their completions.
// Stop gives the error too, not success, so a caller must not wait for a clean stop.
class FailedStream final : public sc::Stream {
 public:
  explicit FailedStream(rt::ErrorRef error) : error_(std::move(error)) {}
  rt::ErrorRef addStreamOutput(std::shared_ptr<sc::StreamOutput>, std::int64_t,
                               std::shared_ptr<dispatch::Queue>) override {
    return error_;
  }
  void startCapture(std::function<void(rt::ErrorRef)> completion) override {
    if (completion)
      later([completion = std::move(completion), error = error_] { completion(error); });
  }
  void stopCapture(std::function<void(rt::ErrorRef)> completion) override {
    if (completion)
      later([completion = std::move(completion), error = error_] { completion(error); });
  }

 private:
  const rt::ErrorRef error_;
};

class UnavailableScreenCapture final : public sc::ScreenCaptureService {
 public:
  // picker_ is built from the member error_, because the parameter has already been moved from.
  // This relies on error_ being declared before picker_, since members are initialized in
  // declaration order.
  explicit UnavailableScreenCapture(rt::ErrorRef error)
      : error_(std::move(error)), picker_(makeUnavailablePicker(error_)) {}
  void getShareableContent(bool, bool, sc::ShareableContentCompletion completion) override {
    // The two window switches are dropped: they cannot change a listing that fails.
    getShareableContent(std::move(completion));
  }
  void getShareableContent(sc::ShareableContentCompletion completion) override {
    if (completion)
      later([completion = std::move(completion), error = error_] { completion(nullptr, error); });
  }
  sc::StreamRef makeStream(sc::ContentFilterRef, sc::StreamConfigurationRef,
                           std::shared_ptr<sc::StreamDelegate>) override {
    // The result is not null; the caller meets the error when it adds an output or starts the
    // stream.
    return makeFailedStream(error_);
  }
  std::shared_ptr<sc::ContentSharingPicker> sharedPicker() override { return picker_; }

 private:
  const rt::ErrorRef error_;
  const std::shared_ptr<sc::ContentSharingPicker> picker_;
};

}  // namespace

std::shared_ptr<sys::MediaCapture> makeNoMicrophone(std::int64_t authorizationStatus) {
  return std::make_shared<NoMicrophone>(authorizationStatus);
}

std::shared_ptr<sys::UserInterface> makeNoUserInterface() {
  return std::make_shared<NoUserInterface>();
}

std::shared_ptr<sc::ContentSharingPicker> makeUnavailablePicker(rt::ErrorRef error) {
  return std::make_shared<UnavailablePicker>(std::move(error));
}

// The error for a desktop that works but has no picker, used by X11ScreenCapture::sharedPicker. An
// unavailable desktop passes its own error to makeUnavailablePicker instead.
rt::ErrorRef pickerUnavailableError() {
  return rt::makeError(std::string(kErrorDomain), kErrorUnsupported,
                       "The system content-sharing picker is not available on this X11 desktop");
}

sc::StreamRef makeFailedStream(rt::ErrorRef error) {
  return std::make_shared<FailedStream>(std::move(error));
}

std::shared_ptr<sc::ScreenCaptureService> makeUnavailableScreenCapture(rt::ErrorRef error) {
  return std::make_shared<UnavailableScreenCapture>(std::move(error));
}

}  // namespace scm::x11
