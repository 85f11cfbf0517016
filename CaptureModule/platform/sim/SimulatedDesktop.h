#pragma once
// The simulated desktop: a real backend of every platform service, on a scripted world.
// Displays, windows and applications are set by the test (or the demo host); permission
// answers and the microphone's presence are switches; every platform call can be made to fail
// with a given error or be held at a gate until the test releases it; started streams produce
// frames and audio on the platform clock, from a pool of queueDepth pixel buffers that they
// recycle; the chooser dialog and the system picker are answered by script; opened settings
// addresses are recorded. All methods are thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/sim/SimStream.h"

namespace scm::sim {

// Platform calls that can be failed, held or slowed.
enum class Call {
  shareableContent,   // getShareableContent (both forms)
  addStreamOutput,    // Stream::addStreamOutput (screen or audio)
  addScreenOutput,    // only screen outputs
  addAudioOutput,     // only audio outputs
  streamStart,        // Stream::startCapture
  streamStop,         // Stream::stopCapture
  microphoneRequest,  // MediaCapture::requestAccess (fail: not applicable; hold/latency)
  deviceInput,        // MediaCapture::makeDeviceInput
  sessionAddInput,    // CaptureSession::canAddInput answers false when failed
  sessionAddOutput,   // CaptureSession::canAddOutput answers false when failed
  dialog,             // UserInterface::runModal (hold/latency)
};

// A gate holds every call of its kind that arrives while it is closed. The test waits until
// a call is held, acts, then opens the gate; held calls then go on in order.
class Gate {
 public:
  virtual ~Gate() = default;
  // Blocks until at least `count` calls have reached the gate, or the timeout passes.
  virtual bool waitUntilHeld(std::size_t count = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  virtual std::size_t heldCount() const = 0;
  // Lets every held call (and every later one) through.
  virtual void open() = 0;
  // Lets only the held asynchronous call at `index` (in arrival order) go on, on a worker
  // thread; the gate stays closed. False when no such call is held. For tests that choose the
  // order of every completion.
  virtual bool releaseOne(std::size_t index) = 0;
};

// How the simulated user answers the chooser dialog: a response (1000 for the first button,
// 1001 for the second, ...) and the pop-up position to select (-1 for none).
struct DialogAnswer {
  std::int64_t response = 1000;
  std::int64_t selectedIndex = 0;
};

// What a shown dialog looked like (recorded when it ran).
struct ShownDialog {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttonTitles;
  std::vector<std::string> itemTitles;
  sys::Rect popUpFrame;
  bool popUpPullsDown = false;
  bool ranOnMainThread = false;
};

class SimulatedDesktop : public std::enable_shared_from_this<SimulatedDesktop> {
 public:
  static std::shared_ptr<SimulatedDesktop> create();
  virtual ~SimulatedDesktop() = default;

  // The services backed by this desktop (install with platform::install).
  virtual std::shared_ptr<platform::Services> services() = 0;

  // The world. Snapshots are taken at each getShareableContent call.
  virtual void setDisplays(std::vector<sc::DisplayRef> displays) = 0;
  virtual void setWindows(std::vector<sc::WindowRef> windows) = 0;
  virtual void setApplications(std::vector<sc::RunningApplicationRef> applications) = 0;
  // A typical desktop: two displays (1920x1080 at the origin, 2560x1440 to its right), a few
  // application windows (Safari, Slack, Notes, Finder's desktop, the Dock) and system audio.
  virtual void populateDefaultWorld() = 0;

  // Permissions and devices.
  virtual void setScreenCapturePermission(bool granted) = 0;
  virtual void setMicrophoneAuthorization(std::int64_t status) = 0;  // 0..3 or any value
  // The answer to an access prompt (authorization not determined); a grant sets status 3,
  // a refusal status 2.
  virtual void setMicrophonePromptAnswer(bool grant) = 0;
  virtual void setMicrophonePresent(bool present) = 0;
  virtual std::size_t microphonePromptCount() const = 0;

  // Faults, gates and latency. failNext errors queue up: each fails one call.
  virtual void failNext(Call call, rt::ErrorRef error) = 0;
  virtual void failAlways(Call call, rt::ErrorRef error) = 0;
  virtual void clearFailures() = 0;
  // A new closed gate for calls of that kind (replacing an earlier gate, which keeps what it
  // already holds until it is opened). Whether a call fails is decided when it is made; a
  // held call goes on as soon as the gate opens.
  virtual std::shared_ptr<Gate> hold(Call call) = 0;
  // Nominal latency before the call completes (scaled by the platform clock). Asynchronous
  // calls default to 1 ms, synchronous ones (outputs, inputs, the dialog) to none.
  virtual void setLatency(Call call, std::chrono::nanoseconds nominal) = 0;
  // How many calls of that kind were made.
  virtual std::size_t callCount(Call call) const = 0;

  // Streams still alive, in creation order. The desktop holds streams weakly: a stream its
  // owner released ends (stops producing) like a real one.
  virtual std::vector<std::shared_ptr<SimStream>> streams() const = 0;
  // Streams made since the desktop was created, released ones included.
  virtual std::size_t streamsCreated() const = 0;
  // Whether started streams generate frames and audio on their own (default true).
  virtual void setStreamsProduce(bool produce) = 0;

  // Streams and sessions that were released while still running, described in the order of
  // their release. A real service would have kept them running with no owner left to stop them.
  virtual std::vector<std::string> releasedWhileRunning() const = 0;

  // Microphone capture sessions still alive, in creation order (held weakly, as streams).
  virtual std::vector<std::shared_ptr<sys::CaptureSession>> captureSessions() const = 0;
  virtual std::size_t captureSessionsCreated() const = 0;
  // Delivers a sample through every running session's audio data output (on its queue).
  virtual void pushMicrophoneSample(media::SampleBufferRef sample) = 0;

  // The chooser dialog: answers are used in order; without one, the dialog is cancelled
  // (response 1001, no selection).
  virtual void queueDialogAnswer(DialogAnswer answer) = 0;
  virtual std::vector<ShownDialog> shownDialogs() const = 0;

  // Settings addresses opened, in order, and whether each was opened on the main thread.
  virtual std::vector<std::string> openedURLs() const = 0;
  virtual std::vector<bool> openedURLsOnMainThread() const = 0;

  // The system picker: while it is active, these call its observers on a picker thread.
  // Each returns false (and calls nobody) when the picker is inactive.
  virtual bool pickerPick(sc::ContentFilterRef filter) = 0;
  virtual bool pickerCancel() = 0;
  virtual bool pickerFailStart(rt::ErrorRef error) = 0;
  virtual std::shared_ptr<sc::ContentSharingPicker> picker() = 0;
  virtual std::size_t pickerObserverCount() const = 0;
};

}  // namespace scm::sim
