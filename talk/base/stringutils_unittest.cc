/*
 * Checks the string helpers against fixed inputs, mostly edge cases. These include empty and
 * delimiter-only text for tokenize and split, missing and adjacent marks, truncating printf, and
 * literal '?' and doubled '*' in wildcards. They also cover bytes above 127, embedded zero bytes
 * and stream-based number conversion. Table-driven tests stream each input into the failure
 * message so a failing row can be told apart.
 */
#include "talk/base/stringutils.h"

#include <gtest/gtest.h>

namespace talk_base {
namespace {

typedef std::vector<std::string> Fields;

TEST(StringUtils, TokenizeAndSplit) {
  Fields f;
  // The four commas give five split fields but only two non-empty tokens.
  EXPECT_EQ(2u, tokenize(",a,,b,", ',', &f));
  EXPECT_EQ((Fields{"a", "b"}), f);
  EXPECT_EQ(5u, split(",a,,b,", ',', &f));
  EXPECT_EQ((Fields{"", "a", "", "b", ""}), f);
  // Empty input: split yields one empty field, tokenize none.
  EXPECT_EQ(1u, split("", ',', &f));
  EXPECT_EQ((Fields{""}), f);
  EXPECT_EQ(0u, tokenize("", ',', &f));
  EXPECT_TRUE(f.empty());

  f = {"x"};
  // Appending keeps "x", and the result is the total size.
  EXPECT_EQ(3u, tokenize_append("y z", ' ', &f));
  EXPECT_EQ((Fields{"x", "y", "z"}), f);
  EXPECT_EQ(0u, tokenize_append("y", ' ', nullptr));
}

TEST(StringUtils, TokenizeWithMarks) {
  struct {
    const char* text;
    Fields fields;
  } cases[] = {
      {"cmd [x y] z", {"cmd", "x y", "z"}},
      {"cmd [x y", {"cmd", "[x", "y"}},  // no end mark
      {"ab[c]", {"a", "c"}},             // the character before a mark is lost
      {"[] a", {"", "a"}},               // empty quoted field is kept
      {"plain text", {"plain", "text"}},
  };
  for (const auto& c : cases) {
    // Starts with "old" to show that the marked tokenize clears the vector.
    Fields f = {"old"};
    EXPECT_EQ(c.fields.size(), tokenize(c.text, ' ', '[', ']', &f)) << c.text;
    EXPECT_EQ(c.fields, f) << c.text;
  }
}

TEST(StringUtils, Sprintfn) {
  char buf[16];
  // buflen 4 holds three characters plus the terminator; the result is 3, not the full length 6.
  EXPECT_EQ(3u, sprintfn(buf, 4, "%s", "abcdef"));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(6u, sprintfn(buf, 7, "%s", "abcdef"));
  EXPECT_STREQ("abcdef", buf);
  // A one-byte buffer holds only the terminator.
  EXPECT_EQ(0u, sprintfn(buf, 1, "%d", 5));
  EXPECT_STREQ("", buf);
}

TEST(StringUtils, StringMatch) {
  struct {
    const char* target;
    const char* pattern;
    bool match;
  } cases[] = {
      {"ABC", "a*c", true},  {"abc", "a?c", false}, {"a?c", "a?c", true},
      {"ab", "a*b", true},   {"anything", "*", true}, {"", "", true},
      {"", "*", true},       {"abc", "ab", false},  {"ab", "abc", false},
      {"aXbYb", "a*b", true}, {"x.example.com", "*.EXAMPLE.com", true},
      {"ab", "a**", false},  {"a*b", "a**b", true},
  };
  // '?' is an ordinary character here, and '*' may match an empty run.
  for (const auto& c : cases)
    EXPECT_EQ(c.match, string_match(c.target, c.pattern))
        << c.target << " ~ " << c.pattern;
}

TEST(StringUtils, EditingHelpers) {
  std::string s = "aXbXXc";
  replace_substrs("X", 1, "XX", 2, &s);  // replacements are not rescanned
  EXPECT_EQ("aXXbXXXXc", s);

  EXPECT_EQ("x y", string_trim(" \tx y\r\n"));
  EXPECT_EQ("", string_trim(" \t\r\n"));
  EXPECT_EQ("", string_trim(""));

  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_TRUE(starts_with("abc", "ab"));
  EXPECT_FALSE(starts_with("abc", "b"));
  EXPECT_TRUE(ends_with("server.test", ".test"));
  EXPECT_FALSE(ends_with("st", "test"));
  EXPECT_FALSE(ends_with("abc", "B"));

  EXPECT_TRUE(memory_check("aaa", 'a', 3));
  EXPECT_FALSE(memory_check("aab", 'a', 3));
  EXPECT_TRUE(memory_check("", 'a', 0));
  const unsigned char ff[] = {0xFF, 0xFF};
  // -1 converts to the byte 0xFF.
  EXPECT_TRUE(memory_check(ff, -1, 2));

  EXPECT_EQ('_', make_char_safe_for_filename(':'));
  // 0xE9 is above 127 and 0x1F is a control character, so both are replaced.
  EXPECT_EQ('_', make_char_safe_for_filename('\xE9'));
  EXPECT_EQ('_', make_char_safe_for_filename('\x1f'));
  EXPECT_EQ('~', make_char_safe_for_filename('~'));
  EXPECT_EQ('}', make_char_safe_for_filename('}'));

  EXPECT_STREQ("a", nonnull("a", "b"));
  EXPECT_STREQ("b", nonnull(nullptr, "b"));
  EXPECT_STREQ("", nonnull(nullptr));
  // Index 2 is a zero byte; the '\n' at index 4 lies within n = 5 but past it.
  const char text[] = "ab\0c\n";
  EXPECT_EQ(nullptr, strchrn(text, 5, '\n'));  // stops at the zero byte
  EXPECT_EQ(text + 1, strchrn(text, 5, 'b'));
  // n = 1 covers only 'a'.
  EXPECT_EQ(nullptr, strchrn(text, 1, 'b'));
}

enum Color { RED = 3 };

TEST(StringUtils, ValueText) {
  int i = 0;
  // The stream reads 42 and ignores the trailing "abc".
  EXPECT_TRUE(FromString(" 42abc", &i));
  EXPECT_EQ(42, i);
  EXPECT_FALSE(FromString("abc", &i));
  // The value exceeds int, so the stream fails.
  EXPECT_FALSE(FromString("99999999999", &i));
  EXPECT_TRUE(FromString("-5", &i));
  EXPECT_EQ(-5, i);
  EXPECT_EQ(17, FromString<int>("17"));
  EXPECT_EQ("-7", ToString(-7));
  EXPECT_EQ("4294967295", ToString(4294967295u));
  // The enumeration is streamed as its integer value.
  EXPECT_EQ("3", ToString(RED));
  std::string s;
  EXPECT_TRUE(ToString(12, &s));
  EXPECT_EQ("12", s);
}

}  // namespace
}  // namespace talk_base
