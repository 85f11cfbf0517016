// scm-x11-client: the test client of the X11 tests, benchmarks and demo host. It opens windows
// with known titles, classes and pids on $DISPLAY and paints the known patterns of
// programs/harness/Pattern.h into them with PutImage (from shared memory when the server has
// MIT-SHM), so that the exact bytes on the server are known. TestClient drives it through
// standard input and output (programs/harness/ClientProtocol.h); it ends when its input closes
// and, with a message on standard error, when the X connection is lost.
//
// Single-threaded: one loop serves the requests, the X events (exposures are repainted with
// the same bytes) and the animation's frames.

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "programs/harness/ClientLoop.h"
#include "programs/harness/Pattern.h"

namespace scm::harness::client {
namespace {

using Clock = std::chrono::steady_clock;
// How long a request waits for the window manager or the server to show its effect.
constexpr auto kEffectBound = std::chrono::seconds(10);

// xcb allocates its replies, events and errors with malloc, so they have to go back through free()
// and not delete.
template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
// Empty when the request failed or the connection broke, so callers test it before they read a
// field.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

[[noreturn]] void die(const std::string& message) { protocol::die("scm-x11-client", message); }
using protocol::steadyNs;

// learnAtoms() fills this by position: the order of the members has to match the order of its
// initialiser.
struct Atoms {
  xcb_atom_t utf8String, netWmName, netWmPid, netWmWindowType, typeDesktop, typeTooltip, typeNormal,
      wmState, wmChangeState, clientListStacking, activeWindow, frameExtents, wmWindowRole;
};

// A window's pixels: a shared-memory segment that the server reads from, or plain memory sent
// in PutImage requests.
class Surface {
 public:
  // The connection is borrowed and must outlive the surface, because release() still sends a
  // detach request on it.
  Surface(xcb_connection_t* c, bool shm) : c_(c), shm_(shm) {}
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  ~Surface() { release(); }

  int width() const { return width_; }
  int height() const { return height_; }
  // Valid until the next resize() to another size, which replaces the memory behind it.
  std::uint8_t* data() { return shmAddress_ ? shmAddress_ : plain_.data(); }
  // Four bytes a pixel and no padding between rows: 320 pixels make 1280 bytes. The put functions
  // and Client::fill() compute their offsets from this layout.
  std::size_t stride() const { return static_cast<std::size_t>(width_) * 4; }

  // Keeps the pixels when the size is unchanged. With a new size the old memory is released and
  // the new memory starts zeroed, so the caller has to paint everything again.
  void resize(int width, int height) {
    if (width == width_ && height == height_) return;
    release();
    width_ = width;
    height_ = height;
    std::size_t size = stride() * static_cast<std::size_t>(height);
    if (shm_) {
      int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      // shmat reports failure as address -1, not as null; a failed shmget is given the same value
      // so that one test covers both.
      void* address = id < 0 ? reinterpret_cast<void*>(-1) : ::shmat(id, nullptr, 0);
      if (address != reinterpret_cast<void*>(-1)) {
        segment_ = xcb_generate_id(c_);
        // The checked request waits for the server's verdict, so the server has attached the
        // segment, or refused it, before the segment is marked for removal below.
        xcb_generic_error_t* error = xcb_request_check(
            c_, xcb_shm_attach_checked(c_, segment_, static_cast<std::uint32_t>(id), 0));
        // Marked for removal at once: it goes away with the last detach, even if we are killed.
        ::shmctl(id, IPC_RMID, nullptr);
        if (!error) {
          shmAddress_ = static_cast<std::uint8_t*>(address);
          return;
        }
        std::free(error);
        ::shmdt(address);
      } else if (id >= 0) {
        ::shmctl(id, IPC_RMID, nullptr);
      }
      // Only this surface falls back. Client::shm_ stays set, so the surface of the next window
      // tries shared memory again.
      shm_ = false;  // the plain path from now on
      std::fprintf(stderr, "scm-x11-client: no shared memory with the server; plain PutImage\n");
    }
    plain_.assign(size, 0);
  }

  // Puts the rectangle (x, y, width, height) of the surface at the same place of the window:
  // with shared memory one request, which the server carries out at once.
  void put(xcb_window_t window, xcb_gcontext_t gc, int x, int y, int width, int height) {
    x = std::clamp(x, 0, width_);
    y = std::clamp(y, 0, height_);
    // On a surface 320 wide, x 300 with width 50 leaves 20 pixels; x 400 was clamped to 320 and
    // leaves none, so nothing is sent.
    width = std::min(width, width_ - x);
    height = std::min(height, height_ - y);
    if (width <= 0 || height <= 0) return;
    if (shmAddress_) {
      // The first two sizes describe the whole buffer, from which the server picks the rectangle.
      // No completion event is asked for, so it takes a round trip such as Client::sync() to know
      // that the server has finished reading the buffer.
      xcb_shm_put_image(c_, window, gc, static_cast<std::uint16_t>(width_),
                        static_cast<std::uint16_t>(height_), static_cast<std::uint16_t>(x),
                        static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(width),
                        static_cast<std::uint16_t>(height), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_,
                        0);
      return;
    }
    // Bands of rows of the rectangle that fit one request.
    std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // The limit is in units of four bytes, and 64 bytes are held back for the request's header. A
    // limit of 65535 units leaves 262076 bytes, which is 204 rows of 1280 bytes.
    std::size_t most = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4 - 64;
    int rows = std::max(1, static_cast<int>(most / rowBytes));
    std::vector<std::uint8_t> band;
    for (int row = y; row < y + height; row += rows) {
      int n = std::min(rows, y + height - row);
      band.resize(rowBytes * static_cast<std::size_t>(n));
      // PutImage takes the rows of the image back to back, while in the surface a row of the
      // rectangle is followed by the rest of the surface's row; hence the copy row by row.
      for (int r = 0; r < n; ++r)
        std::memcpy(
            band.data() + rowBytes * static_cast<std::size_t>(r),
            data() + stride() * static_cast<std::size_t>(row + r) + static_cast<std::size_t>(x) * 4,
            rowBytes);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(n), static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(row), 0, 24, static_cast<std::uint32_t>(band.size()),
                    band.data());
    }
  }

