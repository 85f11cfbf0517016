#pragma once
// Keeps a display stream's monitor in view: where it is now, and whether it is gone or has
// a different size. A removed or resized monitor ends the stream with an error (the host then
// chooses again, as it would for a new display); a moved monitor is followed. RandR events are
// not selected by the backend, so the monitor list is asked again at a low rate (twice a
// second) and whenever a read fails. Used on the stream's production thread.

#include <chrono>
#include <cstdint>
#include <memory>

#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

class MonitorWatch {
 public:
  // Throws rt::Failure when there is no monitor `id`.
  MonitorWatch(std::shared_ptr<XConnection> connection, std::uint32_t id);

  // Null while the monitor is there with its size; else the error that ends the stream.
  // `now`: ask the server at once rather than at the low rate.
  rt::ErrorRef check(bool now);

  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  std::shared_ptr<XConnection> connection_;
  std::uint32_t id_;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  std::chrono::steady_clock::time_point nextCheck_;
  rt::ErrorRef fault_;
};

}  // namespace scm::x11
