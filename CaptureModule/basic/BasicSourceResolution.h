#pragma once
// Source resolution of the basic build: a display by its plain identifier, a window by its
// identifier (no minimum size), an application's windows on the first display. No prefixes are
// removed, nothing is trimmed, there is no fallback to the main display and nothing is logged.
// Pure; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/capture/ShareableContent.h"

namespace scm::basic {

struct ResolvedSource {
  sc::ContentFilterRef filter;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The message of the RecordingError to fail with.
struct RejectedSource {
  std::string message;
};

std::variant<ResolvedSource, RejectedSource> resolveSource(const sc::ShareableContent& content,
                                                           std::string_view type,
                                                           std::string_view id);

}  // namespace scm::basic
