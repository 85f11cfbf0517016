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
// A picture that changes a little at a time can be read by its changes alone (readChanged()):
// the damage the server collected is moved into a server-side region and only that region,
// plus whatever the caller's buffer holds out of date, is copied, all in one batch with one
// round trip. Either by one XRender composite clipped to the region (the default), or by one
// MIT-SHM GetImage per band of rows (kept to compare the two; it needs the region before the
// copy, so a second round trip, and leaves the alpha undefined).
//
// Made per stream run (it learns the server's formats once); used on the stream's production
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CaptureModule/platform/frames/Region.h"

#include "CaptureModule/platform/x11/ShmSegment.h"
#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

class ImageReader {
 public:
  explicit ImageReader(std::shared_ptr<XConnection> connection);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  enum class RegionCopy { composite, shmRows };
  // SCM_X11_REGION_COPY=shm-rows picks the row copy (for the benchmark); else the composite.
  static RegionCopy regionCopyFromEnvironment();

  // Null when drawables of `depth` come as 32-bit little-endian pixels without row padding;
  // else a clear error that names what the server offers.
  static rt::ErrorRef checkFormat(const XConnection& connection, std::uint8_t depth);

  // Fills the first width × height × 4 bytes of `into` (which must be that large) from the
  // drawable, which has `depth`. *opaque tells whether every alpha byte is 255 already. Null on
  // success, else the X error, time-out or lost connection.
  rt::ErrorRef read(xcb_drawable_t drawable, std::uint8_t depth, int x, int y, int width,
                    int height, ShmSegment& into, bool* opaque);

  // Whether readChanged() can read a drawable of `depth`: 24, into shared memory (`shared`),
  // with XFixes regions on the server.
  bool readsChanges(std::uint8_t depth, bool shared) const;

  // What readChanged() reads: width × height of `drawable` from (x, y) into the segment's
  // origin; damage comes in coordinates whose (damageX, damageY) is the picture's origin.
  struct ChangedRead {
    xcb_drawable_t drawable;
    int x, y, width, height;
    int damageX, damageY;
  };
  // Copies into `into` the picture's pixels in `stale` (picture coordinates) and in the damage
  // that `takeDamage` moves into the server region it is given (it sends requests only), with
  // the server grabbed meanwhile so that the copy shows the picture as the damage left it.
  // *damaged receives that damage (picture coordinates, inside the picture), *written what was
  // copied; *opaque tells whether those pixels' alpha is 255 already.
  rt::ErrorRef readChanged(const ChangedRead& what, ShmSegment& into, const frames::Region& stale,
                           const std::function<void(std::uint32_t region)>& takeDamage,
                           frames::Region* damaged, frames::Region* written, bool* opaque);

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
  // Whether composeChanged() can write into `into`.
  bool composesChanges(const ShmSegment& into) const;
  // compose() for the picture's pixels in `stale` and in the damage that `takeDamage` moves
  // into the server region it is given (picture coordinates) only, as readChanged() does.
  rt::ErrorRef composeChanged(const std::vector<Layer>& layers, int width, int height,
                              ShmSegment& into, const frames::Region& stale,
                              const std::function<void(std::uint32_t region)>& takeDamage,
                              frames::Region* damaged, frames::Region* written);

 private:
  rt::ErrorRef composite(xcb_drawable_t drawable, int x, int y, int width, int height,
                         ShmSegment& into);
  // Opaque black, then the layers, into `target` (requests only).
  void composeInto(std::uint32_t target, const std::vector<Layer>& layers, int width, int height);
  void makeRegions();
  // The damage region's rectangles inside width × height (a round trip); false with *error.
  bool fetchDamage(int width, int height, frames::Region* damaged, rt::ErrorRef* error);
  // With the server grabbed and the damage in damaged_: clips `into`'s picture to `stale` and
  // the damage, runs `draw` on it (requests only), lets go of the server and learns the damage
  // (*damaged, inside width × height). Null on success, else the error (also in *error).
  rt::ErrorRef drawClipped(ShmSegment& into, int width, int height, const frames::Region& stale,
                           const std::function<void(std::uint32_t target)>& draw,
                           frames::Region* damaged, rt::ErrorRef* error);

  std::shared_ptr<XConnection> connection_;
  // XRender formats: 32-bit ARGB (the target) and 24-bit RGB (sources without alpha);
  // XCB_NONE when the server cannot render into shared pixmaps.
  std::uint32_t argbFormat_ = 0;
  std::uint32_t rgbFormat_ = 0;
  RegionCopy regionCopy_;
  // Server regions of readChanged(), made on first use: the damage taken, and what is copied.
  std::uint32_t damaged_ = 0;
  std::uint32_t clip_ = 0;
};

}  // namespace scm::x11
