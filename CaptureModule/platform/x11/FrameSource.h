#pragma once
// What an X11 stream reads its pictures from: a monitor's part of the root window, a window's
// composite pixmap, or a picture composed of chosen windows. Made when the stream starts,
// destroyed when it stops (which frees what it holds on the server); every method runs on the
// stream's production thread, one call at a time.

#include <xcb/xcb.h>

#include "CaptureModule/platform/frames/Region.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/x11/CursorOverlay.h"
#include "CaptureModule/platform/x11/ImageReader.h"
#include "CaptureModule/platform/x11/ShmSegment.h"

namespace scm::x11 {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // An error that ends the stream (the window was closed, the monitor removed or resized), or
  // null. Checked before every frame.
  virtual rt::ErrorRef fault() = 0;
  // Whether the picture may have changed since the last read; call right before read().
  // `keepDamage`: the next read is readChanged(), which takes the damage itself.
  virtual bool takeChanges(bool keepDamage) = 0;
  // Whether the picture is known to have changed since the last takeChanges(), taking nothing
  // (what a look that cannot read a frame now leaves for the next one).
  virtual bool changesPending() const = 0;
  // The picture's size now; 0 × 0 while there is nothing to read (an unmapped window).
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Reads the picture into `into` (at least width × height × 4 bytes), rows packed; *opaque
  // tells whether its alpha is 255 already.
  virtual rt::ErrorRef read(ImageReader& reader, ShmSegment& into, bool* opaque) = 0;
  // Whether readChanged() can read this source now, into shared memory or (`shared` false)
  // plain memory.
  virtual bool readsChanges(const ImageReader& reader, bool shared) const {
    (void)reader;
    (void)shared;
    return false;
  }
  // Reads into `into` the picture's pixels in `stale` (rectangles of `into` that hold an older
  // picture) and wherever the picture changed since the last read; *changed receives where
  // that was (the whole picture when the source cannot tell, as after it was taken again),
  // *written what was read; *opaque as for read().
  virtual rt::ErrorRef readChanged(ImageReader& reader, ShmSegment& into,
                                   const frames::Region& stale, frames::Region* changed,
                                   frames::Region* written, bool* opaque) {
    (void)stale;
    *changed = frames::Region(frames::Rect{0, 0, width(), height()});
    *written = *changed;
    return read(reader, into, opaque);
  }
  virtual CursorFrame cursorFrame() const = 0;
  // Whether a changed picture may mean the pointer now stands elsewhere on it (a window that
  // moved under a still pointer); on a display only the pointer's own motion moves it.
  virtual bool pictureMovesUnderThePointer() const { return true; }
};

}  // namespace scm::x11
