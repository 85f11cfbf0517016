// The process default platform: the simulated desktop with its typical world, until a real
// backend exists.

#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"

namespace scm::platform {

std::shared_ptr<Services> makeDefaultServices() {
  static std::shared_ptr<sim::SimulatedDesktop> desktop = [] {
    auto d = sim::SimulatedDesktop::create();
    d->populateDefaultWorld();
    return d;
  }();
  return desktop->services();
}

}  // namespace scm::platform
