/*
 * Turns the demo's command line into a DemoOptions value and supplies the help text. Arguments are
 * taken left to right, and each value is checked by a strict number parser or a small test of its
 * own. The first argument that fails ends the parse with a text in ParsedOptions::error. Options
 * handled before it stay set, so a caller looks at the error before using any of them, as main()
 * does.
 */
#include "programs/demo/DemoOptions.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace scm::demo {
namespace {

// The whole text has to be the number: "30" passes, while "30fps" stops at the "f" and fails the
// end check. That case has already stored 30 in `out`, so only the return value tells whether
// `out` may be used.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Parsing into 64 bits lets a value such as 3000000000 be read and then refused by the range
// check; `out` changes only on success.
bool parseDimension(std::string_view text, std::int32_t& out) {
  std::int64_t value = 0;
  if (!parseNumber(text, value) || value < 1 || value > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace

// The defaults and limits quoted here are plain text, so a change to DemoOptions' initial values
// or to the checks in parseOptions has to be repeated by hand.
std::string usage() {
  return "usage: scmodule-demo [options]\n"
         "  --source=INDEX|TYPE:ID  row of the source table (from 0), or e.g. display:1 or\n"
         "                          window:42 (default: the first display)\n"
         "  --width=N --height=N    output size (default 1920x1080; the module clamps it)\n"
         "  --fps=N                 frames per second (default 30; clamped to 5...60)\n"
         "  --seconds=S             how long to capture (default 3, at most 3600)\n"
         "  --png=PATH              where to write the last frame (default last-frame.png)\n"
         "  --log=PATH              where the module's log goes (default scmodule-demo.log)\n"
         "  --platform=wayland|x11|sim|auto\n"
         "                          the desktop to capture: wayland is the Wayland session\n"
         "                          the demo runs in (you answer the desktop's dialog), or a\n"
         "                          headless GNOME session with test windows that the demo\n"
         "                          starts when there is none; x11 is $DISPLAY, or a private X\n"
         "                          server with test windows that the demo starts when there\n"
         "                          is no display; sim is the simulated desktop; auto (the\n"
         "                          default) is the Wayland session the demo runs in, else\n"
         "                          x11 when it can be had, else sim\n"
         "  --choose                the source from the module's chooser dialog\n"
         "  --pick                  the source from the system picker\n"
         "                          (on the demo's own X server the demo answers both itself\n"
         "                          and writes chooser-dialog.png / picker.png beside the PNG;\n"
         "                          in its own GNOME session it answers the portal's dialog)\n"
         "  --help                  this text\n";
}

ParsedOptions parseOptions(const std::vector<std::string>& arguments) {
  ParsedOptions parsed;
  DemoOptions& o = parsed.options;
  for (const std::string& argument : arguments) {
    std::string_view arg = argument;
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--choose" || arg == "--pick") {
      (arg == "--choose" ? o.choose : o.pick) = true;
      continue;
    }
    // The first "=" separates name and value, so a path may itself contain one: "--png=a=b.png"
    // gives the value "a=b.png".
    auto eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string_view::npos) {
      parsed.error = "unknown argument '" + argument + "'";
      return parsed;
    }
    std::string_view name = arg.substr(2, eq - 2);
    std::string_view value = arg.substr(eq + 1);
    bool ok = true;
    if (name == "source") {
      auto colon = value.find(':');
      if (colon != std::string_view::npos) {
        // Neither side of the first colon may be empty. "display:1" has its colon at 7 and passes
        // as 8 < 9; "window:" fails as 7 < 7. Later colons stay in the id.
        ok = colon > 0 && colon + 1 < value.size();
        o.sourceTypeAndId.emplace(std::string(value.substr(0, colon)),
                                  std::string(value.substr(colon + 1)));
      } else {
        std::size_t index = 0;
        ok = parseNumber(value, index);
        o.sourceIndex = index;
      }
    } else if (name == "width") {
      ok = parseDimension(value, o.width);
    } else if (name == "height") {
      ok = parseDimension(value, o.height);
    } else if (name == "fps") {
      ok = parseDimension(value, o.fps);
    } else if (name == "seconds") {
      // The bounds also turn away "inf" and "nan", which the floating-point parser accepts, since
      // a comparison with NaN is false.
      ok = parseNumber(value, o.seconds) && o.seconds > 0 && o.seconds <= 3600;
    } else if (name == "png") {
      ok = !value.empty();
      o.pngPath = value;
    } else if (name == "log") {
      ok = !value.empty();
      o.logPath = value;
    } else if (name == "platform") {
      ok = value == "wayland" || value == "x11" || value == "sim" || value == "auto";
      // A misspelt platform falls through to automatic here too, but `ok` is already false and the
      // parse ends below.
      o.platform = value == "wayland" ? Platform::wayland
                   : value == "x11"   ? Platform::x11
                   : value == "sim"   ? Platform::sim
                                      : Platform::automatic;
    } else {
      parsed.error = "unknown option '--" + std::string(name) + "'";
      return parsed;
    }
    if (!ok) {
      parsed.error = "bad value for --" + std::string(name) + ": '" + std::string(value) + "'";
      return parsed;
    }
  }
  return parsed;
}

}  // namespace scm::demo
