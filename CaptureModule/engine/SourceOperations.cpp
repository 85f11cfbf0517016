// Source resolution, the main display and the source catalogue: the engine's side. The
// branch logic, the catalogue and their log lines live in the sources library; here the
// snapshot is fetched and the engine's fields are written.
#include <cassert>
#include <exception>
#include <variant>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/sources/Catalogue.h"
#include "CaptureModule/sources/Resolution.h"

namespace scm::engine {

// Each strand body is named before it is awaited: GCC 12 destroys a lambda temporary that
// appears inside a co_await expression twice.

tasks::Task<void> CaptureActor::setCaptureSource(std::string type, std::string id) {
  auto body = [self = shared_from_this(), type = std::move(type),
               id = std::move(id)]() -> tasks::Task<void> {
    co_await self->waitForStopToFinish();
    assert(self->onStrand());
    rt::log("🔍 setCaptureSource called with type: " + type + ", id: " + id);
    self->contentFilter = nullptr;
    const sources::RequestedQuality requested{self->requestedWidth, self->requestedHeight,
                                              self->requestedFPS};
    rt::ErrorRef error;
    try {
      // The engine is free while the snapshot is fetched; a start that runs meanwhile
      // finds no filter.
      sc::ShareableContentRef content = co_await sc::fetchShareableContentOnMainThread(
          self->services().screenCapture, true, true);
      assert(self->onStrand());
      // A stop that began while the snapshot was fetched finishes its reset before this
      // resolution writes its result.
      co_await self->waitForStopToFinish();
      rt::log("✅ Got shareable content with " + std::to_string(content->displays.size()) +
              " displays and " + std::to_string(content->windows.size()) + " windows");
      sources::Resolution resolution = sources::resolveSource(*content, type, id, requested);
      if (auto* rejected = std::get_if<sources::RejectedSource>(&resolution))
        fail(rejected->message);
      auto& resolved = std::get<sources::ResolvedSource>(resolution);
      self->contentFilter = resolved.filter;
      self->captureWidth = resolved.width;
      self->captureHeight = resolved.height;
      if (resolved.answeredAtOnce) co_return;
      if (!self->contentFilter) {
        rt::log("❌ Content filter is nil after setup");
        fail("Failed to create content filter");
      }
      rt::log("✅ setCaptureSource completed successfully");
      rt::log("📐 Will capture from " + std::to_string(self->captureWidth) + "x" +
              std::to_string(self->captureHeight) + " source");
      rt::log("📐 Will output at " + std::to_string(self->requestedWidth) + "x" +
              std::to_string(self->requestedHeight) + " @ " + std::to_string(self->requestedFPS) +
              " fps");
      co_return;
    } catch (...) {
      error = rt::errorFrom(std::current_exception());
    }
    assert(self->onStrand());
    rt::log("❌ setCaptureSource error: " + error->description());
    self->contentFilter = nullptr;
    self->captureWidth = 0;
    self->captureHeight = 0;
    rt::raise(error);
  };
  co_return co_await tasks::enterWith(strand(), std::move(body));
}

tasks::Task<sc::DisplayRef> CaptureActor::getMainDisplay() {
  auto body = [self = shared_from_this()]() -> tasks::Task<sc::DisplayRef> {
    assert(self->onStrand());
    // Fetched on the engine itself (not in a main-thread task), as the start expects.
    sc::ShareableContentRef content =
        co_await sc::fetchShareableContent(*self->services().screenCapture, true, true);
    assert(self->onStrand());
    co_return content->displays.empty() ? nullptr : content->displays.front();
  };
  co_return co_await tasks::enterWith(strand(), std::move(body));
}

tasks::Task<std::vector<rt::Dictionary>> CaptureActor::getAvailableSources() {
  auto body = [self = shared_from_this()]() -> tasks::Task<std::vector<rt::Dictionary>> {
    assert(self->onStrand());
    sc::ShareableContentRef content =
        co_await sc::fetchShareableContentOnMainThread(self->services().screenCapture, true, true);
    assert(self->onStrand());
    co_return sources::buildCatalogue(*content);
  };
  co_return co_await tasks::enterWith(strand(), std::move(body));
}

}  // namespace scm::engine
