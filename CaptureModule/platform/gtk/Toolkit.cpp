#include "CaptureModule/platform/gtk/Toolkit.h"

#include <gtk/gtk.h>

#include <cassert>
#include <optional>
#include <vector>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/gtk/DisplayLoss.h"

namespace scm::gtk {
namespace {

// Main-thread state: whether GTK was started, on which display, and how it went.
struct ToolkitState {
  bool tried = false;
  std::string displayName;
  rt::ErrorRef error;
};

ToolkitState& state() {
  static ToolkitState s;  // touched on the main thread only
  return s;
}

constexpr std::size_t kMainQueueBatch = 64;

std::string shownName(const std::string& displayName) {
  return displayName.empty() ? std::string("$DISPLAY") : displayName;
}

}  // namespace

rt::ErrorRef startToolkit(const std::string& displayName) {
  assert(dispatch::isMainThread());
  ToolkitState& s = state();
  if (s.tried && !s.error && probeDisplay())
    s.error = rt::makeError(std::string(kErrorDomain), 5,
                            "The toolkit's display " + shownName(s.displayName) +
                                " was lost (its X server ended or the connection broke)");
  if (s.tried) {
    if (!s.error && displayName != s.displayName)
      return rt::makeError(std::string(kErrorDomain), 2,
                           "The toolkit already serves display \"" + s.displayName +
                               "\" and cannot open \"" + displayName + "\" as well");
    return s.error;
  }
  s.tried = true;
  s.displayName = displayName;
  // A display name without a ':' names a Wayland socket ("wayland-0"): GTK then runs as a
  // Wayland client of that compositor (the display-loss watch is for X displays only).
  const bool wayland = !displayName.empty() && displayName.find(':') == std::string::npos;
  gdk_set_allowed_backends(wayland ? "wayland" : "x11");
  // The host's locale is the host's: GTK would otherwise switch the whole process to the
  // environment's (number formats of every printf included) when the first dialog opens.
  gtk_disable_setlocale();
  std::vector<std::string> args{"scm"};
  if (!displayName.empty()) {
    args.push_back("--display");
    args.push_back(displayName);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argvp = argv.data();
  if (!gtk_init_check(&argc, &argvp)) {
    s.error = rt::makeError(std::string(kErrorDomain), 1,
                            "The toolkit (GTK) cannot open the display " + shownName(displayName));
    return s.error;
  }
  watchForDisplayLoss();
  return s.error;
}

void runLoopUntil(const std::function<bool()>& done) {
  assert(dispatch::isMainThread());
  // The tick bounds how long GLib waits for an event before the main queue gets its turn.
  GSourceFunc keep = [](gpointer) -> gboolean { return TRUE; };
  guint tick = g_timeout_add(static_cast<guint>(kTick.count()), keep, nullptr);
  // A lost display ends the loop at once: its broken connection would keep GLib's poll awake,
  // and whoever runs the loop winds its window down without GTK.
  while (!done() && !displayLost()) {
    g_main_context_iteration(nullptr, TRUE);
    for (int i = 0; i < 16 && g_main_context_pending(nullptr) && !displayLost(); ++i)
      g_main_context_iteration(nullptr, FALSE);
    if (done() || displayLost()) break;
    dispatch::runMainQueueReadyWork(kMainQueueBatch);
  }
  g_source_remove(tick);
}

}  // namespace scm::gtk
