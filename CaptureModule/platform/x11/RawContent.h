#pragma once
// The raw content of an X desktop as the server reports it: the RandR monitors and the
// top-level windows with their owners. Each call makes its own round trips on the caller's
// thread (never the event thread) and returns a fresh snapshot; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

struct MonitorInfo {
  std::uint32_t id;         // stable and unique while the monitor exists (its RandR name atom)
  std::string name;         // the RandR monitor name ("left", "DP-1", ...)
  int x, y, width, height;  // frame in root (global) coordinates, in pixels
  bool primary = false;
};

struct WindowInfo {
  std::uint32_t id;                  // the client's own top-level window
  int x, y, width, height;           // frame in root coordinates (the client area the client drew)
  std::optional<std::string> title;  // _NET_WM_NAME (UTF-8), else WM_NAME
  std::string instanceName, className;  // WM_CLASS
  std::optional<std::string> role;      // WM_WINDOW_ROLE; none when absent or empty
  std::int32_t pid;                     // X-Resource, then _NET_WM_PID; 0 unknown
  bool viewable;                        // mapped and viewable
  bool hidden;                          // minimised (WM_STATE Iconic or _NET_WM_STATE_HIDDEN)
  bool desktop;                         // _NET_WM_WINDOW_TYPE_DESKTOP
  bool transientUi;  // override-redirect, or a menu/tooltip/notification/dnd type
};

// The RandR 1.5 monitors, primary first, then in the server's order. Without RandR monitors
// the whole screen is one monitor. Throws rt::Failure with a clear error when the connection
// is lost or the server does not answer.
std::vector<MonitorInfo> queryMonitors(XConnection& connection);

// The top-level client windows in stacking order, bottom to top: the window manager's
// _NET_CLIENT_LIST_STACKING, else XQueryTree of the root with WM_STATE (looking one level
// below each child for the client of a frame). A window that vanishes while it is queried is
// left out. Throws rt::Failure with a clear error when the connection is lost.
std::vector<WindowInfo> queryWindows(XConnection& connection);

// The application identifier (bundleIdentifier) of a window's owner: the WM_CLASS class name
// as the client wrote it ("firefox", "org.gnome.Nautilus", "XTerm"), else its instance name,
// else the process's name from /proc/<pid>/comm, else empty (owner unknown). Case is kept: the
// identifier names the same application in every listing, and a host passes it back as is.
std::string applicationIdentifier(const WindowInfo& window);
// The application's name as a user reads it: from the same source, the last dot-separated
// part, with '-' and '_' as spaces and each word capitalised ("Google-chrome" gives "Google
// Chrome", "org.gnome.Nautilus" gives "Nautilus"); empty when the owner is unknown.
std::string applicationName(const WindowInfo& window);

// The process name of a pid (/proc/<pid>/comm, trimmed), empty when unknown.
std::string processName(std::int32_t pid);

}  // namespace scm::x11
