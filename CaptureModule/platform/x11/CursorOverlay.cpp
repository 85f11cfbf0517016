#include "CaptureModule/platform/x11/CursorOverlay.h"

#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace scm::x11 {

namespace {

void selectMotion(XConnection& connection, std::uint32_t mask) {
  // The request reads mask_len words of mask after each head.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } masks{{XCB_INPUT_DEVICE_ALL, 1}, mask};
  xcb_input_xi_select_events(connection.xcb(), connection.screen().root, 1, &masks.head);
  xcb_flush(connection.xcb());
}

// A selection of XInput events is one per client and window, so the pointer's motion stays
// selected on the root while any overlay of the connection needs it, and no longer: motion
// events wake the event thread at the mouse's own rate.
class MotionSelection {
 public:
  static std::shared_ptr<MotionSelection> of(const std::shared_ptr<XConnection>& connection) {
    std::lock_guard lock(mutex_);
    std::weak_ptr<MotionSelection>& entry = selections_[connection.get()];
    if (auto existing = entry.lock()) return existing;
    auto made = std::make_shared<MotionSelection>(connection);
    entry = made;
    selectMotion(*connection, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION);
    return made;
  }
  explicit MotionSelection(std::shared_ptr<XConnection> connection)
      : connection_(std::move(connection)) {}
  ~MotionSelection() {
    std::lock_guard lock(mutex_);
    auto entry = selections_.find(connection_.get());
    // A newer selection of the same connection took this one's place already.
    if (entry == selections_.end() || !entry->second.expired()) return;
    selections_.erase(entry);
    if (!connection_->lost()) selectMotion(*connection_, 0);
  }
  MotionSelection(const MotionSelection&) = delete;
  MotionSelection& operator=(const MotionSelection&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline std::map<const XConnection*, std::weak_ptr<MotionSelection>> selections_;
  std::shared_ptr<XConnection> connection_;
};

}  // namespace

CursorOverlay::CursorOverlay(std::shared_ptr<XConnection> connection, ChangeHandler onChange)
    : connection_(std::move(connection)), events_(std::make_shared<Events>()) {
  if (!connection_->hasXfixes()) return;
  xcb_connection_t* c = connection_->xcb();
  const std::uint8_t notify = connection_->xfixesFirstEvent() + XCB_XFIXES_CURSOR_NOTIFY;
  const bool xinput = connection_->hasXInput2();
  const std::uint8_t opcode = connection_->xinputOpcode();
  subscription_ =
      connection_->subscribe([events = events_, notify, xinput, opcode,
                              onChange = std::move(onChange)](const xcb_generic_event_t* e) {
        if (!e) return;
        const int type = e->response_type & 0x7F;
        bool moved = false;
        if (type == notify) {
          events->changed.store(true);
          moved = true;
        } else if (xinput && type == XCB_GE_GENERIC &&
                   reinterpret_cast<const xcb_ge_generic_event_t*>(e)->extension == opcode) {
          moved = true;  // raw motion or motion: nothing else is selected
        }
        // The pointer moves at the mouse's rate: the stream hears of it once until it asks.
        if (moved && !events->moved.exchange(true) && onChange) onChange();
      });
  xcb_xfixes_select_cursor_input(c, connection_->screen().root,
                                 XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  if (xinput) motionSelection_ = MotionSelection::of(connection_);
  available_ = true;
}

// The cursor input stays selected: the selection is one per client, other streams of this
// connection may rely on it, and its events cost nothing when nobody listens.
CursorOverlay::~CursorOverlay() {
  subscription_.reset();
  motionSelection_.reset();
}

bool CursorOverlay::begin(const CursorFrame& frame, bool pictureChanged) {
  if (!available_ || pending_) return false;
  const auto now = std::chrono::steady_clock::now();
  const bool sameFrame = answered_ && frame.window == asked_.window &&
                         frame.originX == asked_.originX && frame.originY == asked_.originY;
  // Taken before the question goes out: a move noted after this is answered by a later one.
  const bool moved = events_->moved.exchange(false);
  const bool imageChanged = events_->changed.load();
  if (!pictureChanged && sameFrame && !moved && !imageChanged &&
      now - lastAsked_ < (motionSelection_ ? kPointerRecheck : kPointerFallback))
    return false;
  xcb_connection_t* c = connection_->xcb();
  fetchingImage_ = events_->changed.exchange(false);
  // Both requests go out before either reply is awaited: one round trip.
  pointerCookie_ = xcb_query_pointer(c, frame.window);
  if (fetchingImage_) imageCookie_ = xcb_xfixes_get_cursor_image(c);
  asked_ = frame;
  answered_ = false;
  lastAsked_ = now;
  pending_ = true;
  return true;
}

void CursorOverlay::abandon() {
  if (!pending_) return;
  pending_ = false;
  xcb_discard_reply(connection_->xcb(), pointerCookie_.sequence);
  events_->moved.store(true);  // ask again next time
  if (fetchingImage_) {
    xcb_discard_reply(connection_->xcb(), imageCookie_.sequence);
    events_->changed.store(true);  // fetch it next time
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
    if (fetchingImage_) events_->changed.store(true);  // fetch it next time
    events_->moved.store(true);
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
      events_->changed.store(true);  // try again next frame
    }
  }
  const bool visible = pointer && pointer->same_screen;
  const int x = visible ? pointer->win_x - frame.originX : 0;
  const int y = visible ? pointer->win_y - frame.originY : 0;
  changed = changed || visible != visible_ || (visible && (x != x_ || y != y_));
  answered_ = true;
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
