/*
 * Turns the command line into a CallOptions, starting from the defaults and overwriting one field
 * per argument. Each value goes through a strict number parser, a range check or a list of
 * accepted words, and the first failure ends the parse with a message in `error`. The options are
 * meaningful only while `error` is empty, since a rejected value may already have been stored. The
 * usage text repeats the defaults by hand, so a changed default must be changed there as well.
 */
#include "programs/call/CallOptions.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace scm::call {
namespace {

// Accepts text only if the whole of it is a number: from_chars stops at the first character it
// cannot use, so "30fps" parses as 30 but fails the end check. Leading spaces and a plus sign are
// refused, as is a value that overflows T.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Parses into 64 bits first, so that a number too big for the 32-bit result is still compared with
// the bounds before it is narrowed. `out` keeps its old value on failure. Both bounds are
// inclusive.
bool parseBounded(std::string_view text, std::int32_t low, std::int32_t high, std::int32_t& out) {
  std::int64_t value = 0;
  if (!parseNumber(text, value) || value < low || value > high) return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace

const char* codecName(Codec codec) {
  switch (codec) {
    case Codec::x264:
      return "x264";
    case Codec::vp8:
      return "vp8";
    case Codec::openh264:
      return "openh264";
    case Codec::automatic:
      // Leaves the switch for the shared return, which also gives a value outside the enumerators
      // a name.
      break;
  }
  return "auto";
}

std::string callUsage() {
  return "usage: scmodule-call [options]\n"
         "  --source=INDEX|TYPE:ID  row of the module's source table (from 0), or e.g.\n"
         "                          display:1 or window:42 (default: the first display)\n"
         "  --width=N --height=N    capture size (default 1920x1080; the module clamps it)\n"
         "  --fps=N                 frames per second (default 30)\n"
         "  --audio                 send the system audio too (Opus)\n"
         "  --codec=x264|vp8|openh264|auto\n"
         "                          video encoder (auto, the default: the first present of\n"
         "                          x264, vp8, openh264)\n"
         "  --bitrate=KBPS          video target bitrate (default 4000)\n"
         "  --port=N                HTTP port on 127.0.0.1 (default 0: a free one)\n"
         "  --ice=loopback|all      offer only 127.0.0.1 (the default) or every interface\n"
         "  --browser=PATH|none     start this Chromium headless on the page, in a profile of\n"
         "                          its own (default none: open the printed address yourself)\n"
         "  --seconds=N             end after the page has received for N seconds and sent\n"
         "                          its report (default 0: until interrupted)\n"
         "  --report=FILE           write the run's report (JSON) there, and the page's\n"
         "                          snapshot beside it (FILE.png)\n"
         "  --feed=module|ximagesrc frames from the capture module (the default) or, for\n"
         "                          comparisons, from GStreamer's ximagesrc on $DISPLAY\n"
         "  --help                  this text\n";
}

// When an option is repeated the later value wins: "--fps=30 --fps=60" gives 60. --help does not
// end the parse, so `help` and `error` can both be set.
ParsedCallOptions parseCallOptions(const std::vector<std::string>& arguments) {
  ParsedCallOptions parsed;
  CallOptions& o = parsed.options;
  for (const std::string& argument : arguments) {
    std::string_view arg = argument;
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--audio") {
      o.audio = true;
      continue;
    }
    auto eq = arg.find('=');
    // The "--" test also guarantees that the equals sign is at index 2 or later, so `eq - 2` below
    // cannot wrap around. An option without a value, such as "--width", ends here.
    if (arg.rfind("--", 0) != 0 || eq == std::string_view::npos) {
      parsed.error = "unknown argument '" + argument + "'";
      return parsed;
    }
    std::string_view name = arg.substr(2, eq - 2);
    std::string_view value = arg.substr(eq + 1);
    bool ok = true;
    constexpr std::int32_t kMaxSide = 16384;
    if (name == "source") {
      // The first colon separates type from id, and later ones stay in the id. For "display:1" the
      // colon is at 7 and 8 < 9, so both halves are non-empty; "window:" fails because 7 < 7 is
      // false. Without a colon the value must be an unsigned row index, so "-1" is refused.
      auto colon = value.find(':');
      if (colon != std::string_view::npos) {
        ok = colon > 0 && colon + 1 < value.size();
        o.sourceTypeAndId.emplace(std::string(value.substr(0, colon)),
                                  std::string(value.substr(colon + 1)));
      } else {
        std::size_t index = 0;
        ok = parseNumber(value, index);
        o.sourceIndex = index;
      }
    } else if (name == "width") {
      ok = parseBounded(value, 16, kMaxSide, o.width);
    } else if (name == "height") {
      ok = parseBounded(value, 16, kMaxSide, o.height);
    } else if (name == "fps") {
      ok = parseBounded(value, 1, 120, o.fps);
    } else if (name == "codec") {
      ok = true;
      if (value == "x264") o.codec = Codec::x264;
      else if (value == "vp8") o.codec = Codec::vp8;
      else if (value == "openh264") o.codec = Codec::openh264;
      else if (value == "auto") o.codec = Codec::automatic;
      else ok = false;
    } else if (name == "bitrate") {
      ok = parseBounded(value, 50, 100000, o.bitrateKbps);
    } else if (name == "port") {
      // Parsed into a wider local because the field has 16 bits; the bound of 65535 makes the cast
      // lossless.
      std::int32_t port = 0;
      ok = parseBounded(value, 0, 65535, port);
      o.port = static_cast<std::uint16_t>(port);
    } else if (name == "ice") {
      ok = value == "loopback" || value == "all";
      o.ice = value == "all" ? IceScope::all : IceScope::loopback;
    } else if (name == "browser") {
      ok = !value.empty();
      o.browser = value;
    } else if (name == "seconds") {
      // Fractions such as 2.5 are accepted. from_chars also reads "nan" and "inf", but NaN fails
      // both comparisons and infinity exceeds the limit of 86400, one day.
      ok = parseNumber(value, o.seconds) && o.seconds >= 0 && o.seconds <= 86400;
    } else if (name == "report") {
      ok = !value.empty();
      o.reportPath = value;
    } else if (name == "feed") {
      ok = value == "module" || value == "ximagesrc";
      o.feed = value == "ximagesrc" ? Feed::ximagesrc : Feed::module;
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

}  // namespace scm::call
