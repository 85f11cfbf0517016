#pragma once
// The demo host's command line: what to capture, how, for how long, and where to write the
// last frame and the module's log. Parsing never exits; it reports the first bad option.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "programs/demo/DemoEnvironment.h"

namespace scm::demo {

struct DemoOptions {
  // A row of the source table (0-based), or a "type:id" pair; neither: the first display.
  std::optional<std::size_t> sourceIndex;
  std::optional<std::pair<std::string, std::string>> sourceTypeAndId;
  std::int32_t width = 1920;
  std::int32_t height = 1080;
  std::int32_t fps = 30;
  double seconds = 3.0;
  std::string pngPath = "last-frame.png";
  std::string logPath = "scmodule-demo.log";
  Platform platform = Platform::automatic;
  bool help = false;
  bool choose = false;  // the source from the module's chooser dialog
  bool pick = false;    // the source from the system picker
};

struct ParsedOptions {
  DemoOptions options;
  std::string error;  // empty when every option was understood
};

ParsedOptions parseOptions(const std::vector<std::string>& arguments);
std::string usage();

}  // namespace scm::demo
