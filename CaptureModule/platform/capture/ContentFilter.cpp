/*
 * Builds immutable descriptions of what to capture, either one display with sets of applications
 * and windows or one single window, and compares and prints them. The factories reduce the objects
 * they are given to plain identifiers, and the three display factories share one helper. A missing
 * display or window gives a null filter, which callers must check for. Equality and the printed
 * text work on those stored identifiers.
 */
#include "CaptureModule/platform/capture/ContentFilter.h"

#include <sstream>

namespace scm::sc {
namespace {

// The set drops duplicates and fixes an order, so filters built from differently ordered lists
// still compare equal. Null entries are skipped, and applications sharing a bundle identifier
// become one entry.
std::set<std::string> bundleIdentifiers(const std::vector<RunningApplicationRef>& applications) {
  std::set<std::string> ids;
  for (const auto& app : applications)
    if (app) ids.insert(app->bundleIdentifier);
  return ids;
}

std::set<std::uint32_t> windowIDs(const std::vector<WindowRef>& windows) {
  std::set<std::uint32_t> ids;
  for (const auto& window : windows)
    if (window) ids.insert(window->windowID);
  return ids;
}

// The separator starts empty and becomes a comma after the first item, so {3, 7} gives "[3, 7]"
// and an empty set gives "[]".
template <typename T>
std::string join(const std::set<T>& items) {
  std::ostringstream out;
  out << '[';
  const char* separator = "";
  for (const auto& item : items) {
    out << separator << item;
    separator = ", ";
  }
  out << ']';
  return out.str();
}

// Only the display's ID is copied; the display object itself is not kept. The window ID is set to
// 0 because this kind does not use it.
std::shared_ptr<const ContentFilter> displayFilter(const DisplayRef& display, bool includeMode,
                                                   std::set<std::string> applications,
                                                   std::set<std::uint32_t> windows) {
  if (!display) return nullptr;
  return std::make_shared<const ContentFilter>(ContentFilter::Kind::display, display->displayID,
                                               0, includeMode, std::move(applications),
                                               std::move(windows));
}

}  // namespace

ContentFilter::ContentFilter(Kind kind, std::uint32_t displayID, std::uint32_t windowID,
                             bool includeMode, std::set<std::string> applications,
                             std::set<std::uint32_t> windows)
    : kind_(kind),
      displayID_(displayID),
      windowID_(windowID),
      includeMode_(includeMode),
      applications_(std::move(applications)),
      windows_(std::move(windows)) {}

std::shared_ptr<const ContentFilter> ContentFilter::displayExcludingApplications(
    const DisplayRef& display, const std::vector<RunningApplicationRef>& excluded,
    const std::vector<WindowRef>& exceptingWindows) {
  return displayFilter(display, false, bundleIdentifiers(excluded), windowIDs(exceptingWindows));
}

std::shared_ptr<const ContentFilter> ContentFilter::displayIncludingApplications(
    const DisplayRef& display, const std::vector<RunningApplicationRef>& included,
    const std::vector<WindowRef>& exceptingWindows) {
  return displayFilter(display, true, bundleIdentifiers(included), windowIDs(exceptingWindows));
}

// With no applications and include mode off, the result equals that of
// displayExcludingApplications given an empty application list and the same windows.
std::shared_ptr<const ContentFilter> ContentFilter::displayExcludingWindows(
    const DisplayRef& display, const std::vector<WindowRef>& excludedWindows) {
  return displayFilter(display, false, {}, windowIDs(excludedWindows));
}

std::shared_ptr<const ContentFilter> ContentFilter::desktopIndependentWindow(
    const WindowRef& window) {
  if (!window) return nullptr;
  // Created non-const so that the window can be attached below; callers receive it as const.
  auto filter = std::make_shared<ContentFilter>(Kind::window, 0, window->windowID, false,
                                                std::set<std::string>{},
                                                std::set<std::uint32_t>{});
  filter->window_ = window;
  return filter;
}

// The kinds must match first, since each kind compares different fields. Window filters compare by
// window ID alone, so two separate window objects with the same ID give equal filters.
bool ContentFilter::isEqual(const rt::Object& other) const {
  const auto* filter = dynamic_cast<const ContentFilter*>(&other);
  if (!filter || filter->kind_ != kind_) return false;
  if (kind_ == Kind::window) return filter->windowID_ == windowID_;
  return filter->displayID_ == displayID_ && filter->includeMode_ == includeMode_ &&
         filter->applications_ == applications_ && filter->windows_ == windows_;
}

// For display 1 without applications and with window 42 excluded, the text is "<SCContentFilter:
// display 1, excluding applications [], windows [42]>".
std::string ContentFilter::description() const {
  std::ostringstream out;
  out << "<SCContentFilter: ";
  if (kind_ == Kind::window) {
    out << "window " << windowID_;
  } else {
    out << "display " << displayID_ << (includeMode_ ? ", including " : ", excluding ")
        << "applications " << join(applications_) << ", windows " << join(windows_);
  }
  out << '>';
  return out.str();
}

}  // namespace scm::sc
