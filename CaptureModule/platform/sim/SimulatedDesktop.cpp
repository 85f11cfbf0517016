/*
 * Gives a test one object that scripts the world and reads back what the services did with it.
 * Setters write to a shared DesktopState that the services, and the streams they make, read on
 * later calls, so a change takes effect without any notification. Plain values are guarded by the
 * state's mutex, while faults, the picker and the production switch are reached without it.
 * Streams and sessions are recorded weakly, so looking at the desktop's lists does not show
 * released ones.
 */
#include "CaptureModule/platform/sim/SimulatedDesktop.h"

#include "CaptureModule/platform/sim/DesktopState.h"
#include "CaptureModule/platform/sim/SimCaptureSession.h"
#include "CaptureModule/platform/sim/SimPicker.h"
#include "CaptureModule/platform/sim/SimServices.h"
#include "CaptureModule/platform/sim/SimStreamImpl.h"

namespace scm::sim {

namespace {

class Desktop final : public SimulatedDesktop {
 public:
  Desktop() : state_(std::make_shared<DesktopState>()) {
    // The picker must be in place before any service is handed out, because sharedPicker reads the
    // pointer without a lock.
    state_->picker = std::make_shared<SimPicker>();
    services_ = std::make_shared<platform::Services>();
    services_->screenCapture = makeScreenCaptureService(state_);
    services_->screenCaptureAccess = makeScreenCaptureAccess(state_);
    services_->mediaCapture = makeMediaCapture(state_);
    services_->userInterface = makeUserInterface(state_);
  }

  std::shared_ptr<platform::Services> services() override { return services_; }

  void setDisplays(std::vector<sc::DisplayRef> displays) override {
    std::lock_guard lock(state_->mutex);
    state_->displays = std::move(displays);
  }
  // Replaces the whole list. A running stream copies displays and windows at each screen tick, so
  // its next frame is drawn from the new list; content snapshots already taken keep the old one.
  void setWindows(std::vector<sc::WindowRef> windows) override {
    std::lock_guard lock(state_->mutex);
    state_->windows = std::move(windows);
  }
  void setApplications(std::vector<sc::RunningApplicationRef> applications) override {
    std::lock_guard lock(state_->mutex);
    state_->applications = std::move(applications);
  }

  void populateDefaultWorld() override {
    using sc::Display;
    using sc::RunningApplication;
    using sc::Window;
    auto safari = std::make_shared<RunningApplication>("com.apple.Safari", "Safari", 401);
    auto slack = std::make_shared<RunningApplication>("com.tinyspeck.slackmacgap", "Slack", 402);
    auto notes = std::make_shared<RunningApplication>("com.apple.Notes", "Notes", 403);
    auto finder = std::make_shared<RunningApplication>("com.apple.finder", "Finder", 404);
    auto dock = std::make_shared<RunningApplication>("com.apple.dock", "Dock", 405);
    // One lock covers the whole change, so a query sees either the old world or the complete new
    // one.
    std::lock_guard lock(state_->mutex);
    state_->displays = {
        std::make_shared<Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080}),
        std::make_shared<Display>(2, 2560, 1440, sys::Rect{1920, 0, 2560, 1440}),
    };
    // Window 103 starts at x 2200 and is 800 wide, so it lies on display 2, which spans 1920 to
    // 4480. Window 105 fills the bottom 80 rows of display 1, from 1000 to 1080.
    state_->windows = {
        std::make_shared<Window>(101, sys::Rect{100, 100, 1200, 800}, "Apple", safari),
        std::make_shared<Window>(102, sys::Rect{300, 200, 1000, 700}, "general - Slack", slack),
        std::make_shared<Window>(103, sys::Rect{2200, 300, 800, 600}, "Notes", notes),
        std::make_shared<Window>(104, sys::Rect{0, 0, 1920, 1080}, std::nullopt, finder, true,
                                 true),
        std::make_shared<Window>(105, sys::Rect{0, 1000, 1920, 80}, std::nullopt, dock),
    };
    // These are the same objects the windows point to, so a window's application can be matched by
    // identity as well as by its values.
    state_->applications = {safari, slack, notes, finder, dock};
    // Permission and microphone settings made earlier are overwritten here, so a test that wants a
    // refusal must set it after this call. The prompt answer is left alone.
    state_->screenCapturePermission = true;
    state_->microphoneStatus = sys::kAuthorizationAuthorized;
    state_->microphonePresent = true;
  }

  void setScreenCapturePermission(bool granted) override {
    std::lock_guard lock(state_->mutex);
    state_->screenCapturePermission = granted;
  }
  void setMicrophoneAuthorization(std::int64_t status) override {
    std::lock_guard lock(state_->mutex);
    state_->microphoneStatus = status;
  }
  void setMicrophonePromptAnswer(bool grant) override {
    std::lock_guard lock(state_->mutex);
    state_->microphonePromptAnswer = grant;
  }
  void setMicrophonePresent(bool present) override {
    std::lock_guard lock(state_->mutex);
    state_->microphonePresent = present;
  }
  std::size_t microphonePromptCount() const override {
    std::lock_guard lock(state_->mutex);
    return state_->microphonePrompts;
  }

