/*
 * Turns a snapshot of shareable content into readable text and logs it. The task fetches the
 * snapshot, passes it to the pure builder, and swaps in the failure text if either step throws, so
 * success and failure leave through the same log call and return.
 */
#include "CaptureModule/diagnostics/DisplayReport.h"

#include <algorithm>
#include <exception>

#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/system/Geometry.h"

namespace scm::diagnostics {

namespace {
// The heading in the report spells out its own 5, so a change here must be made there too.
constexpr std::size_t kListedWindows = 5;
}

std::string buildDisplayReport(const sc::ShareableContent& content) {
  std::string report = "=== DISPLAY DIAGNOSTIC INFO ===\n";
  report += "Number of displays: " + std::to_string(content.displays.size()) + "\n";
  report += "\n";
  std::size_t n = 0;
  for (const sc::DisplayRef& display : content.displays) {
    report += "Display #" + std::to_string(++n) + ":\n";
    report += "  - Display ID: " + std::to_string(display->displayID) + "\n";
    report += "  - Size: " + std::to_string(display->width) + " x " +
              std::to_string(display->height) + "\n";
    report += "  - Frame: " + sys::description(display->frame) + "\n";
    report += "\n";
  }
  report += "Number of windows: " + std::to_string(content.windows.size()) + "\n";
  report += "First 5 windows:\n";
  // With 3 windows this gives 3, with none 0, so the index below stays inside the list.
  const std::size_t listed = std::min(kListedWindows, content.windows.size());
  for (std::size_t i = 0; i < listed; ++i) {
    // A window without a title still gets its line, with a fallback text.
    const sc::Window& window = *content.windows[i];
    report += "  - Window ID: " + std::to_string(window.windowID) +
              ", Title: " + window.title.value_or("No title") + "\n";
  }
  return report;
}

std::string failedDisplayReport(const rt::Error& error) {
  return "Failed to get display info: " + error.localizedDescription();
}

tasks::Task<std::string> displayReport(std::shared_ptr<sc::ScreenCaptureService> service) {
  std::string report;
  try {
    sc::ShareableContentRef content =
        co_await sc::fetchShareableContentOnMainThread(std::move(service), true, true);
    report = buildDisplayReport(*content);
  } catch (...) {
    // Any exception becomes text here, including one thrown while the report is built; the caller
    // can tell failure only by the wording.
    report = failedDisplayReport(*rt::errorFrom(std::current_exception()));
  }
  rt::log(report);
  co_return report;
}

}  // namespace scm::diagnostics
