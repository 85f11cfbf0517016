/*
 * Turns host-written identifier text into a 32-bit number in two separate steps: callers clean a
 * display identifier first and parse second, because the parser refuses anything beyond one sign
 * and digits.
 */
#include "CaptureModule/sources/Identifier.h"

#include <limits>

#include "CaptureModule/sources/Text.h"

namespace scm::sources {

std::optional<std::uint32_t> parseIdentifier(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit arithmetic cannot wrap, however long the text.
    if (value > kMax) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string cleanDisplayIdentifier(std::string_view identifier, bool trim) {
  std::string cleaned = replaceAll(identifier, "screen:");
  cleaned = replaceAll(cleaned, "display:");
  // Must follow the prefix removal: "display:05" becomes "05", whereas removing ":0" first would
  // leave "display5", which does not parse.
  cleaned = replaceAll(cleaned, ":0");
  return trim ? trimWhitespace(cleaned) : cleaned;
}

}  // namespace scm::sources
