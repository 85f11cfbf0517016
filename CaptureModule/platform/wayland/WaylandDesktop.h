#pragma once
// The whole platform of a Wayland desktop: screen capture through the desktop's ScreenCast
// portal (xdg-desktop-portal over D-Bus) and PipeWire, the portal's own dialog as the system
// picker, plus the peripherals that other backends supply (the sound server, the toolkit).
// Made once per desktop by platform/default or a test; the services are thread-safe.
//
// What can be listed and what must be granted
// -------------------------------------------
// A Wayland client sees the compositor's outputs (wl_output with xdg-output: name,
// description, logical position and size) but never another program's windows; pixels of
// anything come only from the portal, after the user agreed in the desktop's dialog or
// through a restore token of an earlier agreement. So:
// - getShareableContent lists every output as a display. Its displayID is a hash of the
//   output's name (its connector, "Meta-0", "DP-1"), so a host that keeps an id finds the same
//   monitor again in the next process and the next session. Positions and sizes are the
//   logical ones (xdg-output; wl_output's mode divided by its scale without it).
// - Windows are listed only as far as the user granted them: one per window restore token the
//   module holds (RestoreTokens), with its size and title where they are known (a window
//   picked in the dialog has neither: the portal only says the size of the monitor-sized
//   stream whose crop the window is). Applications: none (the portal never says which program
//   owns what the user picked).
// - A display id becomes a portal session like this: a restore token held for that display
//   starts without a dialog (SelectSources with persist_mode=2 and the token, then Start). With
//   no token, or when the portal does not accept it, the portal's dialog asks the user; what
//   the user picks is what is captured. When the pick is another monitor than the one asked for
//   (told apart by the stream's position and size against the outputs), the stream still
//   captures the pick, and says so in one log line naming both; the token of the pick is kept
//   under the pick's id, never under the id that was asked for. A window id without a token
//   asks the dialog for a window.
// - Restore tokens live in one file of the module's own, <state folder>/scm-capture-module/
//   restore-tokens, mode 0600, one line per source. A token is taken out of the file when a
//   Start uses it and the token that Start answers is put back, so a token the portal rejected
//   (the Start fails, or shows the dialog) is gone, and the dialog is asked again — once, by
//   the same start, when the Start with a token failed outright.
// - The system picker (WaylandPicker) is the portal's dialog for a monitor or a window: the
//   pick becomes the content filter its observers get (a window pick is first kept as a token,
//   so it is then listed and its stream starts without a second dialog); Cancel is the
//   picker's cancel.
//
// Threads: the portal's D-Bus traffic runs on the Bus's own GLib thread, PipeWire on its own
// loop thread (PwLoop); the module's work and every completion and delegate call come from
// the worker pool. Every D-Bus call and wait is bounded by WaylandOptions::callBound, except
// the user's own time in the dialog; a session is never closed while its dialog is open: a
// start given up during its dialog fails at once, and its session is closed once the user has
// answered the dialog (the GNOME portal neither survives a session closed under its dialog nor
// takes the dialog down reliably on Request.Close).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/x11/X11Desktop.h"

namespace scm::wayland {

inline constexpr std::string_view kErrorDomain = "WaylandDesktop";
enum ErrorCode : std::int64_t {
  kErrorNoPortal = 1,        // no session bus, or no ScreenCast portal on it
  kErrorConnectionLost = 2,  // the bus, the portal, the compositor or PipeWire went away
  kErrorTimedOut = 3,        // no answer within the call bound
  kErrorRequestFailed = 4,   // the portal refused or failed a step
  kErrorCancelled = 5,       // the user cancelled the dialog (or the start was given up)
  kErrorUnsupported = 6,     // a configuration this backend cannot serve
  kErrorSessionClosed = 7,   // the desktop ended the session (the user stopped sharing)
  kErrorNoDisplay = 8,       // the Wayland display cannot be opened
};

rt::ErrorRef makeError(ErrorCode code, std::string message);

struct WaylandOptions {
  std::string busAddress;      // empty: DBUS_SESSION_BUS_ADDRESS
  std::string waylandDisplay;  // empty: WAYLAND_DISPLAY (relative to XDG_RUNTIME_DIR)
  std::string stateFolder;  // where the token file lives; empty: $XDG_STATE_HOME or ~/.local/state
  std::chrono::milliseconds callBound{5000};  // every D-Bus call and wait but the user's dialog
  // A Start with a restore token shows no dialog, unless the portal does not take the token:
  // bounded so that a portal whose compositor or PipeWire hangs cannot hold a start for ever,
  // long enough for a user who is shown the dialog after all.
  std::chrono::milliseconds tokenStartBound{60000};
};

// The same peripherals an X desktop takes.
using DesktopPeripherals = x11::DesktopPeripherals;

// The services of one Wayland desktop. It opens even when its session bus or portal does not
// answer: its preflight then says why (once in the log), and its captures and picker fail with
// the reason; displays are still listed from the compositor's outputs.
std::shared_ptr<platform::Services> openDesktop(WaylandOptions options,
                                                DesktopPeripherals peripherals);

// Null when the ScreenCast portal answers on that bus (bounded), else the reason it does not.
rt::ErrorRef probePortal(const WaylandOptions& options);

// The folder the token file goes in, for these options (the state folder's own subfolder).
std::string tokenFolder(const WaylandOptions& options);

}  // namespace scm::wayland
