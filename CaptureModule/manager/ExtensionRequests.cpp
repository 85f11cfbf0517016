// The manager's extensions for C++ hosts (CaptureExtensions.h): settings, statistics and the
// notice callback. None of them is a selector of the runtime class.

#include <cmath>

#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/manager/Conventions.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/runtime/Format.h"

namespace scm::manager {
namespace {

// Both settings share this limit and it is inclusive, so 3600 itself passes. The refusal texts in
// checked spell the number out, so a change here must be made there too.
constexpr double kLongestBoundSeconds = 3600;

rt::ErrorRef refused(const char* field, double value, const char* allowed) {
  return engine::RecordingError::make(std::string("Invalid ") + field + ": " +
                                      rt::formatDouble(value) + " (" + allowed + ")");
}

// Runs on the caller's thread before the engine is touched. The first bad field decides the error,
// and null means both passed.
rt::ErrorRef checked(const engine::CaptureExtensions& extensions) {
  const double watchdog = extensions.watchdogSeconds;
  // The finiteness test is needed because every ordered comparison with NaN is false, so NaN would
  // pass the range checks. 0 and 0.1 are accepted; 0.05 and -1 are refused.
  if (!std::isfinite(watchdog) || (watchdog != 0 && (watchdog < 0.1 || watchdog > kLongestBoundSeconds)))
    return refused("watchdogSeconds", watchdog, "0 turns the watchdog off; else 0.1 to 3600 seconds");
  const double follow = extensions.followWindowSeconds;
  if (!std::isfinite(follow) || follow <= 0 || follow > kLongestBoundSeconds)
    return refused("followWindowSeconds", follow, "more than 0, at most 3600 seconds");
  return nullptr;
}

}  // namespace

rt::ErrorRef ScreenCaptureManager::setCaptureExtensions(
    const engine::CaptureExtensions& extensions) {
  if (rt::ErrorRef error = checked(extensions)) return error;
  // A write sent through the blocking query, so the settings are in place when the caller gets
  // control back. The bool only gives the query a value to carry.
  stateQuery<bool>(captureActor_, false, [extensions](engine::CaptureActor& actor) {
    actor.extensions = extensions;
    return true;
  });
  return nullptr;
}

engine::CaptureExtensions ScreenCaptureManager::captureExtensions() const {
  return stateQuery<engine::CaptureExtensions>(
      captureActor_, {}, [](const engine::CaptureActor& actor) { return actor.extensions; });
}

engine::CaptureStatistics ScreenCaptureManager::captureStatistics() const {
  return stateQuery<engine::CaptureStatistics>(
      captureActor_, {}, [](const engine::CaptureActor& actor) {
        // Filled on the engine's strand together with the other figures. Without a stream a null
        // pointer is passed instead of this empty snapshot.
        sc::StreamHealth::Snapshot current;
        if (actor.stream) current = actor.stream->health().snapshot();
        return actor.health.statistics(actor.isCapturing, actor.stream ? &current : nullptr,
                                       std::chrono::steady_clock::now());
      });
}

// Returns without waiting, so the previous callback may still be in place for a moment afterwards.
void ScreenCaptureManager::setCaptureNoticeCallback(engine::CaptureNoticeCallback callback) {
  engineUpdate(std::static_pointer_cast<ScreenCaptureManager>(shared_from_this()),
               [callback = std::move(callback)](engine::CaptureActor& actor) {
                 actor.noticeCallback = callback;
               });
}

}  // namespace scm::manager
