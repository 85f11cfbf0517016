#pragma once
// Source identifiers as the host writes them: parsing a decimal identifier and cleaning a
// display identifier of its prefixes. Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scm::sources {

// An unsigned 32-bit decimal identifier: ASCII digits with an optional leading "+", leading
// zeros allowed, a leading "-" only before a value of zero (which reads as 0), a value from
// 0 to 4294967295 and nothing else. Empty text does not parse.
std::optional<std::uint32_t> parseIdentifier(std::string_view text);

// Removes every "screen:", then every "display:", then every ":0" (anywhere, so "1:05"
// becomes "15"); with `trim`, then whitespace and newlines at both ends. Source resolution
// trims; the identifier check does not.
std::string cleanDisplayIdentifier(std::string_view identifier, bool trim);

}  // namespace scm::sources
