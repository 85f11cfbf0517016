#pragma once
// The source of a display stream that shows only some windows: an application capture (the
// display with only the included applications' windows) or a display with applications or
// windows left out. The chosen windows are composed on the server, in stacking order over
// black, into a pixmap of the monitor's size, which is then read like the display: each
// window is redirected (automatic) and its pixmap named for every frame, so moves, resizes
// and covering windows need no tracking. The window list is asked again when the root window
// changed (a window opened, closed, moved or restacked), at most five times a second. Between
// two listings a frame can be composed by its changes alone: each shown window's damage, moved
// to where the window stands, clips the composition.
// Windows of another depth than the root's cannot be copied and are left out.
//
// Used on the stream's production thread.

#include <xcb/composite.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CaptureModule/platform/x11/DamageTracker.h"
#include "CaptureModule/platform/x11/FrameSource.h"
#include "CaptureModule/platform/x11/MonitorWatch.h"

namespace scm::x11 {

// Which windows a composed display shows.
struct WindowSelection {
  bool includeApplications = true;          // true: only these; false: all but these
  std::set<std::string> applications;       // application identifiers
  std::set<std::uint32_t> exceptedWindows;  // left out either way
  bool selects(const WindowInfo& window) const;
};

class ApplicationGrabber final : public FrameSource {
 public:
  // Throws rt::Failure with a clear error when the monitor is not there. `onChange` hears of
  // the damage of the root and of the shown windows.
  ApplicationGrabber(std::shared_ptr<XConnection> connection, std::uint32_t monitorID,
                     WindowSelection selection, ChangeHandler onChange = {});
  ~ApplicationGrabber() override;

  rt::ErrorRef fault() override { return monitor_.check(false); }
  bool takeChanges(bool keepDamage) override;
  bool changesPending() const override;
  int width() const override { return monitor_.width(); }
  int height() const override { return monitor_.height(); }
  rt::ErrorRef read(ImageReader& reader, ShmSegment& into, bool* opaque) override;
  bool readsChanges(const ImageReader& reader, bool shared) const override;
  rt::ErrorRef readChanged(ImageReader& reader, ShmSegment& into, const frames::Region& stale,
                           frames::Region* changed, frames::Region* written, bool* opaque) override;
  CursorFrame cursorFrame() const override;
  bool pictureMovesUnderThePointer() const override { return false; }

 private:
  struct Shown {
    std::uint32_t id;
    xcb_pixmap_t pixmap;
    int x, y, width, height, border;
    bool operator==(const Shown&) const = default;
  };
  struct Tracked {
    std::unique_ptr<DamageTracker> damage;
    // Named for a frame and freed right after, so the same id serves every frame (fresh ids
    // would run the client's range out over a long capture).
    xcb_pixmap_t pixmap = XCB_NONE;
    std::uint8_t depth = 0;
    int border = 0;
  };

  void relist();
  void forget(std::uint32_t window);
  // The layers of this frame: each shown window's pixmap named for it.
  void nameLayers();
  void freeLayers();

  std::shared_ptr<XConnection> connection_;
  WindowSelection selection_;
  ChangeHandler onChange_;
  MonitorWatch monitor_;
  DamageTracker rootDamage_;
  xcb_pixmap_t canvas_ = XCB_NONE;
  xcb_gcontext_t gc_ = XCB_NONE;
  std::map<std::uint32_t, Tracked> tracked_;  // redirected windows
  std::vector<Shown> shown_;                  // bottom to top
  std::vector<ImageReader::Layer> layers_;
  bool relistPending_ = true;
  // The shown windows, their places or their order changed since the last read of changes:
  // the next one reads the whole picture.
  bool relistedSinceRead_ = true;
  bool keepDamage_ = false;    // the last takeChanges() left the windows' damage for the read
  std::uint32_t scratch_ = 0;  // an XFixes region for one window's damage; made on first use
  std::chrono::steady_clock::time_point nextRelist_{};
};

}  // namespace scm::x11
