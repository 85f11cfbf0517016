/*
 * Builds the manager around its own engine actor and carries host calls to that actor. State reads
 * go through stateQuery, which waits for the engine, or reads directly when already on its strand.
 * Callback setters go through engineUpdate and return before the engine has stored the callback,
 * so data arriving in between still meets the earlier one. The actor is the shared state, and it
 * is read and changed here only on its strand.
 */
#include "CaptureModule/manager/ScreenCaptureManager.h"

#include "CaptureModule/manager/Conventions.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::manager {

std::shared_ptr<ScreenCaptureManager> ScreenCaptureManager::create() {
  return create(platform::current());
}

std::shared_ptr<ScreenCaptureManager> ScreenCaptureManager::create(
    std::shared_ptr<platform::Services> services) {
  // The engine first, then the object around it.
  auto actor = engine::CaptureActor::create(std::move(services));
  // The object must be owned by a shared_ptr from the start, because the setters call
  // shared_from_this.
  return std::make_shared<ScreenCaptureManager>(Token{}, std::move(actor));
}

ScreenCaptureManager::ScreenCaptureManager(Token, std::shared_ptr<engine::CaptureActor> actor)
    : captureActor_(std::move(actor)) {}

bool ScreenCaptureManager::isCapturing() const {
  // The false only fills the result cell until the engine's reading replaces it.
  return stateQuery<bool>(captureActor_, false,
                          [](const engine::CaptureActor& actor) { return actor.isCapturing; });
}

std::optional<std::string> ScreenCaptureManager::errorMessage() const {
  return stateQuery<std::optional<std::string>>(
      captureActor_, std::nullopt,
      [](const engine::CaptureActor& actor) { return actor.errorMessage; });
}

namespace {

// Gives the detached update a share in the manager, which keeps it alive until the task ends.
std::shared_ptr<ScreenCaptureManager> self(ScreenCaptureManager& manager) {
  return std::static_pointer_cast<ScreenCaptureManager>(manager.shared_from_this());
}

}  // namespace

void ScreenCaptureManager::setVideoBufferCallback(SampleBlock callback) {
  // An empty callback leaves the one set earlier in place.
  if (!callback) return;
  engineUpdate(self(*this), [callback](engine::CaptureActor& actor) {
    actor.setVideoCallback([callback](const media::SampleBufferRef& sample) { callback(sample); });
  });
}

void ScreenCaptureManager::setAudioBufferCallback(SampleBlock callback) {
  if (!callback) return;
  engineUpdate(self(*this), [callback](engine::CaptureActor& actor) {
    actor.setAudioCallback([callback](const media::SampleBufferRef& sample) { callback(sample); });
  });
}

void ScreenCaptureManager::setWebRTCVideoCallback(DictionaryBlock callback) {
  if (!callback) return;
  engineUpdate(self(*this), [callback](engine::CaptureActor& actor) {
    // The record is moved across: its pixel bytes are shared, never copied.
    actor.setWebRTCVideoCallback(
        [callback](rt::Dictionary record) { callback(std::move(record)); });
  });
}

void ScreenCaptureManager::setWebRTCAudioCallback(SampleBlock callback) {
  if (!callback) return;
  engineUpdate(self(*this), [callback](engine::CaptureActor& actor) {
    actor.setWebRTCAudioCallback(
        [callback](const media::SampleBufferRef& sample) { callback(sample); });
  });
}

void ScreenCaptureManager::testMethod() { rt::log("Test from ScreenCaptureManager"); }

#if !SCM_BASIC_BUILD
void ScreenCaptureManager::testSetQuality(std::int32_t width, std::int32_t height,
                                          std::int32_t fps) {
  rt::log("📐 TEST: testSetQuality called: " + std::to_string(width) + "x" +
          std::to_string(height) + "@" + std::to_string(fps));
}
#endif

}  // namespace scm::manager
