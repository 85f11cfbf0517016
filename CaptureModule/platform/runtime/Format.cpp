/*
 * Writes doubles as text into a caller's buffer, without a terminating zero; the string overload
 * uses the returned end to know the length.
 */
#include "CaptureModule/platform/runtime/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace scm::rt {

char* formatDouble(char* first, double value) {
  auto put = [first](std::string_view text) { return std::copy(text.begin(), text.end(), first); };
  if (std::isnan(value)) return put("nan");
  if (std::isinf(value)) return put(value < 0 ? "-inf" : "inf");
  // The shortest round-trip form of a double takes at most 24 characters.
  char* end = std::to_chars(first, first + 30, value).ptr;
  // A whole number such as 48000 comes out as "48000" and gains ".0"; "1e+23" already contains an
  // 'e' and is left alone.
  if (std::find_if(first, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

std::string formatDouble(double value) {
  char buffer[32];
  return std::string(buffer, formatDouble(buffer, value));
}

}  // namespace scm::rt
