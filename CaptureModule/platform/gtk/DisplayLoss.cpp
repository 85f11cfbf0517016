// Xlib's names (Display, Window, None, Status, Bool) stay in this file; it is compiled on its
// own even in a unity build (CaptureModule/CMakeLists.txt).
#include "CaptureModule/platform/gtk/DisplayLoss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cassert>

#include "CaptureModule/platform/dispatch/Queue.h"

namespace scm::gtk {
namespace {

std::atomic<bool> lost{false};
std::atomic<Display*> watched{nullptr};  // GTK's connection, once watched

// Xlib calls this first on an I/O error of any connection of the process; GDK's own handler,
// which this replaces, would end the process here. For GTK's connection only the loss is noted:
// the handler runs inside the GTK call that met the error, so it must not call back into GTK.
int onIOError(Display* display) {
  if (display == watched.load()) lost.store(true);
  // Another connection (none is expected: the X11 backend uses XCB) keeps Xlib's default exit
  // handler, which ends the process as before.
  return 0;
}

// Xlib calls this for GTK's connection instead of exit() once onIOError has returned. From then
// on Xlib marks the connection broken: requests are dropped and replies answer failure, and the
// call that met the error returns to GDK normally. Before the handlers Xlib took the display's
// user lock (XLockDisplay) for the exit it expected and never gives it back; released here, or
// any other thread's later use of the display (a library's clean-up at the process's exit)
// would wait for it for ever.
void onIOErrorExit(Display* display, void*) {
  lost.store(true);
  XUnlockDisplay(display);
}

}  // namespace

void watchForDisplayLoss() {
  assert(dispatch::isMainThread());
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  if (!gdkDisplay || !GDK_IS_X11_DISPLAY(gdkDisplay)) return;
  Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);
  watched.store(display);
  XSetIOErrorHandler(onIOError);
  XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);
}

bool displayLost() { return lost.load(); }

bool probeDisplay() {
  assert(dispatch::isMainThread());
  // An event read here stays in Xlib's queue for GDK; a closed connection reports the loss.
  if (Display* display = watched.load(); display && !lost.load())
    XEventsQueued(display, QueuedAfterReading);
  return lost.load();
}

}  // namespace scm::gtk
