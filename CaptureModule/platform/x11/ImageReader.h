#pragma once
// Reads a rectangle of a drawable (the root window, a window's composite pixmap, a pixmap we
// composed) into a segment as 32-bit pixels in memory order B, G, R, x, rows packed
// (stride = width × 4): with MIT-SHM the server writes straight into the shared segment, else
// the GetImage reply is copied in. Used on the stream's production thread; one reader per
// stream.

#include <cstdint>
#include <memory>

#include "CaptureModule/platform/x11/ShmSegment.h"
#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

class ImageReader {
 public:
  explicit ImageReader(std::shared_ptr<XConnection> connection);

  // Null when drawables of `depth` come as 32-bit little-endian pixels without row padding;
  // else a clear error that names what the server offers.
  static rt::ErrorRef checkFormat(const XConnection& connection, std::uint8_t depth);

  // Fills the first width × height × 4 bytes of `into` (which must be that large). Null on
  // success, else the X error, time-out or lost connection.
  rt::ErrorRef read(xcb_drawable_t drawable, int x, int y, int width, int height, ShmSegment& into);

 private:
  std::shared_ptr<XConnection> connection_;
};

}  // namespace scm::x11
