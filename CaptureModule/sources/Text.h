#pragma once
// Unicode-aware text helpers for source handling, on UTF-8 strings. Pure functions, callable
// from any thread. Text from the platform or the host may be any bytes: invalid UTF-8 never
// crashes these helpers, they fall back to treating the bytes as they are.

#include <string>
#include <string_view>

namespace scm::sources {

// Removes whitespace and newline characters (Unicode separators, tab, line feed, vertical
// tab, form feed, carriage return, next line) from both ends.
std::string trimWhitespace(std::string_view text);

// Replaces every occurrence of `pattern` by `replacement`, literally and case-sensitively, in
// one left-to-right pass (text produced by a replacement is not searched again).
std::string replaceAll(std::string_view text, std::string_view pattern,
                       std::string_view replacement = {});

// A key whose byte order is the order of the text's Unicode scalar values after canonical
// composition, so canonically equivalent names sort as equal. Invalid UTF-8 yields the bytes
// themselves, which keeps the order total.
std::string canonicalOrderKey(std::string_view text);

// The text with every scalar value mapped to lower case; invalid UTF-8 is lower-cased in its
// ASCII bytes only.
std::string lowercased(std::string_view text);

}  // namespace scm::sources
