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
      cursor_.pixels.assign(pixels, pixels + std::max(count, 0));
      cursor_.width = image->width;
      cursor_.height = image->height;
      cursor_.hotX = image->xhot;
      cursor_.hotY = image->yhot;
      changed = true;
    } else {
      events_->changed.store(true);  // try again next frame
    }
  }
  const bool visible = pointer && pointer->same_screen;
  const int x = visible ? pointer->win_x - frame.originX : 0;
  const int y = visible ? pointer->win_y - frame.originY : 0;
  changed =
      changed || visible != cursor_.visible || (visible && (x != cursor_.x || y != cursor_.y));
  answered_ = true;
  cursor_.visible = visible;
  cursor_.x = x;
  cursor_.y = y;
  return changed;
}

}  // namespace scm::x11
