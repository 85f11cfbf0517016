// Fuzz target: source identifiers as the host writes them. The decimal parser, the display
// identifier cleaner (with and without trimming), the identifier check's answer and the
// full build's source resolution of display, window and application identifiers, each
// checked against a plain reference written here from the rules, on a snapshot whose
// displays, windows and applications come from the input too.
//
// Input: a few bytes that build the snapshot, then the type selector, then the identifier.

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/sources/Dimension.h"
#include "CaptureModule/sources/Identifier.h"
#include "CaptureModule/sources/Resolution.h"
#include "CaptureModule/sources/Text.h"
#include "CaptureModule/sources/Validation.h"
#include "fuzz/support/Check.h"

namespace {

using namespace scm;
using fuzz::check;

// The parsing rule, written independently: an optional sign, one or more ASCII digits, a
// value that fits 32 bits, and a minus only before zero.
std::optional<std::uint32_t> referenceParse(std::string_view text) {
  // The sign is remembered rather than judged at once, because whether a minus is allowed depends
  // on the value after it.
  bool minus = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    minus = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign.
  if (text.empty()) return std::nullopt;
  // Checking each character first rejects a second sign, inner spaces and trailing letters, so
  // from_chars below sees digits only.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  // With digits only, what can still fail is the range: 4294967295 is accepted, 4294967296 gives
  // an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "-0" and "-00" read as 0, while "-7" is refused.
  if (minus && value != 0) return std::nullopt;
  return value;
}

// Removes the matches in one pass from left to right and doesn't rescan the joined text: taking
// ":0" out of "::00" leaves ":0". The pattern must not be empty, or the search would find it at
// the same place forever.
std::string referenceRemove(std::string text, std::string_view pattern) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(pattern, from)) != std::string::npos;
       from = at + pattern.size())
    out += text.substr(from, at - from);
  return out + text.substr(from);
}

// The range from tab to carriage return also takes in newline, vertical tab and form feed.
bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void checkParser(std::string_view text) {
  const std::optional<std::uint32_t> parsed = sources::parseIdentifier(text);
  check(parsed == referenceParse(text), "parseIdentifier disagrees with the rule");
  if (parsed) {
    // The decimal form of every parsed value reads back as itself.
    check(sources::parseIdentifier(std::to_string(*parsed)) == parsed, "decimal round trip");
  }
}

void checkCleaner(std::string_view identifier) {
  const std::string untrimmed = sources::cleanDisplayIdentifier(identifier, false);
  // The innermost call runs first, and the order shows in the result: "screen:0" loses "screen:"
  // and leaves "0", whereas removing ":0" first would leave "screen". Matches count anywhere in
  // the text, so "10:05" becomes "105".
  std::string expected = referenceRemove(
      referenceRemove(referenceRemove(std::string(identifier), "screen:"), "display:"), ":0");
  check(untrimmed == expected, "cleaner removes the three prefixes in order");

  const std::string trimmed = sources::cleanDisplayIdentifier(identifier, true);
  check(trimmed == sources::trimWhitespace(untrimmed), "trimmed cleaning = cleaning, then trim");
  // An identifier of spaces alone trims to an empty string, which find locates at position 0, so
  // this holds for it too.
  check(untrimmed.find(trimmed) != std::string::npos, "trimming keeps a part of the text");
  check(sources::trimWhitespace(trimmed) == trimmed, "trimming is idempotent");
  // front() and back() are undefined on an empty string, hence the guard.
  if (!trimmed.empty())
    check(!asciiSpace(trimmed.front()) && !asciiSpace(trimmed.back()), "no space left at the ends");
}

void checkValidation(const sc::ShareableContent& content, std::string_view identifier) {
  const sources::ValidationOutcome outcome = sources::validationOutcome(content, identifier);
  // Cleaned without trimming, unlike in checkResolution: " 5" is an invalid format here, yet can
  // still name display 5 when a source is resolved.
  const std::optional<std::uint32_t> value =
      referenceParse(sources::cleanDisplayIdentifier(identifier, false));
  if (!value) {
    // The message quotes the identifier as it was given, not its cleaned form.
    check(!outcome.valid && outcome.message == "Invalid ID format: " + std::string(identifier),
          "an unparseable identifier is an invalid format", outcome.message);
    return;
  }
  std::string available;
  bool found = false;
  // The loop runs on after a match because the message for a missing display lists every
  // identifier, in snapshot order: displays 1 and 7 give "1, 7", no displays an empty list.
  for (const auto& display : content.displays) {
    found = found || display->displayID == *value;
    available += (available.empty() ? "" : ", ") + std::to_string(display->displayID);
  }
  // Printed from the parsed value, so "+05" is reported as display 5.
  const std::string number = std::to_string(*value);
  if (found)
    check(outcome.valid && outcome.message == "Display " + number + " found", "display found",
          outcome.message);
  else
    check(!outcome.valid &&
              outcome.message == "Display " + number + " not found. Available: " + available,
          "display not found", outcome.message);
}

