#pragma once
// Draws the pointer's cursor into frames (showsCursor): the XFixes cursor image at the
// pointer's place, blended over the picture. The image is fetched only when the server says
// the cursor changed (XFixes cursor notify). Where the pointer is, is asked only when it may
// have moved: after an XInput 2 motion event (raw motion, which every device move brings, and
// motion that reaches the root), after a cursor change, with every frame whose picture
// changed (a window stream's window may have moved under the pointer), and, for moves no event
// tells of (another client warping the pointer), once every kPointerRecheck; without XInput 2,
// once every kPointerFallback. A still pointer over a still picture so costs no round trip.
//
// Used on the stream's production thread; its event handler runs on the connection's event
// thread, sets a flag and tells the stream (`onChange`) when the pointer may have moved or the
// cursor changed.

#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureModule/platform/frames/CursorImage.h"
#include "CaptureModule/platform/x11/ChangeHandler.h"
#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

// Where a picture lies for the pointer: the window the pointer is asked about, and the
// picture's origin in that window's coordinates.
struct CursorFrame {
  xcb_window_t window = XCB_NONE;
  int originX = 0, originY = 0;
};

// How often a pointer that no event said moved is asked about anyway, with XInput 2 and
// without it.
inline constexpr std::chrono::milliseconds kPointerRecheck{1000};
inline constexpr std::chrono::milliseconds kPointerFallback{100};

class CursorOverlay {
 public:
  // Without XFixes there is no cursor to draw and update() answers false. `onChange` is called
  // once for each step from "nothing to ask" to "the pointer may have moved".
  explicit CursorOverlay(std::shared_ptr<XConnection> connection, ChangeHandler onChange = {});
  ~CursorOverlay();
  CursorOverlay(const CursorOverlay&) = delete;
  CursorOverlay& operator=(const CursorOverlay&) = delete;

  // Learns where the pointer is on the picture (and the image when it changed), asking the
  // server only when it may have changed (always when `pictureChanged`). True when the cursor
  // looks different or stands elsewhere than at the last update. A failed query (the window is
  // gone) hides the cursor.
  bool update(const CursorFrame& frame, bool pictureChanged) {
    begin(frame, pictureChanged);
    return finish();
  }
  // The same in two halves, so the questions travel with the frame's own requests: begin()
  // sends them (true when it asked the server anything), finish() takes the answers (and does
  // nothing more until the next begin()). Every begin() must be followed by a finish().
  bool begin(const CursorFrame& frame, bool pictureChanged);
  bool finish();
  // Drops the answers of a begin() without waiting for them (the frame was given up).
  void abandon();
  // The time-out or lost connection of the last finish(), else null: the server is not
  // answering, which ends the stream.
  const rt::ErrorRef& failure() const { return failure_; }

  // Blends the cursor into a BGRA picture of the source (width × height at `stride`), whose
  // pixel (sx, sy) is drawn at (offsetX + sx × scale, offsetY + sy × scale) of `frame`
  // (frameWidth × frameHeight); the cursor image itself is drawn unscaled.
  void draw(std::uint8_t* frame, std::size_t stride, int frameWidth, int frameHeight, double scale,
            int offsetX, int offsetY) const {
    cursor_.draw(frame, stride, frameWidth, frameHeight, scale, offsetX, offsetY);
  }

 private:
  // What the event handler notes, for the next begin().
  struct Events {
    std::atomic<bool> changed{true};  // the cursor's image
    std::atomic<bool> moved{true};    // the pointer
  };

  std::shared_ptr<XConnection> connection_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<void> subscription_;
  std::shared_ptr<void> motionSelection_;  // null without XInput 2
  bool available_ = false;
  std::chrono::steady_clock::time_point lastAsked_{};
  bool answered_ = false;  // a position was learned for asked_
  // The questions begin() sent.
  bool pending_ = false;
  rt::ErrorRef failure_;
  bool fetchingImage_ = false;
  CursorFrame asked_;
  xcb_query_pointer_cookie_t pointerCookie_{};
  xcb_xfixes_get_cursor_image_cookie_t imageCookie_{};
  // The image as XFixes gives it, and where the pointer stands on the picture.
  frames::CursorImage cursor_;
};

}  // namespace scm::x11
