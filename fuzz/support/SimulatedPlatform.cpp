// The process default platform of the fuzz targets: one simulated desktop with its typical
// world. The targets install their own desktop as well; this only keeps a real backend out.

#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"

namespace scm::platform {

std::shared_ptr<Services> makeDefaultServices() {
  static const std::shared_ptr<sim::SimulatedDesktop> desktop = [] {
    auto d = sim::SimulatedDesktop::create();
    d->populateDefaultWorld();
    return d;
  }();
  return desktop->services();
}

}  // namespace scm::platform
