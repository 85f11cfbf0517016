#pragma once
// What the screen-capture service can capture right now: displays, windows and running
// applications, in the service's own order. Snapshots are immutable.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/platform/runtime/Object.h"
#include "CaptureModule/platform/system/Geometry.h"

namespace scm::sc {

class RunningApplication : public rt::Object {
 public:
  RunningApplication(std::string bundleIdentifier, std::string applicationName,
                     std::int32_t processID = 0)
      : bundleIdentifier(std::move(bundleIdentifier)),
        applicationName(std::move(applicationName)),
        processID(processID) {}
  std::string_view className() const override { return "SCRunningApplication"; }

  const std::string bundleIdentifier;
  const std::string applicationName;
  // The default 0 equals no getpid() result, so the picker's test for its own window cannot match
  // an application built without an ID.
  const std::int32_t processID;
};
using RunningApplicationRef = std::shared_ptr<const RunningApplication>;

class Display : public rt::Object {
 public:
  Display(std::uint32_t displayID, std::int64_t width, std::int64_t height, sys::Rect frame)
      : displayID(displayID), width(width), height(height), frame(frame) {}
  std::string_view className() const override { return "SCDisplay"; }

  const std::uint32_t displayID;
  // The picker labels and scales a screen by these, not by frame: 1920 by 1080 gives a 192 by 108
  // thumbnail.
  const std::int64_t width;
  const std::int64_t height;
  const sys::Rect frame;
};
using DisplayRef = std::shared_ptr<const Display>;

class Window : public rt::Object {
 public:
  Window(std::uint32_t windowID, sys::Rect frame, std::optional<std::string> title,
         RunningApplicationRef owningApplication, bool onScreen = true, bool isDesktop = false,
         std::optional<std::string> role = std::nullopt)
      : windowID(windowID),
        frame(frame),
        title(std::move(title)),
        owningApplication(std::move(owningApplication)),
        onScreen(onScreen),
        isDesktop(isDesktop),
        role(std::move(role)) {}
  std::string_view className() const override { return "SCWindow"; }

  const std::uint32_t windowID;
  const sys::Rect frame;
  const std::optional<std::string> title;
  const RunningApplicationRef owningApplication;  // may be null
  const bool onScreen;
  const bool isDesktop;  // a desktop window (wallpaper, icons)
  // What the window is to its program ("browser", "preferences"), where the desktop says:
  // stable across the program's restarts, unlike the window's number.
  const std::optional<std::string> role;
};
using WindowRef = std::shared_ptr<const Window>;

class ShareableContent : public rt::Object {
 public:
  std::string_view className() const override { return "SCShareableContent"; }

  // Order matters: the picker names screens by position, so the first entry becomes "Screen 1".
  std::vector<DisplayRef> displays;
  std::vector<WindowRef> windows;
  std::vector<RunningApplicationRef> applications;
};
using ShareableContentRef = std::shared_ptr<const ShareableContent>;

}  // namespace scm::sc
