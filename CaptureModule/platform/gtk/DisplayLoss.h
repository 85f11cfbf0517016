#pragma once
// Survives the loss of the toolkit's X display (the server died or the connection broke).
//
// Xlib treats a broken connection as fatal: GDK's I/O error handler, like Xlib's own, ends the
// whole process, and that process is the host's. watchForDisplayLoss() replaces that for GTK's
// display: the handlers only note the loss and return, after which Xlib drops every request on
// that connection. The rest of the toolkit backend asks displayLost() before it touches GTK and
// winds down without it: a dialog answers the cancel answer, the picker cancels, later requests
// fail at once. The display is never reopened.

namespace scm::gtk {

// Installs the handlers for GTK's default display. Call once on the main thread, right after
// GTK opened the display.
void watchForDisplayLoss();

// True once Xlib has reported GTK's display lost. Any thread; the handlers run on the main
// thread (the only one that uses GTK), inside whichever GTK call found the connection broken.
bool displayLost();

// Reads what the connection holds, without waiting and without GTK, so that a server that died
// while GTK was idle is found lost here rather than in the middle of GTK's next call (GDK does
// not survive failed replies in every call: building a window on a dead connection crashes it).
// Returns displayLost(). Main thread only.
bool probeDisplay();

}  // namespace scm::gtk
