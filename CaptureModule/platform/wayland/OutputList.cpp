/*
 * Lists the compositor's outputs over a connection opened for that one query, and matches a
 * stream's position to one of them. queryOutputs makes two bounded round trips: the first binds
 * the globals through the registry listener, the second lets the events of the bound outputs
 * arrive. The listeners write those events into Output records owned by a Listing, on the thread
 * that waits in roundtrip. The records then become plain OutputInfo values, and the Wayland
 * objects are destroyed before the connection closes.
 */
#include "CaptureModule/platform/wayland/OutputList.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "CaptureModule/platform/wayland/WaylandDesktop.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace scm::wayland {

namespace {

using Clock = std::chrono::steady_clock;

// Raw state of one output. The listeners hold its address, so it must not move; Listing keeps it
// behind a unique_ptr so that the vector may grow.
struct Output {
  std::uint32_t global = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* logical = nullptr;
  std::string name, description;
  int modeWidth = 0, modeHeight = 0, scale = 1, x = 0, y = 0;
  bool haveLogical = false;
  int lx = 0, ly = 0, lw = 0, lh = 0;
  ~Output() {
    if (logical) zxdg_output_v1_destroy(logical);
    if (output) wl_output_destroy(output);
  }
};

struct Listing {
  wl_registry* registry = nullptr;
  zxdg_output_manager_v1* manager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;
  ~Listing() {
    // Members would be destroyed only after this body, hence the explicit clear: the outputs'
    // proxies go before the manager.
    outputs.clear();
    if (manager) zxdg_output_manager_v1_destroy(manager);
    if (registry) wl_registry_destroy(registry);
  }
};

const wl_output_listener kOutputListener = {
    [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
       const char*, int32_t) {
      auto* o = static_cast<Output*>(data);
      o->x = x;
      o->y = y;
    },
    [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
      auto* o = static_cast<Output*>(data);
      if (flags & WL_OUTPUT_MODE_CURRENT) {
        o->modeWidth = width;
        o->modeHeight = height;
      }
    },
    [](void*, wl_output*) {},
    [](void* data, wl_output*, int32_t factor) { static_cast<Output*>(data)->scale = factor; },
    [](void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name; },
    [](void* data, wl_output*, const char* description) {
      static_cast<Output*>(data)->description = description;
    },
};

const zxdg_output_v1_listener kLogicalListener = {
    [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
      auto* o = static_cast<Output*>(data);
      o->haveLogical = true;
      o->lx = x;
      o->ly = y;
    },
    [](void* data, zxdg_output_v1*, int32_t width, int32_t height) {
      auto* o = static_cast<Output*>(data);
      o->haveLogical = true;
      o->lw = width;
      o->lh = height;
    },
    [](void*, zxdg_output_v1*) {},
    [](void* data, zxdg_output_v1*, const char* name) {
      auto* o = static_cast<Output*>(data);
      // The name from wl_output wins in either order: it overwrites this one when it comes later,
      // and blocks it when it came first.
      if (o->name.empty()) o->name = name;
    },
    [](void* data, zxdg_output_v1*, const char* description) {
      auto* o = static_cast<Output*>(data);
      if (o->description.empty()) o->description = description;
    },
};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
      auto* l = static_cast<Listing*>(data);
      if (std::strcmp(interface, wl_output_interface.name) == 0) {
        auto o = std::make_unique<Output>();
        o->global = name;
        // kOutputListener has entries for the events up to version 4 (name and description); a
        // higher version could deliver an event without a handler.
        o->output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
        wl_output_add_listener(o->output, &kOutputListener, o.get());
        l->outputs.push_back(std::move(o));
      } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        l->manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
            registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
      }
    },
    [](void*, wl_registry*, uint32_t) {},
};

