#pragma once
// A display stream's source: the monitor's rectangle of the root window, read through MIT-SHM
// (or GetImage), with the root's damage telling whether anything changed. Used on the
// stream's production thread.

#include <memory>
#include <optional>
#include <utility>

#include "CaptureModule/platform/x11/DamageTracker.h"
#include "CaptureModule/platform/x11/FrameSource.h"
#include "CaptureModule/platform/x11/MonitorWatch.h"

namespace scm::x11 {

class DisplayGrabber final : public FrameSource {
 public:
  // Throws rt::Failure with a clear error when the monitor is not there. `onChange` hears of
  // the root's damage.
  DisplayGrabber(std::shared_ptr<XConnection> connection, std::uint32_t monitorID,
                 ChangeHandler onChange = {});

  rt::ErrorRef fault() override { return monitor_.check(false); }
  bool takeChanges(bool keepDamage) override;
  bool changesPending() const override { return damage_.pending(); }
  int width() const override { return monitor_.width(); }
  int height() const override { return monitor_.height(); }
  rt::ErrorRef read(ImageReader& reader, ShmSegment& into, bool* opaque) override;
  bool readsChanges(const ImageReader& reader, bool shared) const override;
  rt::ErrorRef readChanged(ImageReader& reader, ShmSegment& into, const frames::Region& stale,
                           frames::Region* changed, frames::Region* written, bool* opaque) override;
  CursorFrame cursorFrame() const override;
  bool pictureMovesUnderThePointer() const override { return false; }

 private:
  std::shared_ptr<XConnection> connection_;
  MonitorWatch monitor_;
  DamageTracker damage_;
  // Where the monitor was at the last read; none before the first and after a failed one.
  std::optional<std::pair<int, int>> readAt_;
};

}  // namespace scm::x11
