/*
 * Reads a monitor's rectangle out of the root window, whole or only in its stale and damaged
 * parts. A successful read notes the monitor's origin in readAt_; takeChanges() and readChanged()
 * compare it with the present one and take a difference as a change. A failed read clears it,
 * which makes the next readChanged() fetch the whole picture.
 */
#include "CaptureModule/platform/x11/DisplayGrabber.h"

namespace scm::x11 {

DisplayGrabber::DisplayGrabber(std::shared_ptr<XConnection> connection, std::uint32_t monitorID,
                               ChangeHandler onChange)
    : connection_(connection),
      monitor_(connection, monitorID),
      damage_(connection, connection->screen().root, std::move(onChange)) {
  if (auto error = ImageReader::checkFormat(*connection_, connection_->screen().root_depth))
    rt::raise(std::move(error));
}

bool DisplayGrabber::takeChanges(bool keepDamage) {
  // A monitor that moved shows another part of the screen, which no damage tells of.
  const bool moved = readAt_ && (readAt_->first != monitor_.x() || readAt_->second != monitor_.y());
  // The damage is asked first, so that a move cannot short-circuit the call and leave the flag
  // raised for another read.
  return damage_.takeChanges(keepDamage) || moved;
}

rt::ErrorRef DisplayGrabber::read(ImageReader& reader, ShmSegment& into, bool* opaque) {
  const xcb_screen_t& screen = connection_->screen();
  auto error = reader.read(screen.root, screen.root_depth, monitor_.x(), monitor_.y(),
                           monitor_.width(), monitor_.height(), into, opaque);
  if (!error) {
    readAt_ = std::pair(monitor_.x(), monitor_.y());
    return nullptr;
  }
  readAt_.reset();
  // A rectangle off the screen means the monitor changed under us: say that instead.
  if (auto fault = monitor_.check(true)) return fault;
  return error;
}

bool DisplayGrabber::readsChanges(const ImageReader& reader, bool shared) const {
  // Without DAMAGE, moveInto() puts nothing into the region, and readChanged() does not look at
  // its answer.
  return connection_->hasDamage() && reader.readsChanges(connection_->screen().root_depth, shared);
}

rt::ErrorRef DisplayGrabber::readChanged(ImageReader& reader, ShmSegment& into,
                                         const frames::Region& stale, frames::Region* changed,
                                         frames::Region* written, bool* opaque) {
  const xcb_screen_t& screen = connection_->screen();
  const ImageReader::ChangedRead what{screen.root,      monitor_.x(),     monitor_.y(),
                                      monitor_.width(), monitor_.height(), monitor_.x(),
                                      monitor_.y()};
  // A monitor that moved shows another part of the screen: all of it is read, and all of it
  // changed.
  const bool moved = !readAt_ || readAt_->first != monitor_.x() || readAt_->second != monitor_.y();
  // In picture coordinates, so it starts at 0, 0 wherever the monitor stands on the root.
  const frames::Rect whole{0, 0, monitor_.width(), monitor_.height()};
  auto error = reader.readChanged(
      what, into, moved ? frames::Region(whole) : stale,
      [this](std::uint32_t region) { damage_.moveInto(region); }, changed, written, opaque);
  if (!error) {
    // Replaces what the reader reported: when a monitor goes from x = 0 to x = 1920, the root
    // itself may have no damage at all.
    if (moved) *changed = frames::Region(whole);
    readAt_ = std::pair(monitor_.x(), monitor_.y());
    return nullptr;
  }
  readAt_.reset();
  if (auto fault = monitor_.check(true)) return fault;
  return error;
}

CursorFrame DisplayGrabber::cursorFrame() const {
  // CursorOverlay::finish() subtracts this origin: a pointer at 2000, 300 on the root, with the
  // monitor at 1920, 0, stands at 80, 300 on the picture.
  return CursorFrame{connection_->screen().root, monitor_.x(), monitor_.y()};
}

}  // namespace scm::x11
