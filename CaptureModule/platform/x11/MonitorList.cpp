// The monitor list: RandR 1.5 monitors, whose name atoms are their ids (unique on the server
// and the same for as long as the monitor keeps its name).

#include <xcb/randr.h>

#include <algorithm>

#include "CaptureModule/platform/x11/RawContent.h"

namespace scm::x11 {

std::vector<MonitorInfo> queryMonitors(XConnection& connection) {
  connection.throwIfLost();
  xcb_connection_t* c = connection.xcb();
  const xcb_screen_t& screen = connection.screen();
  std::vector<MonitorInfo> monitors;
  if (connection.hasRandr()) {
    auto reply = connection.replyOrThrow<xcb_randr_get_monitors_reply_t>(
        xcb_randr_get_monitors(c, screen.root, 1), "RandR GetMonitors");
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t& m = *it.data;
      monitors.push_back({m.name, {}, m.x, m.y, m.width, m.height, m.primary != 0});
      names.push_back(xcb_get_atom_name(c, m.name));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      rt::ErrorRef error;
      auto name = connection.reply<xcb_get_atom_name_reply_t>(names[i], &error, "GetAtomName");
      if (name)
        monitors[i].name.assign(xcb_get_atom_name_name(name.get()),
                                std::size_t(xcb_get_atom_name_name_length(name.get())));
      else if (connection.lost())
        rt::raise(connection.lostError());
      else
        monitors[i].name = "monitor-" + std::to_string(monitors[i].id);
    }
    // The primary monitor is the main display: it comes first.
    std::stable_partition(monitors.begin(), monitors.end(),
                          [](const MonitorInfo& m) { return m.primary; });
  }
  if (monitors.empty()) {
    // No RandR monitors: the whole screen is the one monitor, named by its root window.
    monitors.push_back(
        {screen.root, "screen", 0, 0, screen.width_in_pixels, screen.height_in_pixels, true});
  }
  return monitors;
}

}  // namespace scm::x11
