#pragma once
// What one simulated desktop knows: the scripted world, the permission and device switches,
// the scripted user answers and what the user was shown, the switchboard of faults and gates,
// and the streams and sessions alive. Shared (by std::shared_ptr) between the desktop object
// and every simulated service, stream and session made from it; it refers to streams and
// sessions only weakly, so releasing one really ends it. Guarded by `mutex` except where a
// field says otherwise.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureModule/platform/capture/ShareableContent.h"
#include "CaptureModule/platform/sim/Faults.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"

namespace scm::sim {

class SimStreamImpl;
class SimCaptureSession;
class SimPicker;

struct DesktopState {
  Faults faults;                    // thread-safe on its own
  std::atomic<bool> produce{true};  // streams and sessions generate samples

  mutable std::mutex mutex;
  std::vector<sc::DisplayRef> displays;
  std::vector<sc::WindowRef> windows;
  std::vector<sc::RunningApplicationRef> applications;

  bool screenCapturePermission = true;
  std::int64_t microphoneStatus = 3;  // authorized
  bool microphonePromptAnswer = true;
  bool microphonePresent = true;
  std::size_t microphonePrompts = 0;

  std::deque<DialogAnswer> dialogAnswers;
  std::vector<ShownDialog> shownDialogs;
  std::vector<std::string> openedURLs;
  std::vector<bool> openedURLsOnMainThread;

  std::vector<std::weak_ptr<SimStreamImpl>> streams;
  std::size_t streamsMade = 0;
  std::vector<std::weak_ptr<SimCaptureSession>> sessions;
  std::size_t sessionsMade = 0;

  std::shared_ptr<SimPicker> picker;  // set once at creation

  // Streams and sessions released while still running (described), for the tests' check that
  // nothing is left capturing without an owner. A lock of its own: a release may happen
  // anywhere, also while `mutex` is held.
  std::mutex releasedMutex;
  std::vector<std::string> releasedWhileRunning;
  void noteReleasedWhileRunning(std::string what) {
    std::lock_guard lock(releasedMutex);
    releasedWhileRunning.push_back(std::move(what));
  }
};

}  // namespace scm::sim
