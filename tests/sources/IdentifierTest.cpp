#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include "CaptureModule/sources/Identifier.h"

namespace scm::sources {
namespace {

// How an identifier reaches the parser: as it stands, cleaned as source resolution cleans a
// display identifier (trimmed), or as the identifier check cleans it (not trimmed).
enum class Path { parseOnly, resolution, check };

std::optional<std::uint32_t> throughPath(Path path, const std::string& text) {
  switch (path) {
    case Path::parseOnly:
      return parseIdentifier(text);
    case Path::resolution:
      return parseIdentifier(cleanDisplayIdentifier(text, true));
    case Path::check:
      return parseIdentifier(cleanDisplayIdentifier(text, false));
  }
  return std::nullopt;
}

struct IdentifierCase {
  std::string text;
  Path path;
  std::optional<std::uint32_t> expected;
};

TEST(IdentifierTest, ParsesOnlyWhatTheRuleAllows) {
  const IdentifierCase cases[] = {
      {"screen:2", Path::resolution, 2},
      {"screen:2", Path::parseOnly, std::nullopt},
      {"display:2:0", Path::resolution, 2},
      {" 2\n", Path::resolution, 2},
      {" 2\n", Path::check, std::nullopt},
      {" 2\n", Path::parseOnly, std::nullopt},
      {"1:05", Path::check, 15},
      {"screen:display:0", Path::check, 0},
      {"4294967295", Path::parseOnly, 4294967295u},
      {"4294967296", Path::parseOnly, std::nullopt},
      {"99999999999999999999999", Path::parseOnly, std::nullopt},
      {"-0", Path::parseOnly, 0},
      {"-000", Path::parseOnly, 0},
      {"-1", Path::parseOnly, std::nullopt},
      {"+7", Path::parseOnly, 7},
      {"007", Path::parseOnly, 7},
      {"+", Path::parseOnly, std::nullopt},
      {"-", Path::parseOnly, std::nullopt},
      {"+-0", Path::parseOnly, std::nullopt},
      {"1 2", Path::parseOnly, std::nullopt},
      {"abc", Path::resolution, std::nullopt},
      {"", Path::parseOnly, std::nullopt},
      {"", Path::resolution, std::nullopt},
      {"window:5", Path::resolution, std::nullopt},
      {"window:5", Path::check, std::nullopt},
      {"\xD9\xA3", Path::parseOnly, std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {"\xC2\xA0"
       "3\xE2\x80\xA8",
       Path::resolution, 3},  // no-break space, line separator
      {std::string("1\0", 2), Path::resolution, std::nullopt},
  };
  for (const IdentifierCase& c : cases) {
    SCOPED_TRACE("text '" + c.text + "' path " + std::to_string(static_cast<int>(c.path)));
    EXPECT_EQ(throughPath(c.path, c.text), c.expected);
  }
}

// An independent statement of the same rules: pattern matching for the syntax, the digits
// without their leading zeros compared as text for the range, regex replacement for the
// cleaning, and character-set trimming (the alphabet below holds only ASCII whitespace).
std::optional<std::uint32_t> referenceParse(const std::string& text) {
  static const std::regex syntax("^(\\+?[0-9]+|-0+)$");
  if (!std::regex_match(text, syntax)) return std::nullopt;
  std::string digits = text.substr(text.find_first_of("0123456789"));
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  const std::string max = "4294967295";
  if (digits.size() > max.size() || (digits.size() == max.size() && digits > max))
    return std::nullopt;
  return static_cast<std::uint32_t>(std::stoull(digits));
}

std::string referenceClean(const std::string& text, bool trim) {
  std::string s = std::regex_replace(text, std::regex("screen:"), "");
  s = std::regex_replace(s, std::regex("display:"), "");
  s = std::regex_replace(s, std::regex(":0"), "");
  if (!trim) return s;
  const char* space = " \t\n\r\v\f";
  std::size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

TEST(IdentifierTest, AgreesWithAReferenceOnRandomText) {
  // Mostly the identifier alphabet; every fourth text mostly digits, to reach the range limit.
  const std::string mixed = "0123456789+- :screndiaplywo\n\t";
  const std::string numeric = "0123456789012345678901234567890123456789+-";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 14);
  for (int i = 0; i < 20000; ++i) {
    const std::string& alphabet = i % 4 == 3 ? numeric : mixed;
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) text += alphabet[letter(random)];
    const bool trim = i % 2 == 0;
    const std::string cleaned = cleanDisplayIdentifier(text, trim);
    ASSERT_EQ(cleaned, referenceClean(text, trim)) << "text '" << text << "'";
    ASSERT_EQ(parseIdentifier(text), referenceParse(text)) << "text '" << text << "'";
    ASSERT_EQ(parseIdentifier(cleaned), referenceParse(cleaned)) << "text '" << cleaned << "'";
  }
}

}  // namespace
}  // namespace scm::sources
