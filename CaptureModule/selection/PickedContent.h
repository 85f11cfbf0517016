#pragma once
// Which window or display of a snapshot a filter picked in the system picker describes. The
// platform's filter equality is the only test: a window matches when its desktop-independent
// window filter equals the picked one, a display when its filter that excludes no windows
// does. Windows are tried first, in the snapshot's order; the first match wins. Any thread.

#include <optional>

#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/capture/ShareableContent.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::selection {

// The picker result {"type": "window" | "display", "id": decimal identifier}, or nothing when
// no window and no display matches (applications have no result).
std::optional<rt::Dictionary> pickedContent(const sc::ShareableContent& content,
                                            const sc::ContentFilter& picked);

}  // namespace scm::selection
