#pragma once
// Reads a rectangle of a drawable (the root window, a window's composite pixmap, a pixmap we
// composed) into a segment as 32-bit pixels in memory order B, G, R, A, rows packed
// (stride = width × 4).
//
// The fast way, for drawables without alpha, is XRender into a shared-memory pixmap over the
// segment: the server's one copy (a Src composite) writes the pixels with opaque alpha straight
// into our memory, so nothing of ours touches them afterwards. Otherwise MIT-SHM GetImage (the
// server writes into the segment, the alpha byte is undefined), or without shared memory a
// plain GetImage whose reply is copied in. read() says whether the alpha is already opaque.
//
// Made per stream run (it learns the server's formats once); used on the stream's production
// thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureModule/platform/x11/ShmSegment.h"
#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

class ImageReader {
 public:
  explicit ImageReader(std::shared_ptr<XConnection> connection);

  // Null when drawables of `depth` come as 32-bit little-endian pixels without row padding;
  // else a clear error that names what the server offers.
  static rt::ErrorRef checkFormat(const XConnection& connection, std::uint8_t depth);

  // Fills the first width × height × 4 bytes of `into` (which must be that large) from the
  // drawable, which has `depth`. *opaque tells whether every alpha byte is 255 already. Null on
  // success, else the X error, time-out or lost connection.
  rt::ErrorRef read(xcb_drawable_t drawable, std::uint8_t depth, int x, int y, int width,
                    int height, ShmSegment& into, bool* opaque);

  // A drawable without alpha (depth 24) copied into a composed picture.
  struct Layer {
    xcb_drawable_t drawable;
    int sourceX, sourceY, x, y, width, height;
  };
  // Whether compose() can write into `into` (XRender into a shared pixmap).
  bool canCompose(const ShmSegment& into) const { return into.shared() && argbFormat_ != 0; }
  // Fills width × height of `into` with opaque black, then copies the layers over it in order,
  // all on the server in one round trip. A layer whose drawable is gone is left out.
  rt::ErrorRef compose(const std::vector<Layer>& layers, int width, int height, ShmSegment& into);

 private:
  rt::ErrorRef composite(xcb_drawable_t drawable, int x, int y, int width, int height,
                         ShmSegment& into);

  std::shared_ptr<XConnection> connection_;
  // XRender formats: 32-bit ARGB (the target) and 24-bit RGB (sources without alpha);
  // XCB_NONE when the server cannot render into shared pixmaps.
  std::uint32_t argbFormat_ = 0;
  std::uint32_t rgbFormat_ = 0;
};

}  // namespace scm::x11
