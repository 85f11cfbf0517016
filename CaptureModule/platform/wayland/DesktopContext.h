#pragma once
// What every part of one Wayland desktop shares: its options, its bus (or why there is
// none), its restore tokens and the listing of its outputs. Made by openDesktop; immutable
// after that, so any thread may read it.

#include <memory>

#include "CaptureModule/platform/wayland/Bus.h"
#include "CaptureModule/platform/wayland/OutputList.h"
#include "CaptureModule/platform/wayland/RestoreTokens.h"
#include "CaptureModule/platform/wayland/WaylandDesktop.h"

namespace scm::wayland {

struct DesktopContext {
  WaylandOptions options;
  std::shared_ptr<Bus> bus;  // null when the session bus cannot be reached
  rt::ErrorRef noBus;        // why, when bus is null
  std::shared_ptr<RestoreTokens> tokens;

  // The bus, or throws the reason there is none.
  const std::shared_ptr<Bus>& requireBus() const {
    if (!bus) rt::raise(noBus);
    if (bus->lost()) rt::raise(bus->lostError());
    return bus;
  }
  std::vector<OutputInfo> outputs() const {
    return queryOutputs(options.waylandDisplay, options.callBound);
  }
};

}  // namespace scm::wayland
