// scm-wayland-client: the test client of the Wayland tests, benchmark and demo host. It opens
// xdg-shell toplevels with known titles and app ids on $WAYLAND_DISPLAY and paints the known
// patterns of programs/harness/Pattern.h into wl_shm buffers (XRGB8888: the bytes a capture
// sees are the pattern's blue, green and red), so that a capture can be checked byte by byte.
// WaylandTestClient drives it through standard input and output (ClientProtocol.h); it ends
// when its input closes and, with a message on standard error, when the compositor goes.
//
// Single-threaded: one loop serves the requests, the Wayland events and the animation.
// - A window commits a new frame only after the compositor's frame callback for the last one,
//   so that the compositor draws every frame it is given; the animation's other ticks for it
//   are skipped (and so not in the paint log).
// - The paint log holds every commit: window, frame number, steady_clock time of the commit
//   and, from wp_presentation, when the compositor showed it (0 not yet, -1 discarded).

#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "presentation-time-client-protocol.h"
#include "programs/harness/ClientLoop.h"
#include "programs/harness/Pattern.h"
#include "xdg-shell-client-protocol.h"

namespace scm::harness::wlclient {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::Request;
// How long a request waits for the compositor to show its effect.
constexpr auto kEffectBound = std::chrono::seconds(10);
// The most paint-log entries one reply carries.
constexpr std::size_t kLogChunk = 400;

[[noreturn]] void die(const std::string& message) { protocol::die("scm-wayland-client", message); }
using protocol::steadyNs;

// One wl_shm buffer: its own memfd, mapped.
struct Buffer {
  wl_buffer* buffer = nullptr;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int width = 0, height = 0;
  bool busy = false;          // the compositor holds it
  bool stale = false;         // of an old size: destroyed once released
  std::uint32_t painted = 0;  // the pattern painted whole into it (0: none yet)
  ~Buffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (data) ::munmap(data, size);
  }
};

struct PaintRecord {
  std::uint32_t window = 0;
  std::uint64_t frame = 0;
  std::int64_t commitNs = 0;
  std::int64_t presentedNs = 0;  // 0: not yet known; -1: the compositor discarded it
};

class Client;

struct Window {
  std::uint32_t id = 0;
  std::uint32_t pattern = 1;
  int width = 0, height = 0;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  bool configured = false;
  bool framePending = false;      // a frame callback is outstanding
  std::uint64_t framesShown = 0;  // frame callbacks received
  std::vector<std::unique_ptr<Buffer>> buffers;
  Client* client = nullptr;
  ~Window() {
    buffers.clear();
    if (toplevel) xdg_toplevel_destroy(toplevel);
    if (xdgSurface) xdg_surface_destroy(xdgSurface);
    if (surface) wl_surface_destroy(surface);
  }
};

struct Feedback {
  Client* client;
  std::size_t record;
};

