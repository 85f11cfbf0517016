#pragma once
// What the toolkit tests share: the test process's own X server with a window manager, the X11
// desktop over it with the GTK peripherals, reading the toolkit's widgets back by name on the
// main thread, and driving them as a person would through XTest (xdotool).
//
// ctest runs every test in a process of its own, so each gets a server of its own; a run of the
// whole program shares one server (GTK serves one display per process). A server that cannot be
// started throws, and the test fails saying why.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureModule/platform/Services.h"
#include "programs/harness/XServer.h"

namespace scm::gtktest {

using namespace std::chrono_literals;

harness::XServer& xServer();
// The X11 desktop on xServer() with gtk::makeUserInterface and gtk::makePicker; made once.
std::shared_ptr<platform::Services> desktop();
// An X11 desktop on xServer() whose user interface opens addresses with `opener`.
std::shared_ptr<platform::Services> desktopWithOpener(const std::string& opener);

// Runs `work` on the main thread and waits for it (bounded; throws when the bound passes).
void onMain(std::function<void()> work);

// A widget of the toolkit found by its name: its text (a label's text, a button's label, a
// pop-up's selected title) and where it is on the screen (root coordinates).
struct Widget {
  std::string name;
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};
// Every mapped widget whose name starts with `prefix`, in reading order (top to bottom, then
// left to right).
std::vector<Widget> widgets(std::string_view prefix);
// Waits (bounded) until at least `count` such widgets are mapped; returns them, or throws.
std::vector<Widget> waitForWidgets(std::string_view prefix, std::size_t count,
                                   std::chrono::milliseconds bound = 20s);
// Waits (bounded) until the top-level window named `name` is mapped, placed and has the
// keyboard focus (the window manager has taken it on), so that a person could use it; throws.
Widget waitForActiveWindow(std::string_view name, std::chrono::milliseconds bound = 20s);
// Waits (bounded) until no mapped widget's name starts with `prefix`; false if some still is.
bool waitUntilGone(std::string_view prefix, std::chrono::milliseconds bound = 20s);
// Waits (bounded) until `condition` holds, checking it on the main thread; false if it never did.
bool waitOnMain(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s);
// The titles of the pop-up's entries, in order.
std::vector<std::string> popUpTitles(std::string_view name);

// The centre pixel (red, green, blue) of every mapped image widget named `name`, in tree order
// (none for an image without pixels).
struct Rgb {
  int r = 0, g = 0, b = 0;
};
std::vector<Rgb> imageCentres(std::string_view name);

// XTest through xdotool on xServer(); throws when xdotool fails.
void xdotool(const std::vector<std::string>& arguments);
void click(const Widget& widget);
// Focuses the top-level window titled exactly `title` (through the window manager), then types
// the keys (xdotool key names).
void pressKeys(const std::string& title, const std::vector<std::string>& keys);
// Asks the window titled `title` to close, as a window manager's close button does
// (WM_DELETE_WINDOW).
void closeWindow(const std::string& title);

// One BGRA frame of the display whose frame holds (x, y), captured through the desktop's own
// display stream; the first that `accept` accepts (bounded; throws without one).
struct Frame {
  int width = 0, height = 0;
  int originX = 0, originY = 0;  // the display's top-left in root coordinates
  std::vector<std::uint8_t> bgra;
};
Frame captureDisplayAt(int x, int y, const std::function<bool(const Frame&)>& accept);
// Writes the frame as a PNG beside the test program; returns the path.
std::string writeScreenshot(const Frame& frame, const std::string& name);

}  // namespace scm::gtktest
