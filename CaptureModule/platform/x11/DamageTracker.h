#pragma once
// Tells whether a drawable (the root window, a captured window) changed since the last frame
// was read, so an unchanged screen costs no image read at all. Uses a DAMAGE object that
// reports only the step from "nothing changed" to "something changed"; the stream takes the
// changes right before it reads the image, which resets the damage, so a change made during
// the read is reported for the next frame. Without the DAMAGE extension every check reports
// a change. A reader of regions leaves the damage on the server at takeChanges() and moves it
// into a region of its own as part of its read (moveInto()), so it learns where it changed.
//
// Made, checked and destroyed on the stream's production thread; its event handler runs on
// the connection's event thread and only sets a flag (and calls the change handler).

#include <xcb/damage.h>

#include <atomic>
#include <memory>

#include "CaptureModule/platform/x11/ChangeHandler.h"
#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

class DamageTracker {
 public:
  // Throws rt::Failure when the server refuses the damage object (the drawable is gone).
  // `onChange` is called once for each step from "nothing changed" to "something changed".
  DamageTracker(std::shared_ptr<XConnection> connection, xcb_drawable_t drawable,
                ChangeHandler onChange = {});
  ~DamageTracker();
  DamageTracker(const DamageTracker&) = delete;
  DamageTracker& operator=(const DamageTracker&) = delete;

  // Whether anything changed since the last call that answered true (the first call does).
  // `keepDamage`: leave the damage for moveInto() instead of dropping it.
  bool takeChanges(bool keepDamage = false);
  // Sends (without flushing) the request that moves the damage collected so far into the
  // XFixes `region` (drawable coordinates); false without a DAMAGE object (the caller then
  // knows nothing of where it changed).
  bool moveInto(std::uint32_t region);
  // Makes the next takeChanges() answer true (the source was re-taken, say).
  void markChanged() { changed_->store(true); }
  // Whether the next takeChanges() would answer true, without taking anything.
  bool pending() const { return damage_ == XCB_NONE || changed_->load(); }

 private:
  std::shared_ptr<XConnection> connection_;
  xcb_damage_damage_t damage_ = XCB_NONE;
  std::shared_ptr<std::atomic<bool>> changed_;
  std::shared_ptr<void> subscription_;
};

}  // namespace scm::x11
