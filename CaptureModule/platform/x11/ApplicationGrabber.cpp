/*
 * Builds the picture of one monitor from chosen windows only, painted over black. takeChanges()
 * collects damage and refreshes the window list through relist(); read() or readChanged() then
 * paints shown_ in list order. tracked_ keeps what lasts between listings: each window's
 * redirection, damage tracker and reserved pixmap id. Call takeChanges() before reading, since it
 * brings shown_ up to date and its keepDamage argument decides whether readChanged() may repaint
 * only parts. A failed read asks for a new listing, unless the monitor itself reports the fault.
 */
#include "CaptureModule/platform/x11/ApplicationGrabber.h"

#include <xcb/xfixes.h>

namespace scm::x11 {

namespace {
// Least time between two listings. A root change seen 50 ms after a listing stays in
// relistPending_ for another 150 ms, so dragging a window does not list all windows for every
// frame.
constexpr std::chrono::milliseconds kRelistInterval{200};
}  // namespace

// Hidden and excepted windows are ruled out first, in either mode. With includeApplications false,
// windows of applications not in the set are selected, including those of an application started
// later.
bool WindowSelection::selects(const WindowInfo& window) const {
  if (!window.viewable || window.hidden || exceptedWindows.count(window.id)) return false;
  const bool listed = applications.count(applicationIdentifier(window)) != 0;
  return includeApplications ? listed : !listed;
}

ApplicationGrabber::ApplicationGrabber(std::shared_ptr<XConnection> connection,
                                       std::uint32_t monitorID, WindowSelection selection,
                                       ChangeHandler onChange)
    : connection_(connection),
      selection_(std::move(selection)),
      onChange_(std::move(onChange)),
      monitor_(connection, monitorID),
      rootDamage_(connection, connection->screen().root, onChange_) {
  const xcb_screen_t& screen = connection_->screen();
  if (auto error = ImageReader::checkFormat(*connection_, screen.root_depth))
    rt::raise(std::move(error));
  if (!connection_->hasComposite())
    rt::raise(rt::makeError(std::string(kErrorDomain), kErrorUnsupported,
                            "Capturing chosen windows of a display needs the X server's "
                            "Composite extension, which it does not offer"));
  xcb_connection_t* c = connection_->xcb();
  canvas_ = xcb_generate_id(c);
  xcb_create_pixmap(c, screen.root_depth, canvas_, screen.root,
                    static_cast<std::uint16_t>(monitor_.width()),
                    static_cast<std::uint16_t>(monitor_.height()));
  gc_ = xcb_generate_id(c);
  // X reads the values in the order of their mask bits, foreground first. With exposures left on,
  // each copy into the canvas would send back an event.
  const std::uint32_t values[] = {screen.black_pixel, 0};  // foreground, no exposures
  rt::ErrorRef error;
  // The one check covers the pixmap as well: had its creation failed, making a graphics context on
  // it would fail too.
  if (!connection_->check(
          xcb_create_gc_checked(c, gc_, canvas_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                                values),
          &error, "compose pixmap"))
    rt::raise(std::move(error));
}

ApplicationGrabber::~ApplicationGrabber() {
  while (!tracked_.empty()) forget(tracked_.begin()->first);
  // On a lost connection there is no server left to take requests, and it frees a client's
  // resources itself.
  if (!connection_->lost()) {
    if (scratch_) xcb_xfixes_destroy_region(connection_->xcb(), scratch_);
    xcb_free_gc(connection_->xcb(), gc_);
    xcb_free_pixmap(connection_->xcb(), canvas_);
    xcb_flush(connection_->xcb());
  }
}

// Undoes what relist() set up for a window; an unknown id is ignored. The pixmap id needs no
// freeing here, because each read names and frees it in a pair.
void ApplicationGrabber::forget(std::uint32_t window) {
  auto it = tracked_.find(window);
  if (it == tracked_.end()) return;
  it->second.damage.reset();
  if (!connection_->lost())
    xcb_composite_unredirect_window(connection_->xcb(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  tracked_.erase(it);
}

// Rebuilds shown_ while keeping the entries of windows already tracked. The order queryWindows()
// returns becomes the painting order, so later windows cover earlier ones.
void ApplicationGrabber::relist() {
  xcb_connection_t* c = connection_->xcb();
  std::vector<WindowInfo> windows;
  try {
    windows = queryWindows(*connection_);
  } catch (const rt::Failure&) {
    // The old shown_ stays in use, and the listing is tried again after the interval.
    relistPending_ = true;  // the connection's loss reaches the stream by itself
    return;
  }
  std::vector<Shown> shown;
  std::set<std::uint32_t> wanted;
  for (const WindowInfo& window : windows) {
    if (!selection_.selects(window)) continue;
    wanted.insert(window.id);
    auto it = tracked_.find(window.id);
    if (it == tracked_.end()) {
      // A window that vanished meanwhile fails here and is simply not shown.
      auto geometryCookie = xcb_get_geometry(c, window.id);
      // Both requests go out before either answer is awaited, which saves a round trip per new
      // window.
      auto redirect =
          xcb_composite_redirect_window_checked(c, window.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      rt::ErrorRef error;
      auto geometry =
          connection_->reply<xcb_get_geometry_reply_t>(geometryCookie, &error, "window");
      if (!connection_->check(redirect, &error, "Composite redirect") || !geometry) continue;
      Tracked tracked;
      tracked.depth = geometry->depth;
      tracked.border = geometry->border_width;
      // Only an id is reserved here. Each read binds it to the window's current pixmap and frees
      // it again.
      tracked.pixmap = xcb_generate_id(c);
      try {
        tracked.damage = std::make_unique<DamageTracker>(connection_, window.id, onChange_);
      } catch (const rt::Failure&) {
        // Without a tracker the window is not entered in tracked_, so forget() would never undo
        // the redirection.
        xcb_composite_unredirect_window(c, window.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        continue;
      }
      it = tracked_.emplace(window.id, std::move(tracked)).first;
    }
    // X copies only between drawables of equal depth. A 32-bit window on a 24-bit root is left out
    // of the picture but stays tracked, so it is not redirected anew at each listing.
    if (it->second.depth != connection_->screen().root_depth) continue;
    shown.push_back(Shown{window.id, it->second.pixmap, window.x, window.y, window.width,
                          window.height, it->second.border});
  }
  // Collected first, because forget() erases from the map this loop walks.
  std::vector<std::uint32_t> gone;
  for (auto& [id, tracked] : tracked_)
    if (!wanted.count(id)) gone.push_back(id);
  for (std::uint32_t id : gone) forget(id);
  shown_ = std::move(shown);
}

bool ApplicationGrabber::takeChanges(bool keepDamage) {
  // The root's damage only says the windows may have moved or changed order: the picture
  // follows them at the next listing, and their own damage tells of their content.
  bool changed = rootDamage_.takeChanges();
  if (changed) relistPending_ = true;
  const auto now = std::chrono::steady_clock::now();
  if (relistPending_ && now >= nextRelist_) {
    relistPending_ = false;
    nextRelist_ = now + kRelistInterval;
    const std::vector<Shown> before = shown_;
    relist();
    // Moved, closed or reordered windows uncover areas that no window's damage reports, so the
    // next partial read has to repaint everything.
    if (shown_ != before) relistedSinceRead_ = true;
    changed = true;
  }
  keepDamage_ = keepDamage;
  // The call stands before the || so that every tracker is emptied. The other way round, the first
  // change would short-circuit the rest.
  for (auto& [id, tracked] : tracked_) changed = tracked.damage->takeChanges(keepDamage) || changed;
  return changed;
}

// Looks without consuming anything. A listing held back by the interval counts as pending, so it
// is not forgotten when no further damage comes.
bool ApplicationGrabber::changesPending() const {
  if (relistPending_ || rootDamage_.pending()) return true;
  for (const auto& [id, tracked] : tracked_)
    if (tracked.damage->pending()) return true;
  return false;
}

bool ApplicationGrabber::readsChanges(const ImageReader& reader, bool shared) const {
  (void)reader;
  return shared && connection_->hasDamage() && connection_->hasXfixes();
}

void ApplicationGrabber::nameLayers() {
  xcb_connection_t* c = connection_->xcb();
  // Each read names the pixmaps anew, since a resized window gets a new one. Positions become
  // relative to the monitor: a window at x 2000 on a monitor starting at 1920 is painted at 80.
  // The border offset skips the window's frame inside its pixmap.
  layers_.clear();  // keeps its room: no allocation per frame
  for (const Shown& window : shown_) {
    xcb_composite_name_window_pixmap(c, window.id, window.pixmap);
    layers_.push_back(ImageReader::Layer{window.pixmap, window.border, window.border,
                                         window.x - monitor_.x(), window.y - monitor_.y(),
                                         window.width, window.height});
  }
}

void ApplicationGrabber::freeLayers() {
  // Walks the same shown_ as nameLayers(), so no listing may come between the two.
  for (const Shown& window : shown_) xcb_free_pixmap(connection_->xcb(), window.pixmap);
}

rt::ErrorRef ApplicationGrabber::readChanged(ImageReader& reader, ShmSegment& into,
                                             const frames::Region& stale, frames::Region* changed,
                                             frames::Region* written, bool* opaque) {
  *opaque = false;
  // Without kept damage there is nothing to say which parts are new, so the whole picture is read
  // and reported as changed.
  if (!reader.composesChanges(into) || !keepDamage_) {
    *changed = frames::Region(frames::Rect{0, 0, monitor_.width(), monitor_.height()});
    *written = *changed;
    return read(reader, into, opaque);
  }
  xcb_connection_t* c = connection_->xcb();
  const frames::Rect whole{0, 0, monitor_.width(), monitor_.height()};
  const bool relisted = relistedSinceRead_;
  if (!scratch_) {
    scratch_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, scratch_, 0, nullptr);
  }
  // Each shown window's damage, where the window stands in the picture.
  auto takeDamage = [&](std::uint32_t region) {
    for (const Shown& window : shown_) {
      auto it = tracked_.find(window.id);
      if (it == tracked_.end()) continue;
      // Emptied for each window, then moved from window to monitor coordinates. Damage at x 10 in
      // a window placed at 80 lands at 90.
      xcb_xfixes_set_region(c, scratch_, 0, nullptr);
      it->second.damage->moveInto(scratch_);
      xcb_xfixes_translate_region(c, scratch_, static_cast<std::int16_t>(window.x - monitor_.x()),
                                  static_cast<std::int16_t>(window.y - monitor_.y()));
      xcb_xfixes_union_region(c, region, scratch_, region);
    }
  };
  nameLayers();
  auto error =
      reader.composeChanged(layers_, monitor_.width(), monitor_.height(), into,
                            relisted ? frames::Region(whole) : stale, takeDamage, changed, written);
  // Freed before the error is looked at, so the ids can be named again on every path.
  freeLayers();
  if (error) {
    // A fault of the monitor takes precedence. Otherwise a listed window has probably gone, and a
    // new listing drops it.
    if (auto fault = monitor_.check(true)) return fault;
    relistPending_ = true;
    return error;
  }
  // Cleared only on success: after a failed read the next one still repaints everything.
  relistedSinceRead_ = false;
  if (relisted) *changed = frames::Region(whole);
  *opaque = true;
  return nullptr;
}

rt::ErrorRef ApplicationGrabber::read(ImageReader& reader, ShmSegment& into, bool* opaque) {
  xcb_connection_t* c = connection_->xcb();
  // With memory the reader can compose into, the canvas is bypassed; otherwise the windows are
  // copied to canvas_ on the server and read back from there.
  if (reader.canCompose(into)) {
    // Straight into the frame's memory: black, then each window's pixmap over it.
    nameLayers();
    auto error = reader.compose(layers_, monitor_.width(), monitor_.height(), into);
    freeLayers();
    *opaque = !error;
    if (error) {
      if (auto fault = monitor_.check(true)) return fault;
      relistPending_ = true;
    }
    return error;
  }
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(monitor_.width()),
                            static_cast<std::uint16_t>(monitor_.height())};
  // Clears the previous picture, which would otherwise show wherever no window lies now.
  xcb_poly_fill_rectangle(c, canvas_, gc_, 1, &all);
  // Only requests without replies until the read: one round trip for the whole picture.
  for (const Shown& window : shown_) {
    xcb_composite_name_window_pixmap(c, window.id, window.pixmap);
    xcb_copy_area(c, window.pixmap, canvas_, gc_, static_cast<std::int16_t>(window.border),
                  static_cast<std::int16_t>(window.border),
                  static_cast<std::int16_t>(window.x - monitor_.x()),
                  static_cast<std::int16_t>(window.y - monitor_.y()),
                  static_cast<std::uint16_t>(window.width),
                  static_cast<std::uint16_t>(window.height));
    // The server handles requests in order, so the copy is done before the name is freed.
    xcb_free_pixmap(c, window.pixmap);
  }
  auto error = reader.read(canvas_, connection_->screen().root_depth, 0, 0, monitor_.width(),
                           monitor_.height(), into, opaque);
  if (error) {
    if (auto fault = monitor_.check(true)) return fault;
    relistPending_ = true;
  }
  return error;
}

CursorFrame ApplicationGrabber::cursorFrame() const {
  return CursorFrame{connection_->screen().root, monitor_.x(), monitor_.y()};
}

}  // namespace scm::x11
