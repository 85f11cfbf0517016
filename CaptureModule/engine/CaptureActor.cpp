/*
 * Builds capture actors, keeps a process-wide list of them, and holds the strand-bound setters for
 * their settings and callbacks. Creation wires the output delegate back to the finished actor
 * before listing it. The list has its own mutex because actors are created and listed outside any
 * one strand, while the setters take no lock and rely on running on the actor's strand.
 */
#include "CaptureModule/engine/CaptureActor.h"

#include <algorithm>
#include <cassert>
#include <mutex>

#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Immortal.h"

namespace scm::engine {
namespace {

// Weak, so the list keeps no actor alive; expired entries are dropped as new actors come.
struct LiveActors {
  std::mutex mutex;
  std::vector<std::weak_ptr<CaptureActor>> actors;
};

LiveActors& liveActors() {
  static tasks::Immortal<LiveActors> live;
  return live.value;
}

}  // namespace

// The delegate needs a weak reference, which exists only once a shared_ptr owns the actor, so the
// constructor cannot set it. Erasing keeps the order of the remaining entries, so the list stays
// oldest first.
std::shared_ptr<CaptureActor> CaptureActor::create(std::shared_ptr<platform::Services> services) {
  auto actor = std::make_shared<CaptureActor>(Token{}, std::move(services), tasks::makeStrand());
  // The delegate's back reference is set once the actor is fully built.
  actor->outputDelegate->setActor(std::weak_ptr<delivery::SampleReceiver>(actor));
  LiveActors& live = liveActors();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.actors, [](const auto& a) { return a.expired(); });
  live.actors.push_back(actor);
  return actor;
}

std::vector<std::shared_ptr<CaptureActor>> CaptureActor::liveInstances() {
  std::vector<std::shared_ptr<CaptureActor>> alive;
  LiveActors& live = liveActors();
  std::lock_guard lock(live.mutex);
  // Locking turns a weak entry into an owning one, or null if the actor is already going away. The
  // result therefore keeps its actors alive until the caller drops it.
  for (auto& a : live.actors)
    if (auto actor = a.lock()) alive.push_back(std::move(actor));
  return alive;
}

// Members are initialized in declaration order, not in the order written here: the delegate copies
// the strand before strand_ takes it by move. Declaring strand_ ahead of outputDelegate would hand
// the delegate a moved-from strand.
CaptureActor::CaptureActor(Token, std::shared_ptr<platform::Services> services,
                           tasks::Strand strand)
    : sampleBufferQueue(dispatch::makeSerialQueue("ScreenCaptureManager.SampleBufferQueue")),
      outputDelegate(std::make_shared<delivery::CaptureOutputDelegate>(strand)),
      services_(std::move(services)),
      strand_(std::move(strand)) {}

CaptureActor::~CaptureActor() = default;

#if !SCM_BASIC_BUILD
void CaptureActor::setCaptureMode(CaptureMode mode) {
  assert(onStrand());
  captureMode = mode;
  rt::log("📹 Capture mode set to: " + std::string(caseName(mode)));
}

void CaptureActor::setCaptureQuality(std::int64_t width, std::int64_t height, std::int64_t fps) {
  assert(onStrand());
  rt::log("📐 Setting capture quality: " + std::to_string(width) + "x" + std::to_string(height) +
          " @ " + std::to_string(fps) + " fps");
  // Each value is clamped on its own, so the aspect ratio may change: 5000x1000 at 120 fps becomes
  // 3840x1000 at 60, and 0x0 at 0 becomes 320x240 at 5.
  requestedWidth = std::max<std::int64_t>(320, std::min<std::int64_t>(3840, width));
  requestedHeight = std::max<std::int64_t>(240, std::min<std::int64_t>(2160, height));
  requestedFPS = std::max<std::int64_t>(5, std::min<std::int64_t>(60, fps));
  rt::log("📐 Validated quality: " + std::to_string(requestedWidth) + "x" +
          std::to_string(requestedHeight) + " @ " + std::to_string(requestedFPS) + " fps");
}

void CaptureActor::setDirectVideoCallback(DirectVideoCallback callback) {
  assert(onStrand());
  directVideoCallback = std::move(callback);
}

void CaptureActor::setDirectAudioCallback(SampleCallback callback) {
  assert(onStrand());
  directAudioCallback = std::move(callback);
}
#endif

void CaptureActor::setVideoCallback(SampleCallback callback) {
  assert(onStrand());
  videoBufferCallback = std::move(callback);
}

void CaptureActor::setAudioCallback(SampleCallback callback) {
  assert(onStrand());
  audioBufferCallback = std::move(callback);
}

void CaptureActor::setWebRTCVideoCallback(RecordCallback callback) {
  assert(onStrand());
  webrtcVideoCallback = std::move(callback);
}

void CaptureActor::setWebRTCAudioCallback(SampleCallback callback) {
  assert(onStrand());
  webrtcAudioCallback = std::move(callback);
}

// Replaces an earlier completion without calling it.
void CaptureActor::setPickerCompletion(PickerCompletion completion) {
  assert(onStrand());
  pickerCompletion = std::move(completion);
}

// Returns a copy, so the caller can clear the field first and still call what it got.
PickerCompletion CaptureActor::getPickerCompletion() const {
  assert(onStrand());
  return pickerCompletion;
}

void CaptureActor::clearPickerCompletion() {
  assert(onStrand());
  pickerCompletion = nullptr;
}

}  // namespace scm::engine
