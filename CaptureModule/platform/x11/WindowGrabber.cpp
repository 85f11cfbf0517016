#include "CaptureModule/platform/x11/WindowGrabber.h"

#include <string>

namespace scm::x11 {

WindowGrabber::WindowGrabber(std::shared_ptr<XConnection> connection, xcb_window_t window,
                             ChangeHandler onChange, ChangeHandler onDamage)
    : connection_(std::move(connection)), window_(window), events_(std::make_shared<Events>()) {
  xcb_connection_t* c = connection_->xcb();
  // Listen before looking, so a destruction right after the check is not missed.
  subscription_ = connection_->subscribe(
      [events = events_, window, onChange](const xcb_generic_event_t* event) {
        if (!event) return;
        // An event from before this grabber selected its own is of an earlier window that had
        // the same number (the server gives a restarted program the numbers of the one that
        // ended): its destruction is not this window's.
        const std::int64_t first = events->firstSequence.load();
        if (first < 0 ||
            static_cast<std::int32_t>(event->full_sequence - static_cast<std::uint32_t>(first)) < 0)
          return;
        std::atomic<bool>* flag = nullptr;
        switch (event->response_type & 0x7F) {
          case XCB_CONFIGURE_NOTIFY:
            if (reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window == window)
              flag = &events->reshaped;
            break;
          case XCB_MAP_NOTIFY:
            if (reinterpret_cast<const xcb_map_notify_event_t*>(event)->window == window)
              flag = &events->reshaped;
            break;
          case XCB_UNMAP_NOTIFY:
            if (reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == window)
              flag = &events->reshaped;
            break;
          case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == window)
              flag = &events->destroyed;
            break;
          default:
            break;
        }
        if (flag && !flag->exchange(true) && onChange) onChange();
      });
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  auto select = xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask);
  // At once: an event of this window needs the request to reach the server and come back.
  events_->firstSequence.store(select.sequence);
  auto geometryCookie = xcb_get_geometry(c, window);
  rt::ErrorRef error;
  auto geometry = connection_->reply<xcb_get_geometry_reply_t>(geometryCookie, &error, "window");
  rt::ErrorRef selectError;
  const bool selected = connection_->check(select, &selectError, "window events");
  if (!geometry || !selected) {
    if (connection_->lost()) rt::raise(connection_->lostError());
    rt::raise(rt::makeError(std::string(kErrorDomain), kErrorRequestFailed,
                            "The window " + std::to_string(window) + " is not available"));
  }
  if (auto unsupported = ImageReader::checkFormat(*connection_, geometry->depth))
    rt::raise(std::move(unsupported));
  if (connection_->hasComposite()) {
    if (!connection_->check(
            xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
            &error, "Composite redirect"))
      rt::raise(std::move(error));
    redirected_ = true;
  }
  damage_.emplace(connection_, window, onDamage ? std::move(onDamage) : std::move(onChange));
}

