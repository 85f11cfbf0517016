/*
 * Turns a snapshot into a sorted list of dictionaries, one per display and one per application
 * that owns a usable window. Windows are first filtered, then grouped by their owner's bundle
 * identifier, and each group is reduced to its largest window. The boolean entries written while
 * building are read back through flag() for sorting and for the logged counts, so their keys must
 * match in both places.
 */
#include "CaptureModule/sources/Catalogue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/sources/Dimension.h"
#include "CaptureModule/sources/Text.h"

namespace scm::sources {
namespace {

// isSystemBundle looks for these as substrings, ignoring case, so a longer identifier such as
// "com.apple.dock.extra" is left out too.
constexpr std::array<std::string_view, 13> kSystemBundles = {
    "com.apple.dock",
    "com.apple.controlcenter",
    "com.apple.notificationcenterui",
    "com.apple.systemuiserver",
    "com.apple.WindowManager",
    "com.apple.screencaptureui",
    "com.apple.screenshot",
    "com.apple.finder",
    "com.apple.loginwindow",
    "com.apple.SecurityAgent",
    "com.apple.CoreAuthentication",
    "com.apple.Spotlight",
    "com.apple.universalcontrol",
};

// Matched as case-sensitive substrings of the application name: "Google Chrome" is popular,
// "chrome" is not.
constexpr std::array<std::string_view, 17> kPopularNames = {
    "Chrome",   "Safari",          "Firefox",
    "Edge",     "Slack",           "Discord",
    "Telegram", "WhatsApp",        "Visual Studio Code",
    "Xcode",    "IntelliJ IDEA",   "Zoom",
    "Skype",    "Microsoft Teams", "Figma",
    "Sketch",   "Photoshop",
};

// The windows of one application, in the order met, and the name of the first one's owner.
struct ApplicationWindows {
  // The grouping key; later windows join by this alone, even if their owner reports another name.
  std::string bundleIdentifier;
  std::string name;
  std::vector<sc::WindowRef> windows;
};

bool qualifies(const sc::Window& window) {
  // "At least 100" rather than "not less than 100", so NaN frames are left out as well.
  if (!(window.frame.width >= 100.0)) return false;
  if (!(window.frame.height >= 100.0)) return false;
  // This test must come before the owner is dereferenced below, and buildCatalogue relies on it
  // when it dereferences the owner of a window that passed.
  if (!window.owningApplication) return false;
  if (window.owningApplication->applicationName.empty()) return false;
  return !isSystemBundle(window.owningApplication->bundleIdentifier);
}

// `position` counts from 1 and appears only in the name. The entry has no "isPopular" or
// "isApplication" key, which flag() reads as false.
rt::Dictionary displayEntry(const sc::Display& display, std::size_t position) {
  rt::Dictionary entry;
  entry.emplace("type", "display");
  entry.emplace("id", std::to_string(display.displayID));
  entry.emplace("name", "Экран " + std::to_string(position));
  entry.emplace("width", display.width);
  entry.emplace("height", display.height);
  entry.emplace("isDisplay", true);
  return entry;
}

// The list must not be empty, since front() is taken unchecked. The result refers into the list
// and is valid only while that list is unchanged. By area, 800 x 600 (480000) beats 1000 x 400
// (400000), although the latter is wider.
const sc::WindowRef& largestWindow(const std::vector<sc::WindowRef>& windows) {
  const sc::WindowRef* largest = &windows.front();
  double largestArea = (*largest)->frame.width * (*largest)->frame.height;
  for (const sc::WindowRef& window : windows) {
    double area = window->frame.width * window->frame.height;
    if (area > largestArea) {  // strictly greater: the earlier window wins a tie
      largest = &window;
      largestArea = area;
    }
  }
  return *largest;
}

// The entry stands for an application but carries the type and id of its largest window. The title
// falls back to the application name only when the window has none; an empty title is kept.
rt::Dictionary applicationEntry(const ApplicationWindows& application) {
  const sc::Window& window = *largestWindow(application.windows);
  rt::Dictionary entry;
  entry.emplace("type", "window");
  entry.emplace("id", std::to_string(window.windowID));
  entry.emplace("name", application.name);
  entry.emplace("appName", application.name);
  entry.emplace("bundleId", application.bundleIdentifier);
  entry.emplace("title", window.title.value_or(application.name));
  entry.emplace("width", wholeDimension(window.frame.width));
  entry.emplace("height", wholeDimension(window.frame.height));
  entry.emplace("isApplication", true);
  entry.emplace("isPopular", isPopularName(application.name));
  return entry;
}

// A missing key counts as false, so entries need to carry only the flags that apply to them.
bool flag(const rt::Dictionary& entry, std::string_view key) {
  auto it = entry.find(key);
  const bool* value = it == entry.end() ? nullptr : it->second.get<bool>();
  return value && *value;
}

// The view points into the entry's own string, so it must be used before the entry is moved or
// changed.
std::string_view name(const rt::Dictionary& entry) {
  auto it = entry.find("name");
  const std::string* value = it == entry.end() ? nullptr : it->second.string();
  return value ? std::string_view(*value) : std::string_view();
}

// Displays first, then popular applications, then the rest; by name within each group.
void sortCatalogue(std::vector<rt::Dictionary>& entries) {
  struct Keyed {
    // Both flags are negated because false sorts before true: a display has (false, true), a
    // popular application (true, false), any other application (true, true).
    bool notDisplay;
    bool notPopular;
    std::string nameKey;
    rt::Dictionary entry;
  };
  // Keys are computed once per entry here instead of again in every comparison of the sort.
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (rt::Dictionary& entry : entries) {
    bool notDisplay = !flag(entry, "isDisplay");
    bool notPopular = !flag(entry, "isPopular");
    // The key has to be built before the next statement moves the entry away.
    std::string nameKey = canonicalOrderKey(name(entry));
    keyed.push_back(Keyed{notDisplay, notPopular, std::move(nameKey), std::move(entry)});
  }
  // Stable, so entries with equal keys stay in the order in which buildCatalogue added them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.notDisplay, a.notPopular, a.nameKey) <
           std::tie(b.notDisplay, b.notPopular, b.nameKey);
  });
  // The elements were moved from above; they are dropped before the sorted ones are put in.
  entries.clear();
  for (Keyed& k : keyed) entries.push_back(std::move(k.entry));
}

