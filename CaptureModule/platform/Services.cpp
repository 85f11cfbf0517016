/*
 * Holds the process-wide choice of platform services: an installed set wins, otherwise one default
 * is built on demand and reused.
 */
#include "CaptureModule/platform/Services.h"

#include <mutex>

namespace scm::platform {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<Services> services;
  std::shared_ptr<Services> fallback;
};

Installed& installed() {
  static Installed* state = [] {
    static Installed instance;
    return &instance;
  }();
  return *state;
}

}  // namespace

std::shared_ptr<Services> current() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  if (state.services) return state.services;
  // Built under the lock, so concurrent first callers share one default; makeDefaultServices must
  // not call current or install, which take the same non-recursive mutex.
  if (!state.fallback) state.fallback = makeDefaultServices();
  return state.fallback;
}

void install(std::shared_ptr<Services> services) {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  state.services = std::move(services);
}

}  // namespace scm::platform
