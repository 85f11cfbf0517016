// Placeholder until source resolution and the catalogue land.
#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"

namespace scm::engine {

tasks::Task<void> CaptureActor::setCaptureSource(std::string, std::string) {
  fail("Not implemented");
  co_return;
}

tasks::Task<sc::DisplayRef> CaptureActor::getMainDisplay() { co_return nullptr; }

tasks::Task<std::vector<rt::Dictionary>> CaptureActor::getAvailableSources() { co_return {}; }

}  // namespace scm::engine
