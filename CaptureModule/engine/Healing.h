#pragma once
// Pieces shared by the engine's healing (StallWatchdog.cpp, WindowFollowing.cpp): the scope
// that marks a heal under way, a wait in real time, and the end of an unwanted stream.

#include <chrono>

#include "CaptureModule/engine/CaptureActor.h"

namespace scm::engine {

// Marks the engine as healing its capture (a watchdog restart, a window search) for as long
// as it lives, so that no second heal starts meanwhile and the stream being replaced no
// longer speaks for the capture. Strand only.
class HealingScope {
 public:
  explicit HealingScope(CaptureActor& actor) : actor_(actor) { actor_.healing = true; }
  ~HealingScope() { actor_.healing = false; }
  HealingScope(const HealingScope&) = delete;
  HealingScope& operator=(const HealingScope&) = delete;

 private:
  CaptureActor& actor_;
};

// Waits `duration` of real time, whatever the platform clock's scale, on the caller's
// executor: the healing's bounds are the host's, not platform latencies.
tasks::Task<void> sleepRealFor(std::chrono::nanoseconds duration);

// Stops a stream nobody wants any more (a replacement that came too late); its answer
// changes nothing.
tasks::Task<void> discardStream(sc::StreamRef unwanted);

}  // namespace scm::engine