void checkResolution(const sc::ShareableContent& content, std::string_view type,
                     std::string_view id) {
  const sources::Resolution resolution = sources::resolveSource(content, type, id, {});
  const auto* resolved = std::get_if<sources::ResolvedSource>(&resolution);
  // The first display in the snapshot counts as the main one; null when there are none.
  const sc::DisplayRef main = content.displays.empty() ? nullptr : content.displays.front();

  if (type == "window") {
    // Window identifiers are trimmed but keep their prefixes: " 12 " names window 12, while
    // "screen:12" names none.
    std::optional<std::uint32_t> value = referenceParse(sources::trimWhitespace(id));
    sc::WindowRef window;
    // Identifiers may repeat in the snapshot, and the first match has to win, even if a later
    // window with the same number is large enough.
    for (const auto& candidate : content.windows) {
      if (value && candidate->windowID == *value) {
        window = candidate;
        break;
      }
    }
    // Both sides must reach 10: a 10 by 10 window resolves, one of 500 by 9.9 does not.
    const bool bigEnough = window && window->frame.width >= 10.0 && window->frame.height >= 10.0;
    check((resolved != nullptr) == bigEnough, "a window resolves exactly when it exists and fits");
    if (!resolved) return;
    check(resolved->filter && resolved->filter->kind() == sc::ContentFilter::Kind::window &&
              resolved->filter->windowID() == window->windowID,
          "the window's own filter");
    // The module's own wholeDimension gives the expected size, so this checks that the resolution
    // applies it, not how it rounds.
    check(resolved->width == sources::wholeDimension(window->frame.width) &&
              resolved->height == sources::wholeDimension(window->frame.height),
          "the window's size");
    return;
  }
  if (type == "application") {
    sc::RunningApplicationRef application;
    for (const auto& candidate : content.applications) {
      // Bundle identifiers are compared exactly, with no trimming or prefix removal.
      if (candidate->bundleIdentifier == id) {
        application = candidate;
        break;
      }
    }
    // An application needs a display as well, since its filter is tied to the main one.
    check((resolved != nullptr) == (application && main), "application resolution");
    if (resolved)
      check(resolved->filter->includesOnlyApplications() &&
                resolved->filter->applications().count(application->bundleIdentifier) == 1 &&
                resolved->filter->displayID() == main->displayID,
            "the application's filter on the main display");
    return;
  }
  // Displays, and every other type, fall back to the main display.
  check((resolved != nullptr) == (main != nullptr), "display resolution needs a display");
  if (!resolved) return;
  // Remains the expectation when the identifier doesn't parse or names no display in the snapshot.
  sc::DisplayRef expected = main;
  // The comparison is case-sensitive: for "Display" or an empty type the identifier is ignored and
  // the main display is expected.
  if (type == "display" || type == "screen") {
    std::optional<std::uint32_t> value = referenceParse(sources::cleanDisplayIdentifier(id, true));
    for (const auto& display : content.displays) {
      if (value && display->displayID == *value) {
        expected = display;
        break;
      }
    }
  }
  check(resolved->filter && resolved->filter->kind() == sc::ContentFilter::Kind::display &&
            resolved->filter->displayID() == expected->displayID &&
            resolved->width == expected->width && resolved->height == expected->height,
        "the display resolved is the one named, else the main display");
}

sc::ShareableContent snapshot(FuzzedDataProvider& input) {
  sc::ShareableContent content;
  const int displays = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < displays; ++i) {
    // Small identifiers, so that identifiers in the input meet them often.
    const auto id = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(0, 20)
                                        : input.ConsumeIntegral<std::uint32_t>();
    // Sizes grow with the position (100 by 50, 200 by 100, 300 by 150), so the size check can tell
    // apart two displays that share an identifier.
    content.displays.push_back(
        std::make_shared<sc::Display>(id, 100 * (i + 1), 50 * (i + 1), sys::Rect{}));
  }
  const int windows = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < windows; ++i) {
    const auto id = input.ConsumeIntegralInRange<std::uint32_t>(0, 40);
    // Width and height are finite but may be negative, tiny or huge, which exercises both the
    // minimum size and the conversion to whole dimensions.
    sys::Rect frame{0, 0, input.ConsumeFloatingPoint<double>(),
                    input.ConsumeFloatingPoint<double>()};
    content.windows.push_back(std::make_shared<sc::Window>(id, frame, "w", nullptr));
  }
  if (input.ConsumeBool())
    content.applications.push_back(
        std::make_shared<sc::RunningApplication>(input.ConsumeRandomLengthString(16), "App"));
  return content;
}

}  // namespace

// libFuzzer calls this once before the first input, so the silent sink stays in place for all
// runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The resolution's log lines are not what is checked here; writing them would only slow
  // every run down.
  rt::setLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const sc::ShareableContent content = snapshot(input);
  static constexpr std::string_view kTypes[] = {"display",     "screen",  "window",
                                                "application", "Display", ""};
  const std::string_view type = input.PickValueInArray(kTypes);
  // Has to be the last read, because it takes all the bytes that are left.
  const std::string identifier = input.ConsumeRemainingBytesAsString();

  checkParser(identifier);
  checkCleaner(identifier);
  checkValidation(content, identifier);
  checkResolution(content, type, identifier);
  return 0;
}
