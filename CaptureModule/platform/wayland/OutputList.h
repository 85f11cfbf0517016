#pragma once
// The compositor's outputs as a Wayland client sees them: wl_output (name, description, mode,
// scale) with xdg-output's logical position and size where the compositor offers it. One
// short-lived connection per listing; any thread (the caller waits, bounded).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scm::wayland {

struct OutputInfo {
  std::uint32_t id = 0;  // displayIDForOutput(name)
  std::string name;      // the connector ("Meta-0", "DP-1")
  std::string description;
  int x = 0, y = 0;           // logical position in the compositor's space
  int width = 0, height = 0;  // logical size
};

// The display id of an output: a hash of its name, never 0, the same in every process.
std::uint32_t displayIDForOutput(const std::string& name);

// The output a portal stream shows, by its position and size (0: not said); else the only
// output there is; else null.
const OutputInfo* outputAt(const std::vector<OutputInfo>& outputs,
                           const std::optional<std::pair<int, int>>& position, int width,
                           int height);

// Connects to `display` (empty: $WAYLAND_DISPLAY; a name is relative to $XDG_RUNTIME_DIR, a
// path absolute), lists the outputs and disconnects. Throws rt::Failure (kErrorNoDisplay, or
// kErrorTimedOut when the compositor does not answer within `bound`).
std::vector<OutputInfo> queryOutputs(const std::string& display, std::chrono::milliseconds bound);

}  // namespace scm::wayland
