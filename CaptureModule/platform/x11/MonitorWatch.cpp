/*
 * Follows one monitor by comparing fresh monitor lists with the rectangle taken in the
 * constructor. A new position is adopted, while a changed size, a missing monitor or a failed
 * query is stored as a fault that later checks return without asking again.
 */
#include "CaptureModule/platform/x11/MonitorWatch.h"

#include <string>

namespace scm::x11 {

namespace {
constexpr std::chrono::milliseconds kMonitorCheckInterval{500};
}  // namespace

MonitorWatch::MonitorWatch(std::shared_ptr<XConnection> connection, std::uint32_t id)
    : connection_(std::move(connection)), id_(id) {
  for (const MonitorInfo& monitor : queryMonitors(*connection_)) {
    if (monitor.id != id) continue;
    x_ = monitor.x;
    y_ = monitor.y;
    width_ = monitor.width;
    height_ = monitor.height;
    nextCheck_ = std::chrono::steady_clock::now() + kMonitorCheckInterval;
    return;
  }
  rt::raise(rt::makeError(std::string(kErrorDomain), kErrorRequestFailed,
                          "The display " + std::to_string(id) + " is not available"));
}

rt::ErrorRef MonitorWatch::check(bool now) {
  if (fault_) return fault_;
  const auto time = std::chrono::steady_clock::now();
  // Between polls this answers null without a round trip, so a removal can go unnoticed for about
  // 500 ms unless `now` is set.
  if (!now && time < nextCheck_) return nullptr;
  nextCheck_ = time + kMonitorCheckInterval;
  std::vector<MonitorInfo> monitors;
  try {
    monitors = queryMonitors(*connection_);
  } catch (const rt::Failure& failure) {
    return fault_ = failure.error();
  }
  for (const MonitorInfo& monitor : monitors) {
    if (monitor.id != id_) continue;
    if (monitor.width != width_ || monitor.height != height_)
      return fault_ = rt::makeError(
                 std::string(kErrorDomain), kErrorRequestFailed,
                 "The display " + std::to_string(id_) + " changed its size from " +
                     std::to_string(width_) + "x" + std::to_string(height_) + " to " +
                     std::to_string(monitor.width) + "x" + std::to_string(monitor.height));
    // Only the position is updated: width() and height() keep their first values for the object's
    // whole life, so buffers sized from them stay valid.
    x_ = monitor.x;
    y_ = monitor.y;
    return nullptr;
  }
  return fault_ = rt::makeError(std::string(kErrorDomain), kErrorRequestFailed,
                                "The display " + std::to_string(id_) + " was removed");
}

}  // namespace scm::x11