WindowGrabber::~WindowGrabber() {
  // Both sources of change notices go first, before the pixmap and the redirection are given up.
  damage_.reset();
  subscription_.reset();
  freePixmap();
  // A destroyed window takes its redirection with it, and a request naming it would only bring an
  // error.
  if (redirected_ && !events_->destroyed.load() && !connection_->lost())
    xcb_composite_unredirect_window(connection_->xcb(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  // The structure events stay selected: a selection is one per client and window, and another
  // stream of this connection may be watching the same window.
  if (!connection_->lost()) xcb_flush(connection_->xcb());
}

rt::ErrorRef WindowGrabber::closedError() const {
  return rt::makeError(std::string(kErrorDomain), kErrorRequestFailed,
                       "The captured window " + std::to_string(window_) + " was closed");
}

// The flag is raised by the destroy event or by a failed lookup in retake() and is not lowered
// again, so the error repeats on later calls.
rt::ErrorRef WindowGrabber::fault() {
  if (events_->destroyed.load()) return closedError();
  return nullptr;
}

void WindowGrabber::freePixmap() {
  if (pixmap_ == XCB_NONE) return;
  if (!connection_->lost()) xcb_free_pixmap(connection_->xcb(), pixmap_);
  pixmap_ = XCB_NONE;
}

void WindowGrabber::retake() {
  xcb_connection_t* c = connection_->xcb();
  // A resize or a new mapping gives the window a new off-screen pixmap, while the old name goes on
  // showing the old contents.
  freePixmap();
  // Zeroed first, so that each early return below leaves a source with nothing to read.
  width_ = height_ = 0;
  auto attributesCookie = xcb_get_window_attributes(c, window_);
  auto geometryCookie = xcb_get_geometry(c, window_);
  rt::ErrorRef error;
  auto attributes =
      connection_->reply<xcb_get_window_attributes_reply_t>(attributesCookie, &error, "window");
  auto geometry = connection_->reply<xcb_get_geometry_reply_t>(geometryCookie, &error, "window");
  if (!attributes || !geometry) {
    // An error on a live connection is taken to mean the window is gone. A lost connection is not
    // recorded as a closed window.
    if (!connection_->lost()) events_->destroyed.store(true);
    return;
  }
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return;  // nothing to read until mapped
  if (redirected_) {
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // Fails when the window was unmapped meanwhile; its unmap event brings another retake.
    if (!connection_->check(xcb_composite_name_window_pixmap_checked(c, window_, pixmap), &error,
                            "Composite pixmap"))
      return;
    pixmap_ = pixmap;
  }
  width_ = geometry->width;
  height_ = geometry->height;
  // Width and height leave the border out, but the named pixmap has it: a window 100 wide with a
  // border of 2 has a pixmap 104 wide, read from (2, 2).
  border_ = geometry->border_width;
  depth_ = geometry->depth;
}

bool WindowGrabber::takeChanges(bool keepDamage) {
  const bool retaken = events_->reshaped.exchange(false);
  if (retaken) {
    retake();
    retakenSinceRead_ = true;
  }
  const bool damaged = damage_->takeChanges(keepDamage);
  return retaken || damaged;
}

bool WindowGrabber::readsChanges(const ImageReader& reader, bool shared) const {
  return redirected_ && pixmap_ != XCB_NONE && connection_->hasDamage() &&
         reader.readsChanges(depth_, shared);
}

rt::ErrorRef WindowGrabber::readChanged(ImageReader& reader, ShmSegment& into,
                                        const frames::Region& stale, frames::Region* changed,
                                        frames::Region* written, bool* opaque) {
  if (width_ == 0 || height_ == 0) return nullptr;
  const frames::Rect whole{0, 0, width_, height_};
  // A pixmap taken again may show anything: all of it is read, and all of it changed.
  const bool retaken = retakenSinceRead_;
  frames::Region wanted = retaken ? frames::Region(whole) : stale;
  // Damage is in the window's coordinates, whose origin is inside the border, where the read
  // starts in the pixmap.
  const ImageReader::ChangedRead what{pixmap_, border_, border_, width_, height_, 0, 0};
  auto error = reader.readChanged(
      what, into, wanted, [this](std::uint32_t region) { damage_->moveInto(region); }, changed,
      written, opaque);
  if (error) {
    events_->reshaped.store(true);  // look again before the next frame
    return error;
  }
  retakenSinceRead_ = false;
  if (retaken) *changed = frames::Region(whole);
  return nullptr;
}

rt::ErrorRef WindowGrabber::read(ImageReader& reader, ShmSegment& into, bool* opaque) {
  if (width_ == 0 || height_ == 0) return nullptr;
  // The named pixmap includes the window's border; the window itself starts inside it.
  auto error = redirected_
                   ? reader.read(pixmap_, depth_, border_, border_, width_, height_, into, opaque)
                   : reader.read(window_, depth_, 0, 0, width_, height_, into, opaque);
  if (error) events_->reshaped.store(true);  // look again before the next frame
  return error;
}

}  // namespace scm::x11