// wl_display_roundtrip, but giving up at `deadline`.
void roundtrip(wl_display* display, Clock::time_point deadline) {
  bool done = false;
  // The compositor answers sync after the requests sent before it, so their immediate events have
  // been dispatched once done is true.
  wl_callback* sync = wl_display_sync(display);
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(sync, &listener, &done);
  // Destroys the callback on a throw too, before done, whose address it holds, goes out of scope.
  struct Release {
    wl_callback* cb;
    ~Release() { wl_callback_destroy(cb); }
  } release{sync};
  while (!done) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    // Recomputed on each turn, so an interrupted poll does not extend the wait. Less than a whole
    // millisecond truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    int ready = left.count() > 0 ? poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      // A prepared read must be either cancelled, as here, or carried out by
      // wl_display_read_events.
      wl_display_cancel_read(display);
      if (ready < 0 && errno == EINTR) continue;
      rt::raise(makeError(kErrorTimedOut, "The Wayland compositor did not answer in time"));
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
      rt::raise(makeError(kErrorConnectionLost,
                          std::string("The Wayland connection failed: ") + std::strerror(errno)));
  }
}

}  // namespace

std::uint32_t displayIDForOutput(const std::string& name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  // Clearing the top bit keeps the id within a signed 32-bit int: "a" hashes to 0xe40c292c and
  // becomes 0x640c292c.
  hash &= 0x7fffffffu;
  return hash == 0 ? 1 : hash;
}

// Position and size must match exactly, though a width of 0 leaves the size out. A lone output is
// returned even when nothing matched. The result points into outputs and is valid only while that
// vector stays unchanged.
const OutputInfo* outputAt(const std::vector<OutputInfo>& outputs,
                           const std::optional<std::pair<int, int>>& position, int width,
                           int height) {
  for (const auto& o : outputs)
    if (position && o.x == position->first && o.y == position->second &&
        (width == 0 || (o.width == width && o.height == height)))
      return &o;
  return outputs.size() == 1 ? &outputs.front() : nullptr;
}

std::vector<OutputInfo> queryOutputs(const std::string& name, std::chrono::milliseconds bound) {
  // One deadline for both round trips, so bound limits their total and not each.
  const auto deadline = Clock::now() + bound;
  wl_display* display = wl_display_connect(name.empty() ? nullptr : name.c_str());
  if (!display)
    rt::raise(
        makeError(kErrorNoDisplay, "Cannot connect to the Wayland display " +
                                       (name.empty() ? std::string("$WAYLAND_DISPLAY") : name) +
                                       ": " + std::strerror(errno)));
  struct Disconnect {
    wl_display* d;
    ~Disconnect() { wl_display_disconnect(d); }
  } disconnect{display};
  std::vector<OutputInfo> result;
  {
    Listing listing;
    listing.registry = wl_display_get_registry(display);
    wl_registry_add_listener(listing.registry, &kRegistryListener, &listing);
    roundtrip(display, deadline);  // the globals
    // Done only now because the registry may announce an output before the manager.
    if (listing.manager)
      for (auto& o : listing.outputs) {
        o->logical = zxdg_output_manager_v1_get_xdg_output(listing.manager, o->output);
        zxdg_output_v1_add_listener(o->logical, &kLogicalListener, o.get());
      }
    roundtrip(display, deadline);  // the outputs' and their logical events
    for (auto& o : listing.outputs) {
      OutputInfo info;
      // Without a name the global's number stands in, such as output-7, and the id is hashed from
      // that.
      info.name = o->name.empty() ? "output-" + std::to_string(o->global) : o->name;
      info.description = o->description;
      info.id = displayIDForOutput(info.name);
      if (o->haveLogical && o->lw > 0 && o->lh > 0) {
        info.x = o->lx;
        info.y = o->ly;
        info.width = o->lw;
        info.height = o->lh;
      } else {
        // Without usable logical geometry the size is the mode divided by the scale: 3840x2160 at
        // scale 2 gives 1920x1080. The max prevents a division by zero.
        const int scale = std::max(1, o->scale);
        info.x = o->x;
        info.y = o->y;
        info.width = o->modeWidth / scale;
        info.height = o->modeHeight / scale;
      }
      result.push_back(std::move(info));
    }
  }
  return result;
}

}  // namespace scm::wayland
