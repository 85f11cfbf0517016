#pragma once
// The GNOME portal's screen-share dialog as a person sees it, for GnomeSession::answerDialog:
// finding its buttons, tabs and rows in a picture of the monitor, and clicking them through
// mutter's RemoteDesktop pointer API. The finder is pure and safe on any thread; a
// PortalDialogDriver belongs to the thread that made it (its own bus connection and stream).
//
// - Found by its look, not by fixed coordinates: the Share button (Adwaita's suggested-action
//   blue, pale while nothing is chosen), Cancel at its mirror position (the dialog is centred
//   on the monitor), the tabs between them when both source types are offered, the list's
//   white rows below.
// - Every click is checked on screen (a new frame) and sent again if it had no effect.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "programs/harness/GnomeSession.h"
#include "programs/harness/PipeWireFrames.h"

namespace scm::harness {

struct DialogLayout {
  struct Point {
    int x = 0, y = 0;
  };
  Point cancel, share;
  bool shareEnabled = false;  // a source is chosen
  // With both source types offered: the "Single Window" and "Entire Screen" tabs, and which is
  // shown.
  std::optional<Point> windowTab, screenTab;
  bool windowTabShown = false;
  std::vector<Point> rows;  // the list's unchosen rows, top to bottom
};

std::optional<DialogLayout> findDialog(const Picture& screen);

class SessionBus;

class PortalDialogDriver {
 public:
  // A RemoteDesktop session with a stream of the primary monitor (to look and to point).
  PortalDialogDriver(const std::string& busAddress, const std::string& runtimeDir);
  ~PortalDialogDriver();
  PortalDialogDriver(const PortalDialogDriver&) = delete;
  PortalDialogDriver& operator=(const PortalDialogDriver&) = delete;

  // Waits up to `bound` for the dialog, answers it, and waits until it is gone. Throws saying
  // what was seen when a step has no effect within the bound.
  void answer(bool share, int index, DialogPage page, std::chrono::milliseconds bound);

 private:
  void click(DialogLayout::Point at);
  // The dialog as it is now (the newest frame), or after the next frame, until `until` holds.
  std::optional<DialogLayout> look(
      std::chrono::milliseconds bound,
      const std::function<bool(const std::optional<DialogLayout>&)>& until);

  std::unique_ptr<SessionBus> bus_;
  std::string session_, stream_;
  std::unique_ptr<PipeWireFrames> frames_;
  Picture seen_;  // the picture of the last look
};

}  // namespace scm::harness
