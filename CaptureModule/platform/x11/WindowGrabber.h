#pragma once
// A window stream's source: the window's own pixels, whatever covers it, through XComposite.
// The window is redirected (automatic: the server still shows it on the screen) and its
// off-screen pixmap named; the pixmap is taken again after every resize, map or unmap, so the
// stream follows the window's size. A move changes nothing. While the window is unmapped
// (minimised) there is nothing to read. Its destruction is a fault that ends the stream.
// Without Composite the window is read directly (covered parts then show what covers them).
//
// Used on the stream's production thread; its event handler runs on the connection's event
// thread and only sets flags (and calls the change handler).

#include <xcb/composite.h>

#include <atomic>
#include <memory>
#include <optional>

#include "CaptureModule/platform/x11/DamageTracker.h"
#include "CaptureModule/platform/x11/FrameSource.h"

namespace scm::x11 {

class WindowGrabber final : public FrameSource {
 public:
  // Throws rt::Failure with a clear error when the window is not there or cannot be captured.
  // `onChange` hears of the window's reshaping and destruction, `onDamage` of its damage (empty:
  // `onChange` hears of that too).
  WindowGrabber(std::shared_ptr<XConnection> connection, xcb_window_t window,
                ChangeHandler onChange = {}, ChangeHandler onDamage = {});
  ~WindowGrabber() override;

  rt::ErrorRef fault() override;
  bool takeChanges(bool keepDamage) override;
  bool changesPending() const override {
    return events_->reshaped.load() || events_->destroyed.load() || damage_->pending();
  }
  int width() const override { return width_; }
  int height() const override { return height_; }
  rt::ErrorRef read(ImageReader& reader, ShmSegment& into, bool* opaque) override;
  bool readsChanges(const ImageReader& reader, bool shared) const override;
  rt::ErrorRef readChanged(ImageReader& reader, ShmSegment& into, const frames::Region& stale,
                           frames::Region* changed, frames::Region* written, bool* opaque) override;
  CursorFrame cursorFrame() const override { return CursorFrame{window_, 0, 0}; }

 private:
  struct Events {
    std::atomic<bool> reshaped{true};
    std::atomic<bool> destroyed{false};
    // The sequence number of the request that selects the window's events: what comes before
    // it is not of this window. -1 until it is made.
    std::atomic<std::int64_t> firstSequence{-1};
  };

  void retake();
  void freePixmap();
  rt::ErrorRef closedError() const;

  std::shared_ptr<XConnection> connection_;
  const xcb_window_t window_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<void> subscription_;
  bool redirected_ = false;
  xcb_pixmap_t pixmap_ = XCB_NONE;
  int width_ = 0, height_ = 0, border_ = 0;
  std::uint8_t depth_ = 0;
  bool retakenSinceRead_ = true;  // the next read of changes reads the whole picture
  std::optional<DamageTracker> damage_;
};

}  // namespace scm::x11
