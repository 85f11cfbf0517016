/*
 * Pins the exact bytes that the text helpers return for trimming, replacing, ordering and
 * lowercasing. Inputs are UTF-8 spelled as hex escapes, and a literal is split where the next
 * letter would otherwise be read as another hex digit.
 */
#include <gtest/gtest.h>

#include <string>

#include "CaptureModule/sources/Text.h"

namespace scm::sources {
namespace {

TEST(TextTest, TrimsUnicodeWhitespaceAndKeepsInvalidBytes) {
  // The embedded NUL case passes its length explicitly, because building a string from the bare
  // literal would stop at the NUL.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {" \t2\r\n", "2"},
      {"\xC2\xA0"
       "a b\xE3\x80\x80",
       "a b"},                         // no-break space, ideographic space
      {"\xE2\x80\xA9x\xC2\x85", "x"},  // paragraph separator, next line
      {"   ", ""},
      {"", ""},
      {std::string(" \0 ", 3), std::string("\0", 1)},
      {" \xFF ", "\xFF"},         // invalid UTF-8 stays
      {" \xE2\x80", "\xE2\x80"},  // truncated sequence at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimWhitespace(c.text), c.expected);
  }
}

TEST(TextTest, ReplacesInOnePass) {
  // Removing the match at index 1 leaves a new ":0", which must survive because the result is not
  // scanned again.
  EXPECT_EQ(replaceAll("::00", ":0"), ":0");
  EXPECT_EQ(replaceAll("screen:screen:1", "screen:"), "1");
  EXPECT_EQ(replaceAll("Screen:1", "screen:"), "Screen:1");
}

TEST(TextTest, OrderKeysFollowCodePointsAfterComposition) {
  // A precomposed and a decomposed é are the same name.
  EXPECT_EQ(canonicalOrderKey("Caf\xC3\xA9"), canonicalOrderKey("Cafe\xCC\x81"));
  // N (U+004E) sorts before m (U+006D), so case is not folded.
  EXPECT_LT(canonicalOrderKey("Notes"), canonicalOrderKey("maps"));
  EXPECT_LT(canonicalOrderKey("Zoom"), canonicalOrderKey("\xC3\x89"
                                                         "cran"));  // É after Z
  EXPECT_EQ(canonicalOrderKey("a\xFF"
                              "b"),
            "a\xFF"
            "b");
}

TEST(TextTest, LowercasesScalarsOrAsciiBytes) {
  EXPECT_EQ(lowercased("COM.Apple.FINDER"), "com.apple.finder");
  EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(lowercased("AB\xFF"), "ab\xFF");
}

}  // namespace
}  // namespace scm::sources
