/*
 * Picks a branch by source type, searches the snapshot in it, and returns either a content filter
 * with its source size or a rejection message. Display requests and unknown types fall back to the
 * first display of the snapshot, while window and application requests are refused when nothing
 * matches. The requested quality only reaches the log and never changes the result. A snapshot may
 * hold no displays, so each branch that needs the main display tests it for null before building a
 * filter.
 */
#include "CaptureModule/sources/Resolution.h"

#include <optional>

#include "CaptureModule/platform/runtime/Format.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/sources/Dimension.h"
#include "CaptureModule/sources/Identifier.h"
#include "CaptureModule/sources/Text.h"

namespace scm::sources {
namespace {

std::string size(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

void logRequestedQuality(const RequestedQuality& requested) {
  rt::log("📐 Requested quality: " + size(requested.width, requested.height) + " @ " +
          std::to_string(requested.fps) + " fps");
}

// Dereferences display for its size, so callers must pass a non-null reference. No application is
// named for exclusion.
ResolvedSource wholeDisplay(const sc::DisplayRef& display) {
  return ResolvedSource{sc::ContentFilter::displayExcludingApplications(display, {}, {}),
                        display->width, display->height};
}

// Null when the snapshot has no displays; each caller turns that into its own rejection message.
sc::DisplayRef mainDisplay(const sc::ShareableContent& content) {
  return content.displays.empty() ? nullptr : content.displays.front();
}

// Text such as "screen:7 " is cleaned to "7" and matched by number against displayID. Unparseable
// text and an unknown number both end at the main display, but only the first case sets
// answeredAtOnce and logs the requested quality.
Resolution resolveDisplay(const sc::ShareableContent& content, std::string_view id,
                          const RequestedQuality& requested) {
  const std::string cleaned = cleanDisplayIdentifier(id, /*trim=*/true);
  rt::log("🔍 Cleaned display ID: '" + cleaned + "'");
  const std::optional<std::uint32_t> value = parseIdentifier(cleaned);
  if (!value) {
    rt::log("❌ Cannot parse display ID as UInt32: '" + cleaned + "'");
    sc::DisplayRef main = mainDisplay(content);
    if (!main) return RejectedSource{"Invalid display ID and no fallback available"};
    rt::log("⚠️ Using main display as fallback: " + std::to_string(main->displayID));
    ResolvedSource resolved = wholeDisplay(main);
    resolved.answeredAtOnce = true;
    rt::log("✅ Main display configured: source size " + size(resolved.width, resolved.height));
    logRequestedQuality(requested);
    return resolved;
  }
  for (const sc::DisplayRef& display : content.displays) {
    if (display->displayID != *value) continue;
    rt::log("✅ Found display: " + std::to_string(display->displayID) +
            ", source size: " + size(display->width, display->height));
    ResolvedSource resolved = wholeDisplay(display);
    rt::log("📐 Source dimensions: " + size(resolved.width, resolved.height));
    logRequestedQuality(requested);
    return resolved;
  }
  // The number parsed but no display carries it. The fallback leaves answeredAtOnce false, so the
  // engine does not skip its final check here.
  sc::DisplayRef main = mainDisplay(content);
  if (!main) return RejectedSource{"No displays available"};
  rt::log("⚠️ Using main display as fallback");
  return wholeDisplay(main);
}

// Unlike the display branch, this one has no fallback: a window that is missing or too small is an
// error. Only surrounding whitespace is removed, so " 12" finds window 12 but "screen:12" is
// refused.
Resolution resolveWindow(const sc::ShareableContent& content, std::string_view id,
                         const RequestedQuality& requested) {
  const std::string trimmed = trimWhitespace(id);
  const std::optional<std::uint32_t> value = parseIdentifier(trimmed);
  if (!value) {
    rt::log("❌ Invalid window ID: '" + trimmed + "'");
    return RejectedSource{"Invalid window ID"};
  }
  sc::WindowRef window;
  for (const sc::WindowRef& candidate : content.windows) {
    if (candidate->windowID == *value) {
      window = candidate;
      break;
    }
  }
  if (!window) {
    rt::log("❌ Window not found with ID: " + std::to_string(*value));
    return RejectedSource{"Window not found"};
  }
  const double width = window->frame.width;
  const double height = window->frame.height;
  // Written as "at least 10" so that a frame the platform reports as NaN is refused too.
  if (!(width >= 10.0) || !(height >= 10.0)) {
    rt::log("⚠️ Window too small: " + rt::formatDouble(width) + "x" + rt::formatDouble(height));
    return RejectedSource{"Window too small for capture"};
  }
  // The minimum was tested on the untruncated frame, so a width of 9.9 has already been refused,
  // while 10.7 is stored as 10.
  ResolvedSource resolved{sc::ContentFilter::desktopIndependentWindow(window),
                          wholeDimension(width), wholeDimension(height)};
  rt::log("✅ Found window: source size " + size(resolved.width, resolved.height));
  logRequestedQuality(requested);
  return resolved;
}

// The identifier is compared with the bundle identifier exactly as given, without trimming or case
// folding. If several running applications share it, only the first in the snapshot goes into the
// filter.
Resolution resolveApplication(const sc::ShareableContent& content, std::string_view id,
                              const RequestedQuality& requested) {
  sc::RunningApplicationRef application;
  for (const sc::RunningApplicationRef& candidate : content.applications) {
    if (candidate->bundleIdentifier == id) {
      application = candidate;
      break;
    }
  }
  if (!application) {
    rt::log("❌ Application not found with bundle ID: " + std::string(id));
    return RejectedSource{"Application not found"};
  }
  sc::DisplayRef main = mainDisplay(content);
  if (!main) return RejectedSource{"No display available for application capture"};
  // The filter is built on the main display, so the source size is that display's and not the size
  // of the application's windows.
  ResolvedSource resolved{sc::ContentFilter::displayIncludingApplications(main, {application}, {}),
                          main->width, main->height};
  rt::log("✅ Found application: " + application->applicationName);
  rt::log("📐 Source size: " + size(resolved.width, resolved.height));
  logRequestedQuality(requested);
  return resolved;
}

// Takes no identifier, since an unknown type gives no rule for reading one; the result depends on
// the main display alone.
Resolution resolveOtherType(const sc::ShareableContent& content, std::string_view type) {
  rt::log("❌ Unsupported source type: " + std::string(type));
  sc::DisplayRef main = mainDisplay(content);
  if (!main) return RejectedSource{"Unsupported source type and no fallback"};
  rt::log("⚠️ Using main display as fallback for unknown type");
  return wholeDisplay(main);
}

}  // namespace

// Application entries from the catalogue carry type "window" and a window id, so they take the
// window branch. The "application" branch expects a bundle identifier instead.
Resolution resolveSource(const sc::ShareableContent& content, std::string_view type,
                         std::string_view id, const RequestedQuality& requested) {
  if (type == "display" || type == "screen") return resolveDisplay(content, id, requested);
  if (type == "window") return resolveWindow(content, id, requested);
  if (type == "application") return resolveApplication(content, id, requested);
  return resolveOtherType(content, type);
}

}  // namespace scm::sources
