#pragma once
// GTK on the main queue's thread: started once per process, and a loop that serves GTK's
// events and the main queue's work together while a toolkit window needs the thread.
//
// How the two share the thread: the main queue's thread normally runs the main queue's
// io_context. While a toolkit window is open, one item of that queue runs runLoopUntil(),
// which alternates GLib iterations (waiting at most kTick for an event) with the main queue's
// ready work (a bounded batch each turn, so neither side can starve the other). Nested uses
// (the chooser dialog opened while the picker's loop runs) simply nest. Everything here runs on
// the main thread only.

#include <chrono>
#include <functional>
#include <string>

#include "CaptureModule/platform/runtime/Error.h"

namespace scm::gtk {

inline constexpr std::chrono::milliseconds kTick{5};
inline constexpr std::string_view kErrorDomain = "GtkToolkit";

// Starts GTK on `displayName` (empty: $DISPLAY) the first time; later calls answer the same
// outcome. A different display than the first one is an error: GTK serves one display per
// process here, and once that display is lost (DisplayLoss.h, probed on every call) every call
// answers that error.
// Returns null when GTK is up, else a clear error. Main thread only.
rt::ErrorRef startToolkit(const std::string& displayName);

// Serves GTK and the main queue until `done` answers true or the display is lost (checked after
// every turn). Main thread only.
void runLoopUntil(const std::function<bool()>& done);

}  // namespace scm::gtk