class Client {
 public:
  Client() {
    display_ = wl_display_connect(nullptr);
    if (!display_) die("cannot connect to the Wayland display");
    wl_registry* registry = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {&Client::onGlobal, &Client::onGlobalRemove};
    wl_registry_add_listener(registry, &listener, this);
    wl_display_roundtrip(display_);
    wl_display_roundtrip(display_);  // wp_presentation's clock id
    if (!compositor_ || !shm_ || !wmBase_)
      die("the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
    if (presentation_ && clockId_ != CLOCK_MONOTONIC) {
      std::fprintf(
          stderr,
          "scm-wayland-client: presentation times are on clock %u, not steady_clock; not used\n",
          clockId_);
      wp_presentation_destroy(presentation_);
      presentation_ = nullptr;
    }
  }

  int run() {
    if (!protocol::say("ready")) die("cannot answer the harness");
    std::string input;
    while (true) {
      bool readable = dispatch(timeoutMs(), true);
      animate();
      if (!readable) continue;
      char buffer[4096];
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        die("cannot read requests");
      }
      input.append(buffer, static_cast<std::size_t>(n));
      for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
        std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        serve(line);
      }
    }
  }

 private:
  // --- the Wayland objects ---
  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    auto* self = static_cast<Client*>(data);
    const std::string i = interface;
    if (i == wl_compositor_interface.name)
      self->compositor_ = static_cast<wl_compositor*>(
          wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
    else if (i == wl_shm_interface.name)
      self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (i == xdg_wm_base_interface.name) {
      self->wmBase_ =
          static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
      static const xdg_wm_base_listener ping = {
          [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }};
      xdg_wm_base_add_listener(self->wmBase_, &ping, self);
    } else if (i == wp_presentation_interface.name) {
      self->presentation_ = static_cast<wp_presentation*>(
          wl_registry_bind(registry, name, &wp_presentation_interface, 1));
      static const wp_presentation_listener clock = {
          [](void* d, wp_presentation*, std::uint32_t id) {
            static_cast<Client*>(d)->clockId_ = id;
          }};
      wp_presentation_add_listener(self->presentation_, &clock, self);
    }
  }
  static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

  // Serves the Wayland events for up to `timeout` ms (-1: until one comes); true when the
  // requests' input is readable.
  bool dispatch(int timeout, bool watchInput) {
    while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display_);
      die("the compositor went away (" + std::string(std::strerror(errno)) + ")");
    }
    pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {0, POLLIN, 0}};
    int n = ::poll(fds, watchInput ? 2 : 1, timeout);
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (wl_display_read_events(display_) < 0) die("the compositor went away");
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0 || wl_display_get_error(display_))
      die("the Wayland connection failed (error " + std::to_string(wl_display_get_error(display_)) +
          ")");
    return watchInput && n > 0 && (fds[1].revents & (POLLIN | POLLHUP));
  }

  // Serves events and the animation until `condition` holds or the bound passes.
  bool waitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds bound = kEffectBound) {
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      int wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      if (int t = timeoutMs(); t >= 0) wait = std::min(wait, t);
      dispatch(wait, false);
      animate();
    }
    return true;
  }

  Buffer* freeBuffer(Window& w) {
    std::erase_if(w.buffers, [](const auto& b) { return b->stale && !b->busy; });
    for (auto& b : w.buffers)
      if (!b->busy && !b->stale && b->width == w.width && b->height == w.height) return b.get();
    if (w.buffers.size() >= 3) return nullptr;
    auto b = std::make_unique<Buffer>();
    b->width = w.width;
    b->height = w.height;
    const int stride = w.width * 4;
    b->size = static_cast<std::size_t>(stride) * w.height;
    int fd = ::memfd_create("scm-wayland-client", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(b->size)) != 0)
      throw std::runtime_error("cannot make a buffer: " + std::string(std::strerror(errno)));
    void* map = ::mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      ::close(fd);
      throw std::runtime_error("cannot map a buffer");
    }
    b->data = static_cast<std::uint8_t*>(map);
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(b->size));
    b->buffer =
        wl_shm_pool_create_buffer(pool, 0, w.width, w.height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    static const wl_buffer_listener released = {
        [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }};
    wl_buffer_add_listener(b->buffer, &released, b.get());
    w.buffers.push_back(std::move(b));
    return w.buffers.back().get();
  }

  // Paints frame `frame` into a free buffer and commits it; false when every buffer is held.
  bool paint(Window& w, std::uint64_t frame) {
    Buffer* b = freeBuffer(w);
    if (!b) return false;
    const PaintMark mark{frame, steadyNs()};
    const bool whole = b->painted != w.pattern;
    if (whole)
      pattern::paint(w.pattern, mark, w.width, w.height, b->data,
                     static_cast<std::size_t>(w.width) * 4);
    else
      pattern::paintMark(mark, w.width, w.height, b->data, static_cast<std::size_t>(w.width) * 4);
    b->painted = w.pattern;
    wl_surface_attach(w.surface, b->buffer, 0, 0);
    if (whole)
      wl_surface_damage_buffer(w.surface, 0, 0, w.width, w.height);
    else
      wl_surface_damage_buffer(w.surface, 0, 0, pattern::kMarkWidth, pattern::kMarkHeight);
    xdg_surface_set_window_geometry(w.xdgSurface, 0, 0, w.width, w.height);
    wl_callback* callback = wl_surface_frame(w.surface);
    static const wl_callback_listener done = {[](void* data, wl_callback* cb, std::uint32_t) {
      auto* win = static_cast<Window*>(data);
      win->framePending = false;
      ++win->framesShown;
      wl_callback_destroy(cb);
    }};
    wl_callback_add_listener(callback, &done, &w);
    w.framePending = true;
    log_.push_back({w.id, frame, 0, 0});
    if (presentation_) {
      struct wp_presentation_feedback* fb = wp_presentation_feedback(presentation_, w.surface);
      feedbacks_.push_back(std::make_unique<Feedback>(Feedback{this, log_.size() - 1}));
      wp_presentation_feedback_add_listener(fb, &kFeedback, feedbacks_.back().get());
    }
    b->busy = true;
    log_.back().commitNs = steadyNs();
    wl_surface_commit(w.surface);
    wl_display_flush(display_);
    return true;
  }

  static void onSyncOutput(void*, struct wp_presentation_feedback*, wl_output*) {}
  static void onPresented(void* data, struct wp_presentation_feedback* fb, std::uint32_t secHi,
                          std::uint32_t secLo, std::uint32_t nsec, std::uint32_t, std::uint32_t,
                          std::uint32_t, std::uint32_t) {
    auto* f = static_cast<Feedback*>(data);
    const std::int64_t seconds = (static_cast<std::int64_t>(secHi) << 32) | secLo;
    f->client->log_[f->record].presentedNs = seconds * 1'000'000'000 + nsec;
    f->client->forget(f, fb);
  }
  static void onDiscarded(void* data, struct wp_presentation_feedback* fb) {
    auto* f = static_cast<Feedback*>(data);
    f->client->log_[f->record].presentedNs = -1;
    f->client->forget(f, fb);
  }
  static constexpr wp_presentation_feedback_listener kFeedback = {
      &Client::onSyncOutput, &Client::onPresented, &Client::onDiscarded};
  void forget(Feedback* f, struct wp_presentation_feedback* fb) {
    wp_presentation_feedback_destroy(fb);
    std::erase_if(feedbacks_, [f](const auto& p) { return p.get() == f; });
  }

  // --- the animation ---
  int timeoutMs() const { return pace_.timeoutMs(); }

  void animate() {
    if (!pace_.due()) return;
    ++frame_;
    for (auto& [id, w] : windows_)
      if (!w->framePending) paint(*w, frame_);
  }

  // --- the requests ---
  Window& windowOf(Request& r) {
    auto id = static_cast<std::uint32_t>(r.number(0, 0xFFFFFFFFll));
    auto it = windows_.find(id);
    if (it == windows_.end())
      throw std::runtime_error("no window " + std::to_string(id) + " of ours");
    return *it->second;
  }

  void serve(const std::string& line) {
    if (!protocol::serve(line, [this](Request& r) { return answer(r); }))
      die("cannot answer the harness");
  }

  // Commits frame `frame` (waiting for a buffer and for the last frame's callback) and waits
  // until the compositor has drawn it.
  void show(Window& w, std::uint64_t frame) {
    if (!waitUntil([&] { return !w.framePending && freeBuffer(w); }))
      throw std::runtime_error("the compositor holds every buffer of the window");
    const std::uint64_t shown = w.framesShown;
    paint(w, frame);
    if (!waitUntil([&] { return w.framesShown > shown; }))
      throw std::runtime_error("the compositor did not draw the window");
  }

  std::string answer(Request& r) {
    const std::string& what = r.words[0];
    if (what == "open") return open(r);
    if (what == "resize") {
      Window& w = windowOf(r);
      w.width = static_cast<int>(r.number(1, 8192));
      w.height = static_cast<int>(r.number(1, 8192));
      for (auto& b : w.buffers) b->stale = b->stale || b->width != w.width || b->height != w.height;
      show(w, frame_);
      return "ok";
    }
    if (what == "title") {
      Window& w = windowOf(r);
      xdg_toplevel_set_title(w.toplevel, r.text().c_str());
      show(w, frame_);
      return "ok";
    }
    if (what == "paint") {
      Window& w = windowOf(r);
      show(w, static_cast<std::uint64_t>(r.number(0, 1ll << 62)));
      return "ok";
    }
    if (what == "close") {
      auto id = windowOf(r).id;
      windows_.erase(id);
      wl_display_roundtrip(display_);
      return "ok";
    }
    if (what == "animate") {
      auto fps = r.number(0, 1000);
      pace_.set(fps);
      return "ok";
    }
    if (what == "frames") return "ok " + std::to_string(frame_);
    if (what == "waitframe") {
      auto frame = static_cast<std::uint64_t>(r.number(0, 1ll << 62));
      auto bound = std::chrono::milliseconds(r.number(0, 3'600'000));
      return waitUntil([&] { return frame_ >= frame; }, bound) ? "ok 1" : "ok 0";
    }
    if (what == "size") {
      Window& w = windowOf(r);
      return "ok " + std::to_string(w.width) + " " + std::to_string(w.height);
    }
    if (what == "log") {
      // "ok <entries in all> <window> <frame> <commit ns> <presented ns> ..." from `from` on.
      auto from = static_cast<std::size_t>(r.number(0, 1ll << 62));
      std::string out = "ok " + std::to_string(log_.size());
      for (std::size_t i = from; i < log_.size() && i < from + kLogChunk; ++i)
        for (const std::string& value :
             {std::to_string(log_[i].window), std::to_string(log_[i].frame),
              std::to_string(log_[i].commitNs), std::to_string(log_[i].presentedNs)}) {
          // Appended one by one: " " + a temporary makes GCC 12 warn in Release builds.
          out += ' ';
          out += value;
        }
      return out;
    }
    throw std::runtime_error("unknown request '" + what + "'");
  }

  std::string open(Request& r) {
    auto w = std::make_unique<Window>();
    const std::string title = r.text(), appId = r.text();
    w->width = static_cast<int>(r.number(1, 8192));
    w->height = static_cast<int>(r.number(1, 8192));
    w->pattern = static_cast<std::uint32_t>(r.number(1, 0xFFFFFFFFll));
    w->id = ++lastId_;
    w->client = this;
    w->surface = wl_compositor_create_surface(compositor_);
    w->xdgSurface = xdg_wm_base_get_xdg_surface(wmBase_, w->surface);
    static const xdg_surface_listener configure = {
        [](void* data, xdg_surface* s, std::uint32_t serial) {
          xdg_surface_ack_configure(s, serial);
          static_cast<Window*>(data)->configured = true;
        }};
    xdg_surface_add_listener(w->xdgSurface, &configure, w.get());
    w->toplevel = xdg_surface_get_toplevel(w->xdgSurface);
    // The size is ours: a suggested size (0 × 0 on a desktop) is not followed.
    static const xdg_toplevel_listener toplevel = {
        [](void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {},
        [](void*, xdg_toplevel*) {}, [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
        [](void*, xdg_toplevel*, wl_array*) {}};
    xdg_toplevel_add_listener(w->toplevel, &toplevel, w.get());
    xdg_toplevel_set_title(w->toplevel, title.c_str());
    if (!appId.empty()) xdg_toplevel_set_app_id(w->toplevel, appId.c_str());
    wl_surface_commit(w->surface);
    Window& placed = *windows_.emplace(w->id, std::move(w)).first->second;
    if (!waitUntil([&] { return placed.configured; })) {
      windows_.erase(placed.id);
      throw std::runtime_error("the compositor did not configure the window");
    }
    show(placed, frame_);
    return "ok " + std::to_string(placed.id);
  }

  wl_display* display_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wmBase_ = nullptr;
  wp_presentation* presentation_ = nullptr;
  std::uint32_t clockId_ = 0;
  std::map<std::uint32_t, std::unique_ptr<Window>> windows_;
  std::vector<PaintRecord> log_;
  std::vector<std::unique_ptr<Feedback>> feedbacks_;
  std::uint32_t lastId_ = 0;
  std::uint64_t frame_ = 0;
  protocol::Pace pace_;
};

}  // namespace
}  // namespace scm::harness::wlclient

int main() {
  scm::harness::wlclient::Client client;
  return client.run();
}
