#include "CaptureModule/platform/x11/CursorOverlay.h"

#include <algorithm>
#include <cmath>

namespace scm::x11 {

CursorOverlay::CursorOverlay(std::shared_ptr<XConnection> connection)
    : connection_(std::move(connection)), changed_(std::make_shared<std::atomic<bool>>(true)) {
  if (!connection_->hasXfixes()) return;
  xcb_connection_t* c = connection_->xcb();
  const std::uint8_t notify = connection_->xfixesFirstEvent() + XCB_XFIXES_CURSOR_NOTIFY;
  subscription_ =
      connection_->subscribe([changed = changed_, notify](const xcb_generic_event_t* e) {
        if (e && (e->response_type & 0x7F) == notify) changed->store(true);
      });
  xcb_xfixes_select_cursor_input(c, connection_->screen().root,
                                 XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  available_ = true;
}

// The cursor input stays selected: the selection is one per client, other streams of this
// connection may rely on it, and its events cost nothing when nobody listens.
CursorOverlay::~CursorOverlay() { subscription_.reset(); }

void CursorOverlay::begin(const CursorFrame& frame) {
  if (!available_ || pending_) return;
  xcb_connection_t* c = connection_->xcb();
  fetchingImage_ = changed_->exchange(false);
  // Both requests go out before either reply is awaited: one round trip.
  pointerCookie_ = xcb_query_pointer(c, frame.window);
  if (fetchingImage_) imageCookie_ = xcb_xfixes_get_cursor_image(c);
  asked_ = frame;
  pending_ = true;
}

void CursorOverlay::abandon() {
  if (!pending_) return;
  pending_ = false;
  xcb_discard_reply(connection_->xcb(), pointerCookie_.sequence);
  if (fetchingImage_) {
    xcb_discard_reply(connection_->xcb(), imageCookie_.sequence);
    changed_->store(true);  // fetch it next time
  }
}

bool CursorOverlay::finish() {
  if (!pending_) return false;
  pending_ = false;
  const CursorFrame& frame = asked_;
  rt::ErrorRef error;
  auto pointer =
      connection_->reply<xcb_query_pointer_reply_t>(pointerCookie_, &error, "QueryPointer");
  failure_ = nullptr;
  if (!pointer && error && error->domain() == kErrorDomain &&
      (error->code() == kErrorTimedOut || error->code() == kErrorConnectionLost)) {
    failure_ = error;
    if (fetchingImage_) xcb_discard_reply(connection_->xcb(), imageCookie_.sequence);
    if (fetchingImage_) changed_->store(true);  // fetch it next time
    return false;
  }
  bool changed = false;
  if (fetchingImage_) {
    auto image = connection_->reply<xcb_xfixes_get_cursor_image_reply_t>(imageCookie_, &error,
                                                                         "cursor image");
    if (image) {
      const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
      const int count = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
      image_.assign(pixels, pixels + std::max(count, 0));
      width_ = image->width;
      height_ = image->height;
      hotX_ = image->xhot;
      hotY_ = image->yhot;
      if (static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) > image_.size())
        width_ = height_ = 0;
      changed = true;
    } else {
      changed_->store(true);  // try again next frame
    }
  }
  const bool visible = pointer && pointer->same_screen;
  const int x = visible ? pointer->win_x - frame.originX : 0;
  const int y = visible ? pointer->win_y - frame.originY : 0;
  changed = changed || visible != visible_ || (visible && (x != x_ || y != y_));
  visible_ = visible;
  x_ = x;
  y_ = y;
  return changed;
}

void CursorOverlay::draw(std::uint8_t* frame, std::size_t stride, int frameWidth, int frameHeight,
                         double scale, int offsetX, int offsetY) const {
  if (!visible_ || width_ == 0 || height_ == 0) return;
  const int left = offsetX + static_cast<int>(std::lround(x_ * scale)) - hotX_;
  const int top = offsetY + static_cast<int>(std::lround(y_ * scale)) - hotY_;
  const int x0 = std::max(left, 0), x1 = std::min(left + width_, frameWidth);
  const int y0 = std::max(top, 0), y1 = std::min(top + height_, frameHeight);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = frame + static_cast<std::size_t>(y) * stride;
    const std::uint32_t* source = image_.data() + static_cast<std::size_t>(y - top) * width_;
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t s = source[x - left];
      const std::uint32_t alpha = s >> 24;
      if (alpha == 0) continue;
      std::uint8_t* d = row + static_cast<std::size_t>(x) * 4;
      // Premultiplied "over": result = source + destination × (1 − source alpha), clamped
      // for a cursor whose colour exceeds its alpha.
      const std::uint32_t keep = 255 - alpha;
      auto blend = [keep](std::uint32_t top, std::uint8_t under) {
        return static_cast<std::uint8_t>(
            std::min<std::uint32_t>(top + (under * keep + 127) / 255, 255));
      };
      d[0] = blend(s & 0xFF, d[0]);
      d[1] = blend((s >> 8) & 0xFF, d[1]);
      d[2] = blend((s >> 16) & 0xFF, d[2]);
      d[3] = 0xFF;
    }
  }
}

}  // namespace scm::x11