  // Puts the rectangles of the surface at the same places of the window, one request each
  // (so the server's damage is each rectangle, as when an application draws them), with the
  // server grabbed meanwhile so that no other client sees some of them without the others.
  void put(xcb_window_t window, xcb_gcontext_t gc, const std::vector<xcb_rectangle_t>& rects) {
    // Tested before the grab, so an empty list does not stop the other clients for nothing.
    if (width_ <= 0 || height_ <= 0 || rects.empty()) return;
    xcb_grab_server(c_);
    // The grab holds back other connections, not this one, so the single puts go through as usual.
    for (const xcb_rectangle_t& r : rects) put(window, gc, r.x, r.y, r.width, r.height);
    xcb_ungrab_server(c_);
  }

  // Puts the whole surface. Rows span its full width and already lie back to back, so the plain
  // path sends bands straight from data() without a copy.
  void put(xcb_window_t window, xcb_gcontext_t gc) {
    if (width_ <= 0 || height_ <= 0) return;
    auto w = static_cast<std::uint16_t>(width_), h = static_cast<std::uint16_t>(height_);
    if (shmAddress_) {
      xcb_shm_put_image(c_, window, gc, w, h, 0, 0, w, h, 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                        segment_, 0);
      return;
    }
    // Bands of rows that fit one request.
    std::size_t most = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4 - 64;
    // At least one row, so that the loop below advances even if a row is larger than the computed
    // room.
    int rows = std::max(1, static_cast<int>(most / stride()));
    for (int y = 0; y < height_; y += rows) {
      int n = std::min(rows, height_ - y);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, w, static_cast<std::uint16_t>(n), 0,
                    static_cast<std::int16_t>(y), 0, 24,
                    static_cast<std::uint32_t>(stride() * static_cast<std::size_t>(n)),
                    data() + stride() * static_cast<std::size_t>(y));
    }
  }

 private:
  // Used by resize() and the destructor, and harmless when repeated. The segment was marked for
  // removal when it was attached, so it disappears once both the server and this process have
  // detached.
  void release() {
    if (shmAddress_) {
      xcb_shm_detach(c_, segment_);
      ::shmdt(shmAddress_);
      // Null sends data() and the put functions to the plain path, and keeps a second release()
      // from detaching twice.
      shmAddress_ = nullptr;
    }
    plain_.clear();
    // With the size at zero, a later resize() to the former size allocates again instead of
    // returning early.
    width_ = height_ = 0;
  }

  xcb_connection_t* c_;
  // Whether resize() still tries shared memory; cleared for good after the first failure.
  bool shm_;
  int width_ = 0, height_ = 0;
  xcb_shm_seg_t segment_ = 0;
  std::uint8_t* shmAddress_ = nullptr;  // attached segment, owned (detached in release())
  std::vector<std::uint8_t> plain_;
};

// What the client remembers of one X window. It owns the surface and so can be moved but not
// copied; the X window itself is destroyed by explicit requests, not by this type.
struct Window {
  xcb_window_t id = 0;
  std::uint32_t pattern = 1;
  // Fixed when the window opens. It decides whether raise and minimize ask the window manager or
  // act directly, and whether close waits for the manager's list.
  bool managed = false;
  // Follows our own requests, not the window's state on the server; animate() skips the window
  // while it is set.
  bool minimized = false;
  // The size last learnt from the server or asked for. The surface may lag behind until paint()
  // compares the two.
  int width = 0, height = 0;
  PaintMark mark;
  // Null until the first paint.
  std::unique_ptr<Surface> surface;
};

using protocol::Request;

