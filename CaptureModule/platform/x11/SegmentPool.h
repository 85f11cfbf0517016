#pragma once
// The pixel buffers of an X11 stream: a fixed number (the stream's queue depth) of
// shared-memory segments, each of which IS the memory of the pixel buffer handed out for it,
// so the X server's copy is the only one between the screen and the module. A buffer comes
// back to the pool only when no reference to it is left; when every buffer is still held,
// acquire() has none and the stream skips the frame. Segments are made on first use.
//
// Each buffer keeps a history: what it holds of the source since its last frame, so the next
// frame written into it need only bring over what changed since then (its age: the changes
// of every frame made while it was away, however long the host held it).
//
// acquire(), the histories and noteChange()/forgetAll() belong to the stream's production
// thread; a buffer may be released on any thread, even after the pool is gone (it keeps its
// segment, and that keeps the connection, alive).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/frames/Region.h"
#include "CaptureModule/platform/media/PixelBuffer.h"
#include "CaptureModule/platform/x11/ShmSegment.h"

namespace scm::x11 {

class SegmentPool {
 public:
  // BGRA buffers of width × height, rows packed (stride = width × 4, which is what the server
  // writes).
  SegmentPool(std::shared_ptr<XConnection> connection, std::size_t width, std::size_t height,
              std::size_t depth);

  // What a buffer holds.
  struct History {
    // What was last drawn around the picture in this buffer (the stream's layout number), so
    // black bars are painted only when the layout changes.
    std::uint64_t layout = 0;
    bool whole = true;      // nothing in it can be kept: the next frame writes all of it
    frames::Region stale;   // where the source changed since its frame (source coordinates)
    frames::Rect cursor;    // where the cursor was drawn into it (frame coordinates)
  };
  struct Frame {
    media::PixelBufferRef buffer;   // null: every buffer is held
    ShmSegment* segment = nullptr;  // the buffer's memory; valid while `buffer` lives
    History* history = nullptr;     // the buffer's, for the production thread
  };
  // A free buffer. Throws rt::Failure when a segment cannot be made. `useShm` as for
  // ShmSegment::make.
  Frame acquire(bool* useShm);
  // Whether acquire() would find a buffer (it stays so until the next acquire: buffers only
  // ever come back meanwhile).
  bool hasFree() const;

  // The source changed in `changed`: every buffer's history notes it (the one being written
  // too, which then clears its own).
  void noteChange(const frames::Region& changed);
  // No buffer holds anything that can be kept (after a failed read, a read that did not say
  // where the source changed).
  void forgetAll();

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bytesPerRow() const { return width_ * 4; }

 private:
  struct Slots;
  struct Lease;

  std::shared_ptr<XConnection> connection_;
  std::size_t width_;
  std::size_t height_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace scm::x11
