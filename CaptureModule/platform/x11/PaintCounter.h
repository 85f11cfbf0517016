#pragma once
// Counts a drawable's paints one by one (the root window, a captured window), for its stream's
// health figures. The stream's DamageTracker hears only the first change until its frame is
// read, so paints made while the stream waits (for the pace, for a free buffer) would fold
// into one; this keeps a DAMAGE object of its own that is emptied after every report, so that
// the next paint reports again. It never touches the picture's damage or how frames are read.
//
// Made and destroyed on the stream's production thread. Its event handler runs on the
// connection's event thread: it counts, calls the paint handler, and hands the emptying of the
// damage to the worker pool (a request written from the event thread could wait on a full
// socket, which only the event thread's own watchdog ends).
//
// - One paint, one count in practice: a paint's requests reach the server together, well
//   before the damage is emptied again.
// - Two paints fold into one count when the second lands before the emptying of the first
//   reached the server (a worker's hop plus the request's trip: well under a millisecond on
//   an idle pool, longer while every worker is busy).
// - One paint counts twice when its requests reach the server apart, with the emptying
//   between them (a client that flushes in the middle of a paint, one paint made of many
//   large images).
// - Without the DAMAGE extension it counts nothing: active() is false.

#include <xcb/damage.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "CaptureModule/platform/x11/ChangeHandler.h"
#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

class PaintCounter {
 public:
  // Throws rt::Failure when the server refuses the damage object (the drawable is gone).
  // `onPaint` is called on the event thread for each paint, before paints() counts it.
  PaintCounter(std::shared_ptr<XConnection> connection, xcb_drawable_t drawable,
               ChangeHandler onPaint);
  ~PaintCounter();
  PaintCounter(const PaintCounter&) = delete;
  PaintCounter& operator=(const PaintCounter&) = delete;

  bool active() const { return shared_ != nullptr; }
  // Paints heard so far (acquire: whatever `onPaint` did for them is seen too).
  std::uint64_t paints() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> subscription_;
};

}  // namespace scm::x11