// Owns the X connection, the windows and the animation. run() waits for input and hands each
// complete line to serve(), which has answer() carry it out. A request that must see its effect
// calls waitUntil(), which goes on handling events and painting frames, so the animation does not
// stop while a request waits.
class Client {
 public:
  // Ends the program through die() when the display cannot be used. The atoms must be known before
  // the window manager is looked for, since that check reads a property by its atom.
  Client() {
    int screenNumber = 0;
    c_ = xcb_connect(nullptr, &screenNumber);
    // xcb_connect reports a failed connection through the connection's error state, so a non-null
    // pointer alone proves nothing.
    if (!c_ || xcb_connection_has_error(c_)) die("cannot open the X display");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    // Steps to the screen that the display name selects; `rem` stops the walk at the last one.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    // The images are sent with depth 24 and the window background is packed as 0xRRGGBB, so
    // another depth would not fit.
    if (screen_->root_depth != 24) die("the screen is not 24 bits deep");
    learnAtoms();
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c_, &xcb_shm_id);
    shm_ = shm && shm->present;
    gc_ = xcb_generate_id(c_);
    std::uint32_t noExposures = 0;
    xcb_create_gc(c_, gc_, screen_->root, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    // Root property changes wake the waits on the window manager's lists.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
    // Asked once, so a window manager has to be running before this client starts; one that comes
    // later is not noticed.
    windowManager_ = rootHasWindowManager();
    sync();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The surfaces send their detach requests on the connection, so the windows have to go before it
  // is closed. Left to the member destructors, they would go after it.
  ~Client() {
    windows_.clear();
    xcb_disconnect(c_);
  }

  // Returns 0 once standard input ends. A lost X connection leaves through die() instead.
  int run() {
    if (!protocol::say("ready")) die("cannot answer the harness");
    std::string input;
    while (true) {
      pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c_), POLLIN, 0}};
      // Must come before poll(): xcb may have read events into its own queue while it waited for a
      // reply, and the socket would not announce those. It also flushes the requests made in the
      // last round.
      handleEvents();
      ::poll(fds, 2, timeoutMs());
      // The X descriptor needs no test, since the next round drains the events whatever woke
      // poll(). An interrupted poll() leaves both results at zero, and the round simply goes on.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) return 0;  // the harness has gone
        input.append(buffer, static_cast<std::size_t>(n));
        // A read can end in the middle of a line or bring several: from "frames\nfra" the first
        // line is served and "fra" stays until its end arrives.
        for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
          std::string line = input.substr(0, nl);
          input.erase(0, nl + 1);
          serve(line);
        }
      }
      animate();
    }
  }

 private:
  // --- the X side ---
  void learnAtoms() {
    // The order is fixed by the indexes used below, so a new name belongs at the end.
    const char* names[] = {"UTF8_STRING",
                           "_NET_WM_NAME",
                           "_NET_WM_PID",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_DESKTOP",
                           "_NET_WM_WINDOW_TYPE_TOOLTIP",
                           "_NET_WM_WINDOW_TYPE_NORMAL",
                           "WM_STATE",
                           "WM_CHANGE_STATE",
                           "_NET_CLIENT_LIST_STACKING",
                           "_NET_ACTIVE_WINDOW",
                           "_NET_FRAME_EXTENTS",
                           "_NET_SUPPORTING_WM_CHECK",
                           "WM_WINDOW_ROLE"};
    constexpr std::size_t n = sizeof names / sizeof names[0];
    xcb_intern_atom_cookie_t cookies[n];
    // All requests go out before the first reply is awaited, which costs one round trip instead of
    // one for each name.
    for (std::size_t i = 0; i < n; ++i)
      cookies[i] =
          xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t atoms[n];
    for (std::size_t i = 0; i < n; ++i) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
      if (!r) die("cannot intern the atom " + std::string(names[i]));
      atoms[i] = r->atom;
    }
    // Index 12 is left out here, as it goes to supportingCheck_; that is why 13 follows 11.
    a_ = {atoms[0], atoms[1], atoms[2], atoms[3],  atoms[4],  atoms[5], atoms[6],
          atoms[7], atoms[8], atoms[9], atoms[10], atoms[11], atoms[13]};
    supportingCheck_ = atoms[12];
  }

  // A missing reply can mean a refused request or a lost connection. Calling this after a wait for
  // a reply settles which: past it, null means that the request failed.
  void checkConnection() {
    if (xcb_connection_has_error(c_)) die("the X connection was lost");
  }

  // A full round trip. The server handles the requests of a connection in order, so once this
  // reply is here everything sent earlier has been carried out; the focus itself is of no
  // interest.
  void sync() {
    Reply<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    checkConnection();
  }

  // Reads a property as a list of 32-bit values, at most `most` of them. A window that is gone, an
  // unset property and one of another type or format all give an empty list.
  std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                       std::uint32_t most = 4096) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, property, type, 0, most), nullptr));
    checkConnection();
    if (!r || r->format != 32) return {};
    const int bytes = xcb_get_property_value_length(r.get());
    if (bytes < 4) return {};
    auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes: 12 bytes are three values.
    return std::vector<std::uint32_t>(v, v + static_cast<std::size_t>(bytes) / 4);
  }

  // An EWMH window manager announces itself by this root property, which holds the id of a window
  // of its own.
  bool rootHasWindowManager() {
    auto check = cardinals(screen_->root, supportingCheck_, XCB_ATOM_WINDOW, 1);
    return !check.empty() && check[0] != 0;
  }

  // Ordered from bottom to top, so the last entry is the topmost window.
  std::vector<std::uint32_t> stacking() {
    return cardinals(screen_->root, a_.clientListStacking, XCB_ATOM_WINDOW);
  }
  bool inStacking(xcb_window_t id) {
    auto list = stacking();
    return std::find(list.begin(), list.end(), id) != list.end();
  }
  // The first value of WM_STATE: 1 is normal and 3 iconic. No value means that the property is not
  // set, which differs from state 0, withdrawn.
  std::optional<std::uint32_t> wmState(xcb_window_t id) {
    auto v = cardinals(id, a_.wmState, a_.wmState, 2);
    if (v.empty()) return std::nullopt;
    return v[0];
  }
  // Viewable means that the window and all its ancestors are mapped, so a window inside an
  // unmapped frame does not count.
  bool viewable(xcb_window_t id) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id), nullptr));
    checkConnection();
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
  }
  // The window's own area in root coordinates.
  std::optional<std::array<int, 4>> area(xcb_window_t id) {
    auto g = xcb_get_geometry(c_, id);
    // The position in the geometry reply is relative to the parent, which may be the manager's
    // frame, so the origin is translated to the root instead.
    auto t = xcb_translate_coordinates(c_, id, screen_->root, 0, 0);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c_, g, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c_, t, nullptr));
    checkConnection();
    if (!geometry || !origin) return std::nullopt;
    return std::array<int, 4>{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  }
  // The top-left of the window's frame: its own area less the manager's decorations.
  std::optional<std::pair<int, int>> framePosition(const Window& w) {
    auto a = area(w.id);
    if (!a) return std::nullopt;
    // The four values are left, right, top and bottom, hence indexes 0 and 2. An area at 101,122
    // with extents 1, 1, 22, 5 has its frame at 100,100; without extents the two corners are the
    // same.
    auto extents = cardinals(w.id, a_.frameExtents, XCB_ATOM_CARDINAL, 4);
    int left = extents.size() == 4 ? static_cast<int>(extents[0]) : 0;
    int top = extents.size() == 4 ? static_cast<int>(extents[2]) : 0;
    return std::pair<int, int>{(*a)[0] - left, (*a)[1] - top};
  }

  // `count` is in units of `format`: bytes for 8, 32-bit values for 32.
  void setProperty(xcb_window_t id, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                   const void* data, std::size_t count) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, property, type, format,
                        static_cast<std::uint32_t>(count), data);
  }

  // Window managers listen on the root with these substructure masks, so this is how a client's
  // request about window `id` reaches them.
  void sendToRoot(xcb_window_t id, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = type;
    for (std::size_t i = 0; i < 5; ++i) event.data.data32[i] = data[i];
    xcb_send_event(c_, 0, screen_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
  }

  // Without `whole` only the mark is redrawn in the surface, yet the full surface is sent either
  // way. A new size forces `whole`, because resizing the surface discards its pixels.
  void paint(Window& w, bool whole) {
    if (!w.surface) w.surface = std::make_unique<Surface>(c_, shm_);
    if (w.surface->width() != w.width || w.surface->height() != w.height) {
      w.surface->resize(w.width, w.height);
      whole = true;
    }
    if (whole)
      pattern::paint(w.pattern, w.mark, w.width, w.height, w.surface->data(), w.surface->stride());
    else
      pattern::paintMark(w.mark, w.width, w.height, w.surface->data(), w.surface->stride());
    w.surface->put(w.id, gc_);
  }

  // Takes every queued event without blocking. It may repaint windows, but does not add or remove
  // any.
  void handleEvents() {
    while (auto* raw = xcb_poll_for_event(c_)) {
      std::unique_ptr<xcb_generic_event_t, FreeDeleter<xcb_generic_event_t>> event(raw);
      // The top bit marks events sent by another client, such as a manager's ConfigureNotify: 0x96
      // becomes 0x16 and is handled like one from the server.
      switch (event->response_type & 0x7F) {
        // Type 0 is the error of an unchecked request. It is logged and the client goes on.
        case 0: {
          auto* e = reinterpret_cast<xcb_generic_error_t*>(event.get());
          std::fprintf(stderr, "scm-x11-client: X error %d (request %d.%d, resource 0x%x)\n",
                       e->error_code, e->major_code, e->minor_code, e->resource_id);
          break;
        }
        // The whole window is put again, so a run of exposures needs it once, at the last one,
        // whose count is 0.
        case XCB_EXPOSE: {
          auto* e = reinterpret_cast<xcb_expose_event_t*>(event.get());
          auto it = windows_.find(e->window);
          // The same bytes again: an exposure never changes what the window shows.
          if (it == windows_.end() || e->count != 0) break;
          if (it->second.surface)
            it->second.surface->put(e->window, gc_);
          else
            paint(it->second, true);
          break;
        }
        case XCB_CONFIGURE_NOTIFY: {
          auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
          auto it = windows_.find(e->window);
          // A move alone changes no pixels, so only a new size leads to a repaint.
          if (it != windows_.end() &&
              (e->width != it->second.width || e->height != it->second.height)) {
            it->second.width = e->width;
            it->second.height = e->height;
            paint(it->second, true);
          }
          break;
        }
        default:
          break;
      }
    }
    // A null event means either an empty queue or a broken connection, so the loop's end has to be
    // told apart here.
    checkConnection();
    // Requests may still sit in xcb's buffer. Unsent, they would wait there while the caller
    // sleeps in poll().
    xcb_flush(c_);
  }

  // --- the animation ---
  int timeoutMs() const { return pace_.timeoutMs(); }

  // The whole field of `pattern` at a window's size, painted once and kept.
  const std::vector<std::uint8_t>& field(std::uint32_t pattern, int width, int height) {
    // One entry for each pattern and size, kept while the client lives; at 320 by 240 an entry
    // takes 307200 bytes.
    auto key = std::make_tuple(pattern, width, height);
    auto it = fields_.find(key);
    if (it != fields_.end()) return it->second;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * 4 *
                                     static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row)
      for (int column = 0; column < width; ++column) {
        const Bgra c = pattern::fieldPixel(pattern, column, row);
        std::uint8_t* q = pixels.data() + (static_cast<std::size_t>(row) * width + column) * 4;
        q[0] = c.b;
        q[1] = c.g;
        q[2] = c.r;
        q[3] = c.a;
      }
    // A std::map does not move its entries when others are added, so the returned reference stays
    // valid.
    return fields_.emplace(key, std::move(pixels)).first->second;
  }

  // Fills the rectangle of the window's surface with `pattern`'s field (window coordinates).
  void fill(Window& w, std::uint32_t pattern, int x, int y, int width, int height) {
    // Clips to the window: x -5 with width 20 leaves columns 0 to 14.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + width, w.width), y1 = std::min(y + height, w.height);
    if (x1 <= x0 || y1 <= y0) return;
    // The field and the surface share one layout, so one offset serves both. This requires a
    // surface that already has the window's size.
    const std::vector<std::uint8_t>& source = field(pattern, w.width, w.height);
    const std::size_t stride = w.surface->stride();
    for (int row = y0; row < y1; ++row) {
      const std::size_t offset =
          stride * static_cast<std::size_t>(row) + static_cast<std::size_t>(x0) * 4;
      std::memcpy(w.surface->data() + offset, source.data() + offset,
                  static_cast<std::size_t>(x1 - x0) * 4);
    }
  }

  // One frame of a partial animation: the mark, and a moving block (`amount` per mille of
  // the window's area) or a few glyph-sized strokes (`amount` of them), each put on its own.
  void paintPart(Window& w) {
    // A partial frame builds on the pixels of the last one; without a surface of the right size
    // there are none, so the frame becomes a whole one.
    if (!w.surface || w.surface->width() != w.width || w.surface->height() != w.height) {
      paint(w, true);
      return;
    }
    pattern::paintMark(w.mark, w.width, w.height, w.surface->data(), w.surface->stride());
    auto rect = [](int x, int y, int width, int height) {
      return xcb_rectangle_t{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    };
    // Everything a frame changes goes out in one request, as one picture.
    std::vector<xcb_rectangle_t> changed{rect(0, 0, pattern::kMarkWidth, pattern::kMarkHeight)};
    // Alternates with the frame number, so the ink changes each frame and differs from the
    // window's own pattern number: for pattern 1 it is 2 on even frames and 3 on odd ones.
    const std::uint32_t ink = w.pattern + 1 + static_cast<std::uint32_t>(frame_ % 2);
    if (mode_ == Mode::block) {
      // A block of the asked area, the window's shape, stepping right 8 pixels a frame and
      // wrapping: what changes is the block's new place and the strip it leaves.
      const double side = std::sqrt(static_cast<double>(amount_) / 1000.0);
      // Scaling both sides by the square root gives the asked area: amount 250 makes `side` 0.5,
      // so a 320 by 240 window gets a block of 160 by 120, a quarter of it.
      const int bw = std::max(1, static_cast<int>(w.width * side));
      const int bh = std::max(1, static_cast<int>(w.height * side));
      // With 160 pixels of travel x runs 0, 8, up to 152 and is 0 again at frame 20. A block as
      // wide as the window has a travel of 1 and stays at 0, and the remainder below never divides
      // by zero.
      const int travel = std::max(1, w.width - bw);
      // Centres the block in the height below the mark.
      const int y = pattern::kMarkHeight + (w.height - pattern::kMarkHeight - bh) / 2;
      const int x = static_cast<int>((frame_ * 8) % static_cast<std::uint64_t>(travel));
      fill(w, w.pattern, blockX_, y, bw, bh);  // where it was
      changed.push_back(rect(blockX_, y, bw, bh));
      // Drawn after the restore above: a step of 8 pixels leaves the old and new places
      // overlapping, and the other order would wipe out part of the new block.
      fill(w, ink, x, y, bw, bh);
      changed.push_back(rect(x, y, bw, bh));
      blockX_ = x;
    } else {
      // Typing: glyphs of 9 × 18 pixels, one after the other along lines of text.
      constexpr int kGlyphWidth = 9, kGlyphHeight = 18, kMargin = 40;
      // A window 320 wide has 240 pixels between the margins, which hold 26 glyphs; a very small
      // one still gets one column and one line.
      const int perLine = std::max(1, (w.width - 2 * kMargin) / kGlyphWidth);
      const int lines = std::max(1, (w.height - 2 * kMargin - pattern::kMarkHeight) / kGlyphHeight);
      for (int i = 0; i < amount_; ++i) {
        const std::uint64_t glyph = typed_++;
        const int column = static_cast<int>(glyph % static_cast<std::uint64_t>(perLine));
        const int line = static_cast<int>((glyph / static_cast<std::uint64_t>(perLine)) %
                                          static_cast<std::uint64_t>(lines));
        const int x = kMargin + column * kGlyphWidth;
        const int y = kMargin + pattern::kMarkHeight + line * kGlyphHeight;
        // The ink covers 7 by 14 pixels inside the cell, but the rectangle sent is the full 9 by
        // 18 cell.
        fill(w, static_cast<std::uint32_t>(glyph % 3) + ink, x + 1, y + 2, kGlyphWidth - 2,
             kGlyphHeight - 4);
        changed.push_back(rect(x, y, kGlyphWidth, kGlyphHeight));
      }
    }
    w.surface->put(w.id, gc_, changed);
  }

  void animate() {
    if (!pace_.due()) return;
    // Advances even when no window is painted, so a wait for a frame number also ends while all
    // windows are minimized.
    ++frame_;
    // Taken once, so the windows painted in one frame carry the same number and the same time.
    const std::int64_t now = steadyNs();
    for (auto& [id, w] : windows_) {
      if (w.minimized) continue;
      w.mark = {frame_, now};
      if (mode_ == Mode::whole)
        paint(w, false);
      else
        paintPart(w);
    }
    // The server has read every buffer before the next frame writes into it.
    sync();
  }

  // Serves X events and the animation until `condition` holds or the bound passes.
  bool waitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds bound = kEffectBound) {
    const auto deadline = Clock::now() + bound;
    while (true) {
      // Events first, so that the condition sees the sizes they bring.
      handleEvents();
      if (condition()) return true;
      // Tested after the condition, which is therefore checked at least once, even with a bound of
      // 0.
      if (Clock::now() > deadline) return false;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      int wait = 20;  // also re-checks conditions that no event of ours announces
      // A negative timeout means that no frame is pending. With a frame due in 5 ms the sleep is 5
      // ms instead of 20.
      if (int t = timeoutMs(); t >= 0) wait = std::min(wait, t);
      ::poll(&p, 1, wait);
      animate();
    }
  }

  // --- the requests ---
  Window& windowOf(Request& r) {
    // Takes the next word of the request as the window's id. The reference stays valid while the
    // request waits, since the map does not move its entries and neither events nor frames erase
    // one.
    auto id = static_cast<xcb_window_t>(r.number(0, 0xFFFFFFFFll));
    auto it = windows_.find(id);
    if (it == windows_.end())
      throw std::runtime_error("no window " + std::to_string(id) + " of ours");
    return it->second;
  }

  void serve(const std::string& line) {
    if (!protocol::serve(line, [this](Request& r) { return answer(r); }))
      die("cannot answer the harness");
  }

  // The first word selects the request, and each number() or text() call takes the next one, so
  // the arguments must be read in the order in which TestClient writes them. Failures leave as
  // exceptions.
  std::string answer(Request& r) {
    const std::string& what = r.words[0];
    if (what == "open") return open(r);
    if (what == "move") {
      Window& w = windowOf(r);
      auto x = static_cast<int>(r.number(-32768, 32767)),
           y = static_cast<int>(r.number(-32768, 32767));
      // The request carries 32-bit words; a negative coordinate keeps its two's complement form,
      // which the server reads as signed.
      std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
      xcb_configure_window(c_, w.id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
      // A manager carries the move out in its own time, so the position is read back until it
      // fits. The corner of the frame is compared, because x and y name the frame and not the area
      // inside it.
      if (!waitUntil([&] { return framePosition(w) == std::pair<int, int>{x, y}; }))
        throw std::runtime_error("the window did not move to " + std::to_string(x) + "," +
                                 std::to_string(y));
      return "ok";
    }
    if (what == "resize") {
      Window& w = windowOf(r);
      auto width = static_cast<int>(r.number(1, 16384)),
           height = static_cast<int>(r.number(1, 16384));
      std::uint32_t values[] = {static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height)};
      xcb_configure_window(c_, w.id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
      if (!waitUntil([&] {
            auto a = area(w.id);
            return a && (*a)[2] == width && (*a)[3] == height;
          }))
        throw std::runtime_error("the window was not resized to " + std::to_string(width) + "x" +
                                 std::to_string(height));
      // Set here too, without relying on the ConfigureNotify having been handled. The paint and
      // sync() then make the answer mean that the new size is also drawn.
      w.width = width;
      w.height = height;
      paint(w, true);
      sync();
      return "ok";
    }
    if (what == "raise") {
      Window& w = windowOf(r);
      if (w.managed) {
        // As a pager asks: the manager raises (and restores) it.
        sendToRoot(w.id, a_.activeWindow, {2, XCB_CURRENT_TIME, 0, 0, 0});
        // Being on top is not enough: an iconified window must also be mapped again before the
        // request counts as done.
        if (!waitUntil([&] {
              auto list = stacking();
              return !list.empty() && list.back() == w.id && viewable(w.id);
            }))
          throw std::runtime_error("the window manager did not raise the window");
      } else {
        // Nobody redirects the request here, so the server restacks at once and sync() is enough
        // of a wait.
        std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, w.id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        if (w.minimized) xcb_map_window(c_, w.id);
        sync();
      }
      w.minimized = false;
      return "ok";
    }
    if (what == "minimize") {
      Window& w = windowOf(r);
      if (w.managed) {
        sendToRoot(w.id, a_.wmChangeState, {3 /* IconicState */, 0, 0, 0, 0});
        // An unset state compares unequal to 3, so the wait goes on until the manager has written
        // it.
        if (!waitUntil([&] { return wmState(w.id) == 3u; }))
          throw std::runtime_error("the window manager did not iconify the window");
      } else {
        // Without a manager there is no iconic state; the window is unmapped.
        xcb_unmap_window(c_, w.id);
        sync();
      }
      w.minimized = true;
      return "ok";
    }
    if (what == "close") {
      Window& w = windowOf(r);
      // Copied because the erase below destroys the entry that `w` refers to.
      xcb_window_t id = w.id;
      bool managed = w.managed;
      windows_.erase(id);  // detaches its shared memory first
      xcb_destroy_window(c_, id);
      sync();
      if (managed && !waitUntil([&] { return !inStacking(id); }))
        throw std::runtime_error("the window manager still lists the closed window");
      return "ok";
    }
    if (what == "patch") {
      // Paints a rectangle of the window with another pattern's field in one request.
      Window& w = windowOf(r);
      auto x = static_cast<int>(r.number(0, 16383)), y = static_cast<int>(r.number(0, 16383));
      auto width = static_cast<int>(r.number(1, 16384)),
           height = static_cast<int>(r.number(1, 16384));
      auto patternId = static_cast<std::uint32_t>(r.number(0, 0xFFFFFFFFll));
      // fill() writes into the surface, so there has to be one.
      if (!w.surface) paint(w, true);
      // The patch becomes part of the surface, so exposures and partial frames show it again until
      // a whole paint replaces it.
      fill(w, patternId, x, y, width, height);
      w.surface->put(w.id, gc_, x, y, width, height);
      sync();
      return "ok";
    }
    if (what == "animate") {
      auto fps = r.number(0, 1000);
      // Without a further word the mode is whole: "animate 30" changes just the marks, while
      // "animate 30 block 250" moves a block of a quarter of the area.
      mode_ = Mode::whole;
      if (r.next < r.words.size()) {
        const std::string mode = r.words[r.next++];
        if (mode == "block")
          mode_ = Mode::block;
        else if (mode == "typing")
          mode_ = Mode::typing;
        else if (mode != "whole")
          throw std::runtime_error("unknown animation '" + mode + "'");
        amount_ = mode_ == Mode::whole ? 0 : static_cast<int>(r.number(1, 1000));
      }
      pace_.set(fps);
      return "ok";
    }
    // Counts over all animations since the start; a new animate request does not reset it.
    if (what == "frames") return "ok " + std::to_string(frame_);
    if (what == "waitframe") {
      auto frame = static_cast<std::uint64_t>(r.number(0, 1ll << 62));
      auto bound = std::chrono::milliseconds(r.number(0, 3'600'000));
      // The wait itself paints the frames it is waiting for, as there is no other thread. Running
      // out of time is an ordinary answer, not an error.
      return waitUntil([&] { return frame_ >= frame; }, bound) ? "ok 1" : "ok 0";
    }
    if (what == "geometry") {
      Window& w = windowOf(r);
      auto a = area(w.id);
      if (!a) throw std::runtime_error("the window has no geometry");
      return "ok " + std::to_string((*a)[0]) + " " + std::to_string((*a)[1]) + " " +
             std::to_string((*a)[2]) + " " + std::to_string((*a)[3]);
    }
    throw std::runtime_error("unknown request '" + what + "'");
  }

  // Creates the window, describes it by properties, maps it, waits until it is shown and only then
  // paints it. On failure it throws and leaves no window behind.
  std::string open(Request& r) {
    std::string title = r.text(), instance = r.text(), className = r.text();
    auto x = static_cast<int>(r.number(-32768, 32767)),
         y = static_cast<int>(r.number(-32768, 32767));
    auto width = static_cast<int>(r.number(1, 16384)),
         height = static_cast<int>(r.number(1, 16384));
    auto patternId = static_cast<std::uint32_t>(r.number(0, 0xFFFFFFFFll));
    bool netWmPid = r.number(0, 1) != 0, netWmName = r.number(0, 1) != 0;
    bool overrideRedirect = r.number(0, 1) != 0, desktop = r.number(0, 1) != 0;
    std::string role = r.text();

    Window w;
    w.id = xcb_generate_id(c_);
    w.pattern = patternId;
    // A manager does not take over an override-redirect window, so waiting for its state or its
    // place in the list would run into the bound.
    w.managed = windowManager_ && !overrideRedirect;
    w.width = width;
    w.height = height;
    Bgra base = pattern::baseColour(patternId);
    // The values must stand in the order of the mask's bits: background, override-redirect,
    // events. The background is packed as 0xRRGGBB and shows until the first paint.
    std::uint32_t values[] = {
        (std::uint32_t{base.r} << 16) | (std::uint32_t{base.g} << 8) | base.b,
        overrideRedirect ? 1u : 0u,
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    // Checked, so that a refusal is thrown here, before the window is in the map and before
    // properties are sent to an id that does not exist.
    xcb_generic_error_t* error = xcb_request_check(
        c_, xcb_create_window_checked(
                c_, XCB_COPY_FROM_PARENT, w.id, screen_->root, static_cast<std::int16_t>(x),
                static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                screen_->root_visual,
                XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values));
    if (error) {
      int code = error->error_code;
      std::free(error);
      throw std::runtime_error("the server refused the window (X error " + std::to_string(code) +
                               ")");
    }

    // The properties are set before the window is mapped, since a manager reads them when it takes
    // the window over.
    if (netWmName) setProperty(w.id, a_.netWmName, a_.utf8String, 8, title.data(), title.size());
    bool ascii = std::all_of(title.begin(), title.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // STRING is Latin-1, which holds ASCII unchanged; a title with other bytes is labelled UTF-8
    // so that readers decode it properly.
    setProperty(w.id, XCB_ATOM_WM_NAME, ascii ? xcb_atom_t{XCB_ATOM_STRING} : a_.utf8String, 8,
                title.data(), title.size());
    // Two strings, each ended by a zero byte: "scmclient" and "ScmClient" make 20 bytes.
    std::string wmClass = instance + '\0' + className + '\0';
    setProperty(w.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass.data(), wmClass.size());
    if (!role.empty())
      setProperty(w.id, a_.wmWindowRole, XCB_ATOM_STRING, 8, role.data(), role.size());
    if (netWmPid) {
      auto pid = static_cast<std::uint32_t>(::getpid());
      setProperty(w.id, a_.netWmPid, XCB_ATOM_CARDINAL, 32, &pid, 1);
      // One byte is held back and stays zero, so the name is terminated even when it was cut. A
      // pid means something only together with its host.
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      setProperty(w.id, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8, host, std::strlen(host));
    }
    // The position and size are the user's: the manager keeps them.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2 | 4 | 8;  // USPosition, USSize, PPosition, PSize
    hints[1] = static_cast<std::uint32_t>(x);
    hints[2] = static_cast<std::uint32_t>(y);
    hints[3] = static_cast<std::uint32_t>(width);
    hints[4] = static_cast<std::uint32_t>(height);
    setProperty(w.id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, hints, 18);
    // With both flags set, the desktop type wins.
    xcb_atom_t type = desktop ? a_.typeDesktop : overrideRedirect ? a_.typeTooltip : a_.typeNormal;
    setProperty(w.id, a_.netWmWindowType, XCB_ATOM_ATOM, 32, &type, 1);

    w.mark = {frame_, steadyNs()};
    xcb_window_t id = w.id;
    // Entered before the mapping, because the exposures and size changes that follow it are
    // handled inside the wait below and look the window up here.
    Window& placed = windows_.emplace(id, std::move(w)).first->second;
    xcb_map_window(c_, id);
    bool managed = placed.managed;
    bool shown = waitUntil([&] {
      if (!viewable(id)) return false;
      if (!managed) return true;
      // Both are needed: the state can be written before the list is updated, and raise and close
      // rely on the list.
      return wmState(id) == 1u && inStacking(id);
    });
    if (!shown) {
      // Gathered for the message while the window still exists.
      auto state = wmState(id);
      std::string why = std::string(viewable(id) ? "viewable" : "not viewable") + ", WM_STATE " +
                        (state ? std::to_string(*state) : "unset") + ", " +
                        (inStacking(id) ? "" : "not ") + "in _NET_CLIENT_LIST_STACKING";
      // Mapping failed, so the entry goes first, then the X window, and sync() makes sure that it
      // is gone before the error is reported.
      windows_.erase(id);
      xcb_destroy_window(c_, id);
      sync();
      throw std::runtime_error(managed ? "the window manager did not map the window (" + why + ")"
                                       : "the window was not mapped");
    }
    auto a = area(id);
    if (a) {
      // The manager may have given the window another size than asked, and the pattern is painted
      // at the real one.
      placed.width = (*a)[2];
      placed.height = (*a)[3];
    }
    paint(placed, true);
    // The answer with the id goes out only after the server has the pixels.
    sync();
    return "ok " + std::to_string(id);
  }

  xcb_connection_t* c_ = nullptr;  // owned; disconnected by the destructor
  const xcb_screen_t* screen_ = nullptr;
  Atoms a_{};
  xcb_atom_t supportingCheck_ = 0;
  bool shm_ = false;
  bool windowManager_ = false;
  xcb_gcontext_t gc_ = 0;
  // A std::map, so that references to a window survive the adding of others.
  std::map<xcb_window_t, Window> windows_;
  // The number of the last frame, shared by all windows and never reset.
  std::uint64_t frame_ = 0;
  // What each frame of the animation paints: the whole window (its mark changes), a moving
  // block of amount_ per mille of its area, or amount_ glyphs.
  enum class Mode { whole, block, typing };
  Mode mode_ = Mode::whole;
  int amount_ = 0;
  int blockX_ = 0;
  std::uint64_t typed_ = 0;
  std::map<std::tuple<std::uint32_t, int, int>, std::vector<std::uint8_t>> fields_;
  protocol::Pace pace_;
};

}  // namespace
}  // namespace scm::harness::client

int main() {
  // Failures of the set-up end the process inside the constructor, so run() starts with a working
  // connection.
  scm::harness::client::Client client;
  return client.run();
}
