#pragma once
// Says a line in the log once per process, however often the backend meets the condition
// (a token file that cannot be written, a filter the portal cannot honour). Thread-safe.

#include <string>

namespace scm::wayland {

void logOnce(const std::string& line);

}  // namespace scm::wayland
