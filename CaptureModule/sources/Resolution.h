#pragma once
// Turning a source type and identifier into a content filter and a source size, on one
// snapshot of the shareable content. This is the branch logic of the engine's source
// resolution: it writes the branch's log lines and returns what the engine is to store, or
// the message of the RecordingError the engine is to fail with. Pure apart from the log;
// callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/capture/ShareableContent.h"

namespace scm::sources {

// The engine's requested output quality, read before the snapshot was fetched; printed only.
struct RequestedQuality {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t fps = 0;
};

struct ResolvedSource {
  sc::ContentFilterRef filter;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The fallback for an unparseable display identifier answers at once: the engine skips its
  // final check and its success lines.
  bool answeredAtOnce = false;
};

struct RejectedSource {
  std::string message;
};

using Resolution = std::variant<ResolvedSource, RejectedSource>;

// Chooses the branch by `type` ("display" or "screen", "window", "application", anything
// else; exact and case-sensitive) and runs it. The main display is the snapshot's first.
Resolution resolveSource(const sc::ShareableContent& content, std::string_view type,
                         std::string_view id, const RequestedQuality& requested);

}  // namespace scm::sources
