/*
 * Keeps each line said in a set that lives as long as the process, and logs after releasing the
 * lock.
 */
#include "CaptureModule/platform/wayland/LogOnce.h"

#include <mutex>
#include <set>

#include "CaptureModule/platform/runtime/Log.h"

namespace scm::wayland {

void logOnce(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    if (!said.insert(line).second) return;
  }
  rt::log(line);
}

}  // namespace scm::wayland
