/*
 * Serves one monitor's rectangle of the root window: the monitor watch supplies position and size,
 * a damage tracker on the root answers whether anything changed, and the caller's reader fetches
 * the pixels.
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

rt::ErrorRef DisplayGrabber::read(ImageReader& reader, ShmSegment& into, bool* opaque) {
  const xcb_screen_t& screen = connection_->screen();
  auto error = reader.read(screen.root, screen.root_depth, monitor_.x(), monitor_.y(),
                           monitor_.width(), monitor_.height(), into, opaque);
  if (!error) return nullptr;
  // A rectangle off the screen means the monitor changed under us: say that instead.
  if (auto fault = monitor_.check(true)) return fault;
  // The monitor still has its size, so the read's own error stands; check(true) has also refreshed
  // x and y for a later read.
  return error;
}

CursorFrame DisplayGrabber::cursorFrame() const {
  return CursorFrame{connection_->screen().root, monitor_.x(), monitor_.y()};
}

}  // namespace scm::x11
