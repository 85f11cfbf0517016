// Source resolution of the basic build, the engine's side: a fresh snapshot, then the fields
// are written only on success. A failure leaves an earlier source in place.

#include <cassert>
#include <variant>

#include "CaptureModule/basic/BasicSourceResolution.h"
#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"

namespace scm::engine {

tasks::Task<void> CaptureActor::setCaptureSource(std::string type, std::string id) {
  auto body = [self = shared_from_this(), type = std::move(type),
               id = std::move(id)]() -> tasks::Task<void> {
    co_await self->waitForStopToFinish();
    assert(self->onStrand());
    sc::ShareableContentRef content = co_await sc::fetchShareableContentOnMainThread(
        self->services().screenCapture, true, true);
    assert(self->onStrand());
    // A stop that began while the snapshot was fetched finishes its reset first.
    co_await self->waitForStopToFinish();
    auto resolution = basic::resolveSource(*content, type, id);
    if (auto* rejected = std::get_if<basic::RejectedSource>(&resolution)) fail(rejected->message);
    auto& resolved = std::get<basic::ResolvedSource>(resolution);
    self->contentFilter = resolved.filter;
    self->captureWidth = resolved.width;
    self->captureHeight = resolved.height;
  };
  co_return co_await tasks::enterWith(strand(), std::move(body));
}

}  // namespace scm::engine