  // The state's mutex is not taken here, nor around the admit calls of streams and content
  // queries, so faults has to guard its own data.
  void failNext(Call call, rt::ErrorRef error) override {
    state_->faults.failNext(call, std::move(error));
  }
  void failAlways(Call call, rt::ErrorRef error) override {
    state_->faults.failAlways(call, std::move(error));
  }
  void clearFailures() override { state_->faults.clear(); }
  std::shared_ptr<Gate> hold(Call call) override { return state_->faults.hold(call); }
  void setLatency(Call call, std::chrono::nanoseconds nominal) override {
    state_->faults.setLatency(call, nominal);
  }
  std::size_t callCount(Call call) const override { return state_->faults.callCount(call); }

  // The result holds strong references: while a caller keeps it, a stream its owner released stays
  // alive, goes on producing if it was running, and is not yet reported by releasedWhileRunning.
  std::vector<std::shared_ptr<SimStream>> streams() const override {
    std::lock_guard lock(state_->mutex);
    std::vector<std::shared_ptr<SimStream>> live;
    for (auto& s : state_->streams)
      if (auto stream = s.lock()) live.push_back(std::move(stream));
    return live;
  }
  std::size_t streamsCreated() const override {
    std::lock_guard lock(state_->mutex);
    return state_->streamsMade;
  }
  // Ticks read this flag each time, so it acts on streams already running. Samples sent with push
  // are not affected.
  void setStreamsProduce(bool produce) override { state_->produce.store(produce); }

  // Guarded by its own mutex, since entries come from destructors, which run on whatever thread
  // drops the last reference.
  std::vector<std::string> releasedWhileRunning() const override {
    std::lock_guard lock(state_->releasedMutex);
    return state_->releasedWhileRunning;
  }

  std::vector<std::shared_ptr<sys::CaptureSession>> captureSessions() const override {
    std::lock_guard lock(state_->mutex);
    std::vector<std::shared_ptr<sys::CaptureSession>> live;
    for (auto& s : state_->sessions)
      if (auto session = s.lock()) live.push_back(std::move(session));
    return live;
  }
  std::size_t captureSessionsCreated() const override {
    std::lock_guard lock(state_->mutex);
    return state_->sessionsMade;
  }
  // Sessions are gathered under the lock but delivered to after it, so code reached by a delivery
  // may use the desktop. The strong references keep each session alive until its turn.
  void pushMicrophoneSample(media::SampleBufferRef sample) override {
    std::vector<std::shared_ptr<SimCaptureSession>> sessions;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& s : state_->sessions)
        if (auto session = s.lock()) sessions.push_back(std::move(session));
    }
    for (auto& session : sessions) session->deliver(sample);
  }

  // Each dialog uses up one answer. With one answer queued and two dialogs shown, the second gets
  // the unscripted reply.
  void queueDialogAnswer(DialogAnswer answer) override {
    std::lock_guard lock(state_->mutex);
    state_->dialogAnswers.push_back(answer);
  }
  // A dialog is recorded before it waits for its answer, so one held at a gate is already listed.
  std::vector<ShownDialog> shownDialogs() const override {
    std::lock_guard lock(state_->mutex);
    return state_->shownDialogs;
  }

  std::vector<std::string> openedURLs() const override {
    std::lock_guard lock(state_->mutex);
    return state_->openedURLs;
  }
  // Entry i belongs to entry i of openedURLs, as both are added under one lock. The two lists are
  // read by separate calls, so an address opened in between appears only in the later one.
  std::vector<bool> openedURLsOnMainThread() const override {
    std::lock_guard lock(state_->mutex);
    return state_->openedURLsOnMainThread;
  }

  // Passed on without the state's mutex, so observers called by the picker can use the desktop.
  bool pickerPick(sc::ContentFilterRef filter) override {
    return state_->picker->pick(std::move(filter));
  }
  bool pickerCancel() override { return state_->picker->cancel(); }
  bool pickerFailStart(rt::ErrorRef error) override {
    return state_->picker->failStart(std::move(error));
  }
  std::shared_ptr<sc::ContentSharingPicker> picker() override { return state_->picker; }
  std::size_t pickerObserverCount() const override { return state_->picker->observerCount(); }

 private:
  // Shared with the services, which can therefore go on working after this object is gone.
  const std::shared_ptr<DesktopState> state_;
  std::shared_ptr<platform::Services> services_;
};

}  // namespace

std::shared_ptr<SimulatedDesktop> SimulatedDesktop::create() { return std::make_shared<Desktop>(); }

}  // namespace scm::sim
