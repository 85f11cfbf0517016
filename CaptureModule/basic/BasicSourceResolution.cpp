/*
 * Turns a source type and id into a content filter plus a capture size by looking the id up in the
 * snapshot the caller passes in. Each branch returns a message at its first failure, so a filter
 * is built only from objects found in that snapshot. The engine fails with that message or copies
 * filter and size into its own state.
 */
#include "CaptureModule/basic/BasicSourceResolution.h"

#include <algorithm>

#include "CaptureModule/sources/Dimension.h"
#include "CaptureModule/sources/Identifier.h"

namespace scm::basic {
namespace {

// Returns null when nothing matches, so the element type must accept nullptr; among duplicates the
// first in list order wins.
template <typename List, typename Match>
auto firstWhere(const List& list, Match match) -> typename List::value_type {
  auto it = std::find_if(list.begin(), list.end(), match);
  return it == list.end() ? nullptr : *it;
}

}  // namespace

std::variant<ResolvedSource, RejectedSource> resolveSource(const sc::ShareableContent& content,
                                                           std::string_view type,
                                                           std::string_view id) {
  if (type == "display") {
    auto value = sources::parseIdentifier(id);
    // An id that does not parse leaves this null and so gets the same message as an unknown
    // display.
    sc::DisplayRef display = value ? firstWhere(content.displays, [&](const sc::DisplayRef& d) {
      return d->displayID == *value;
    })
                                   : nullptr;
    if (!display) return RejectedSource{"Screen not found"};
    return ResolvedSource{sc::ContentFilter::displayExcludingApplications(display, {}, {}),
                          display->width, display->height};
  }
  if (type == "window") {
    auto value = sources::parseIdentifier(id);
    sc::WindowRef window = value ? firstWhere(content.windows, [&](const sc::WindowRef& w) {
      return w->windowID == *value;
    })
                                 : nullptr;
    if (!window) return RejectedSource{"Window not found"};
    return ResolvedSource{sc::ContentFilter::desktopIndependentWindow(window),
                          sources::wholeDimension(window->frame.width),
                          sources::wholeDimension(window->frame.height)};
  }
  if (type == "application") {
    sc::RunningApplicationRef application =
        firstWhere(content.applications, [&](const sc::RunningApplicationRef& a) {
          return a->bundleIdentifier == id;
        });
    if (!application) return RejectedSource{"Application not found"};
    // The filter is built on a display, so even an application that was found is rejected without
    // one; the check also keeps front() valid.
    if (content.displays.empty()) return RejectedSource{"No display available for application capture"};
    const sc::DisplayRef& display = content.displays.front();
    // The size is the whole display's, not that of the application's windows: on a 1920 by 1080
    // display it is 1920 by 1080.
    return ResolvedSource{
        sc::ContentFilter::displayIncludingApplications(display, {application}, {}),
        display->width, display->height};
  }
  return RejectedSource{"Unsupported source type"};
}

}  // namespace scm::basic
