/*
 * Checks the URL encoding helpers in three ways. A table compares each string form's output with
 * an expected result. The buffer forms are checked for their length limits and termination. The
 * character and hex-pair helpers are checked on single inputs.
 */
#include "talk/base/urlencode.h"

#include <gtest/gtest.h>

namespace {

// Each row pairs one of the string functions with an input and the exact output expected; the loop
// at the end runs every row and prints the input on a mismatch.
TEST(UrlEncode, StringForms) {
  struct {
    std::string (*fn)(const std::string&);
    std::string in, out;
  } cases[] = {
      {UrlEncodeString, "a b", "a+b"},
      {UrlEncodeStringWithoutEncodingSpaceAsPlus, "a b", "a%20b"},
      {UrlEncodeStringForOnlyUnsafeChars, "a b", "a%20b"},
      {UrlEncodeString, "\xe4", "%E4"},
      {UrlEncodeStringForOnlyUnsafeChars, "\xe4", "%E4"},
      {UrlEncodeString, "-_.!~*'()az09", "-_.!~*'()az09"},
      {UrlEncodeString, "/?&=", "%2F%3F%26%3D"},
      {UrlEncodeStringForOnlyUnsafeChars, "/?=:{", "/?=:%7B"},
      {UrlEncodeString, std::string("a\0b", 3), "a"},  // stops at a zero byte
      {UrlDecodeString, "%zz", "?zz"},
      {UrlDecodeString, "a+b%41", "a bA"},
      {UrlDecodeStringWithoutEncodingSpaceAsPlus, "a+b", "a+b"},
      {UrlDecodeString, "x%4", "x?4"},
      {UrlDecodeString, "x%", "x?"},
      {UrlDecodeString, "a%00b", "a"},  // a decoded zero byte ends it
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, c.fn(c.in)) << c.in;
}

// The buffer form never writes past max and always terminates.
TEST(UrlEncode, BufferLimits) {
  char buf[16];
  // With max 0 not even the terminator fits, so the call returns 0.
  EXPECT_EQ(0, UrlEncode("abc", buf, 0));
  memset(buf, '#', sizeof(buf));
  // A max of 3 leaves room for two characters plus the terminator, so "abc" yields "ab" and length
  // 2, and the byte after the terminator keeps its '#' fill.
  EXPECT_EQ(2, UrlEncode("abc", buf, 3));
  EXPECT_STREQ("ab", buf);
  EXPECT_EQ('#', buf[3]);
  EXPECT_EQ(1, UrlEncode("a/b", buf, 4));  // "%2F" needs 3 + 1 more
  EXPECT_STREQ("a", buf);
  EXPECT_EQ(4, UrlEncode("a/b", buf, 5));
  EXPECT_STREQ("a%2F", buf);
  EXPECT_EQ(3, UrlEncodeWithoutEncodingSpaceAsPlus(" ", buf, 16));
  // The double quote is outside the unsafe-only set, so "a\"" encodes to four characters; the
  // check subtracts one from that length.
  EXPECT_EQ(3, UrlEncodeOnlyUnsafeChars("a\"", buf, 16) - 1);
  EXPECT_EQ(3, UrlDecode("a+b", buf));
  EXPECT_STREQ("a b", buf);
  EXPECT_EQ(3, UrlDecodeWithoutEncodingSpaceAsPlus("a+b", buf));
  EXPECT_STREQ("a+b", buf);
}

TEST(UrlEncode, Characters) {
  // Both digit cases are accepted: "fF" gives 0xFF, 255.
  EXPECT_EQ(255, HexPairValue("fF"));
  EXPECT_EQ(-1, HexPairValue("g0"));
  EXPECT_EQ(-1, HexPairValue("0g"));
  EXPECT_TRUE(IsValidUrlChar('~', false));
  EXPECT_FALSE(IsValidUrlChar('/', false));
  EXPECT_TRUE(IsValidUrlChar('/', true));
  EXPECT_FALSE(IsValidUrlChar(' ', true));
  EXPECT_FALSE(IsValidUrlChar('^', true));
  // Bytes above 127 fail in both modes, so the encoders percent-encode them.
  EXPECT_FALSE(IsValidUrlChar('\xe4', true));
  EXPECT_FALSE(IsValidUrlChar('\xe4', false));
}

}  // namespace