std::size_t countFlag(const std::vector<rt::Dictionary>& entries, std::string_view key) {
  return static_cast<std::size_t>(std::count_if(
      entries.begin(), entries.end(), [key](const rt::Dictionary& e) { return flag(e, key); }));
}

}  // namespace

bool isSystemBundle(std::string_view bundleIdentifier) {
  const std::string lowered = lowercased(bundleIdentifier);
  return std::any_of(kSystemBundles.begin(), kSystemBundles.end(), [&](std::string_view id) {
    return lowered.find(lowercased(id)) != std::string::npos;
  });
}

bool isPopularName(std::string_view name) {
  return std::any_of(kPopularNames.begin(), kPopularNames.end(),
                     [&](std::string_view popular) { return name.find(popular) != name.npos; });
}

std::vector<rt::Dictionary> buildCatalogue(const sc::ShareableContent& content) {
  std::vector<rt::Dictionary> entries;
  for (std::size_t i = 0; i < content.displays.size(); ++i)
    entries.push_back(displayEntry(*content.displays[i], i + 1));

  // Grouped by bundle identifier, kept in the order first met so equal names stay stable.
  std::vector<ApplicationWindows> applications;
  std::map<std::string, std::size_t, std::less<>> indexByBundle;
  for (const sc::WindowRef& window : content.windows) {
    if (!qualifies(*window)) continue;
    const sc::RunningApplication& owner = *window->owningApplication;
    // The stored value is the index the new group is about to get, so the push_back must follow at
    // once whenever `added` is true. Windows of bundles A, B, A get the indexes 0, 1, 0. An index
    // stays valid when the vector grows, where a pointer to a group would not.
    auto [it, added] = indexByBundle.try_emplace(owner.bundleIdentifier, applications.size());
    if (added)
      applications.push_back(ApplicationWindows{owner.bundleIdentifier, owner.applicationName, {}});
    applications[it->second].windows.push_back(window);
  }
  for (const ApplicationWindows& application : applications) {
    // Keeps largestWindow's precondition that a group has at least one window.
    if (application.name.empty() || application.windows.empty()) continue;
    entries.push_back(applicationEntry(application));
  }

  sortCatalogue(entries);
  rt::log("📋 Filtered sources: " + std::to_string(entries.size()) + " items");
  rt::log("   - Displays: " + std::to_string(countFlag(entries, "isDisplay")));
  rt::log("   - Applications: " + std::to_string(countFlag(entries, "isApplication")));
  return entries;
}

}  // namespace scm::sources
