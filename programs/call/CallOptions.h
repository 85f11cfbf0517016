#pragma once
// The call host's command line: what to capture, how to encode and send it, where the page is
// served, which browser (if any) the host starts itself, and where the run's report goes.
// Parsing never exits; it reports the first bad option.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scm::call {

enum class Codec { automatic, x264, vp8, openh264 };
enum class IceScope { loopback, all };
// Where the frames come from: the capture module, or (for comparisons) GStreamer's own
// ximagesrc on $DISPLAY feeding the same encoder and peer.
enum class Feed { module, ximagesrc };

struct CallOptions {
  // A row of the module's source table (0-based), or a "type:id" pair; neither: the first
  // display.
  std::optional<std::size_t> sourceIndex;
  std::optional<std::pair<std::string, std::string>> sourceTypeAndId;
  std::int32_t width = 1920;
  std::int32_t height = 1080;
  std::int32_t fps = 30;
  bool audio = false;
  Codec codec = Codec::automatic;
  std::int32_t bitrateKbps = 4000;
  std::uint16_t port = 0;  // 0: a free one
  IceScope ice = IceScope::loopback;
  std::string browser = "none";  // a Chromium to start headless, or "none"
  double seconds = 0;            // 0: until interrupted
  std::string reportPath;        // empty: no report file
  Feed feed = Feed::module;
  bool help = false;
};

struct ParsedCallOptions {
  CallOptions options;
  std::string error;  // empty when every option was understood
};

ParsedCallOptions parseCallOptions(const std::vector<std::string>& arguments);
std::string callUsage();
const char* codecName(Codec codec);

}  // namespace scm::call
