#pragma once
// What a stream captures (SCContentFilter). Two filters compare equal exactly when they
// describe the same content: the same single window, or the same display with the same
// included applications and the same excluded applications and windows (order aside).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CaptureModule/platform/capture/ShareableContent.h"

namespace scm::sc {

class ContentFilter : public rt::Object {
 public:
  enum class Kind { display, window };

  // initWithDisplay:excludingApplications:exceptingWindows:
  static std::shared_ptr<const ContentFilter> displayExcludingApplications(
      const DisplayRef& display, const std::vector<RunningApplicationRef>& excluded,
      const std::vector<WindowRef>& exceptingWindows);
  // initWithDisplay:includingApplications:exceptingWindows:
  static std::shared_ptr<const ContentFilter> displayIncludingApplications(
      const DisplayRef& display, const std::vector<RunningApplicationRef>& included,
      const std::vector<WindowRef>& exceptingWindows);
  // initWithDisplay:excludingWindows:
  static std::shared_ptr<const ContentFilter> displayExcludingWindows(
      const DisplayRef& display, const std::vector<WindowRef>& excludedWindows);
  // initWithDesktopIndependentWindow:
  static std::shared_ptr<const ContentFilter> desktopIndependentWindow(const WindowRef& window);

  std::string_view className() const override { return "SCContentFilter"; }
  bool isEqual(const rt::Object& other) const override;
  std::string description() const override;

  Kind kind() const { return kind_; }
  // The display (display filters) or window (window filters) captured.
  std::uint32_t displayID() const { return displayID_; }
  std::uint32_t windowID() const { return windowID_; }
  // For display filters: whether only included applications are captured.
  bool includesOnlyApplications() const { return includeMode_; }
  const std::set<std::string>& applications() const { return applications_; }  // bundle ids
  const std::set<std::uint32_t>& windows() const { return windows_; }  // excluded/excepted
  // For window filters: the window as the snapshot it came from described it (its title,
  // role and application then); null for filters made from numbers alone.
  const WindowRef& window() const { return window_; }

  ContentFilter(Kind kind, std::uint32_t displayID, std::uint32_t windowID, bool includeMode,
                std::set<std::string> applications, std::set<std::uint32_t> windows);

 private:
  Kind kind_;
  std::uint32_t displayID_;
  std::uint32_t windowID_;
  bool includeMode_;
  std::set<std::string> applications_;
  std::set<std::uint32_t> windows_;
  WindowRef window_;
};
using ContentFilterRef = std::shared_ptr<const ContentFilter>;

}  // namespace scm::sc
