/*
 * Checks the codecs of talk/base/stringencode against fixed inputs, including cut-off output,
 * malformed escapes and the sizes reported for a null buffer. Codec runs any buffer codec and
 * verifies its terminator and returned length. Small wrappers bind the extra arguments of escape,
 * unescape, encode, decode and hex_decode so that each fits the Transform shape.
 */
#include "talk/base/stringencode.h"
#include "testsupport/expectedassert.h"

#include <gtest/gtest.h>

#include <string>

namespace talk_base {
namespace {

// A buffer codec over a string with an output buffer of buflen bytes; checks
// the terminator and the returned length.
std::string Codec(Transform codec, const std::string& src, size_t buflen = 256) {
  // The buffer has one spare byte past buflen and is filled with '#', so any position the codec
  // did not write stays visible.
  std::string buffer(buflen + 1, '#');
  size_t len = codec(&buffer[0], buflen, src.data(), src.size());
  // len must leave room for the terminator, which sits at buffer[len].
  EXPECT_LT(len, buflen);
  EXPECT_EQ('\0', buffer[len]);
  return buffer.substr(0, len);
}

// These wrappers fix the illegal set and the escape character, or pick one overload, so that each
// matches Transform.
size_t HexDecode(char* b, size_t n, const char* s, size_t l) {
  return hex_decode(b, n, s, l);
}
size_t EncodeSlash(char* b, size_t n, const char* s, size_t l) {
  return encode(b, n, s, l, "/", '%');
}
size_t DecodePercent(char* b, size_t n, const char* s, size_t l) {
  return decode(b, n, s, l, '%');
}
size_t EscapeSlash(char* b, size_t n, const char* s, size_t l) {
  return escape(b, n, s, l, "/", '\\');
}
size_t UnescapeBackslash(char* b, size_t n, const char* s, size_t l) {
  return unescape(b, n, s, l, '\\');
}

TEST(StringEncode, Hex) {
  EXPECT_EQ("00abff", hex_encode("\x00\xab\xff", 3));
  char buf[4];
  // buflen 4 holds (4 - 1) / 2 = 1 source byte as two digits, plus the terminator.
  EXPECT_EQ(2u, hex_encode(buf, 4, "\x00\xab\xff", 3));  // only one byte fits
  EXPECT_STREQ("00", buf);
  EXPECT_EQ('f', hex_encode(15));
  {
    // hex_encode(16) fails the val < 16 assertion, so the assertion is expected within this block,
    // and the call still returns '!'.
    rktest::ExpectedAssert too_large("val < 16");
    EXPECT_EQ('!', hex_encode(16));
  }
  unsigned char v;
  EXPECT_TRUE(hex_decode('B', &v));
  EXPECT_EQ(11, v);
  EXPECT_FALSE(hex_decode('g', &v));

  // The pair "0a" decodes. The next pair, "Bz", has a non-hex digit, so "9" is never read.
  EXPECT_EQ("\x0a", Codec(HexDecode, "0aBz9"));   // stops at the pair "Bz"
  EXPECT_EQ("\x0a", Codec(HexDecode, "0a1"));     // odd character ignored
  EXPECT_EQ("\x0a\xbc", Codec(HexDecode, "0aBC"));
  // buflen 2 leaves one byte before the terminator.
  EXPECT_EQ("\x0a", Codec(HexDecode, "0aBC", 2)); // room for one byte
}

// Output limits: an item is written whole or not at all.
TEST(StringEncode, EscapesAndLimits) {
  // Each case runs codec on in with an output of buflen bytes. For "a/b" with buflen 5, "%2f"
  // after "a" gives 1 + 3 < 5 and fits, and then no room is left for 'b'.
  struct {
    Transform codec;
    std::string in;
    size_t buflen;
    std::string out;
  } cases[] = {
      {EncodeSlash, "a/b", 256, "a%2fb"},
      {EncodeSlash, "a/b", 4, "a"},       // "%2f" does not fit with the NUL
      {EncodeSlash, "a/b", 5, "a%2f"},
      {EncodeSlash, std::string("a\0", 2), 256, "a%00"},  // zero always illegal
      {EncodeSlash, "100%", 256, "100%25"},  // the escape itself is escaped
      {DecodePercent, "a%2fb", 256, "a/b"},
      {DecodePercent, "a%2", 256, "a%2"},  // no two digits: copied
      {DecodePercent, "a%zzb", 256, "a%zzb"},
      {EscapeSlash, "a/b", 256, "a\\/b"},
      {EscapeSlash, std::string("\0", 1), 256, std::string("\\\0", 2)},
      {EscapeSlash, "/", 2, ""},
      {UnescapeBackslash, "a\\n", 256, "an"},
      {UnescapeBackslash, "a\\", 256, "a\\"},  // a last escape stays
      {url_encode, " +~", 256, "%20%2b~"},
      {url_encode, "\xe4", 256, "\xe4"},
      {url_encode, "a b", 4, "a"},
      {url_decode, "a+b%41%zz", 256, "a bA%zz"},
      {url_decode, "/x%2Fy%", 256, "/x/y%"},
      {url_decode, "%4", 256, "%4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, Codec(c.codec, c.in, c.buflen)) << c.in << " " << c.buflen;

  // With zero length the codec returns at once and does not even write a terminator.
  char b[1] = {'x'};
  EXPECT_EQ(0u, encode(b, 0, "a", 1, "/", '%'));
  EXPECT_EQ('x', b[0]);  // nothing written with a zero length

  // 10 * 3 + 1 = 31 for encoding, and 10 + 1 = 11 for decoding.
  EXPECT_EQ(31u, url_encode(nullptr, 0, "0123456789", 10));
  EXPECT_EQ(11u, url_decode(nullptr, 0, "0123456789", 10));
  EXPECT_EQ("a/b c", s_url_decode("a%2Fb+c"));
  // s_transform sizes the buffer at 2 from url_decode, and the lone '%' has no digits after it, so
  // it is copied.
  EXPECT_EQ("%", s_url_decode("%"));
}

TEST(StringEncode, Utf8) {
  struct {
    std::string bytes;
    size_t len;
    unsigned long value;
  } decode_cases[] = {
      {"A", 1, 'A'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xc0\x80", 2, 0},        // overlong form accepted
      {"\xed\xa0\x80", 3, 0xD800},  // surrogate accepted
      {"\xe2\x82", 0, 0},        // cut off
      {"\x80\x80", 0, 0},        // continuation first
      {"\xf8\x80\x80\x80", 0, 0},
      {"\xe2\x41\xac", 0, 0},
  };
  for (const auto& c : decode_cases) {
    unsigned long value = 0;
    EXPECT_EQ(c.len, utf8_decode(c.bytes.data(), c.bytes.size(), &value));
    // The value is compared only for successful decodes.
    if (c.len) {
      EXPECT_EQ(c.value, value);
    }
  }
  char buf[4];
  // 0x20AC needs three bytes, so a two-byte buffer yields 0.
  EXPECT_EQ(0u, utf8_encode(buf, 2, 0x20AC));
  EXPECT_EQ(3u, utf8_encode(buf, 3, 0x20AC));
  EXPECT_EQ("\xe2\x82\xac", std::string(buf, 3));
  // 0x1FFFFF is the largest value four bytes hold, and the next value is refused.
  EXPECT_EQ(4u, utf8_encode(buf, 4, 0x1FFFFF));
  EXPECT_EQ(0u, utf8_encode(buf, 4, 0x200000));
  EXPECT_EQ(1u, utf8_encode(buf, 1, 0x7F));
}

// The apostrophe differs between the two encoders: html_encode writes &#39; and xml_encode writes
// &apos;. Only html_encode turns bytes of 128 and up into numeric references.
TEST(StringEncode, HtmlAndXml) {
  struct {
    Transform codec;
    std::string in;
    size_t buflen;
    std::string out;
  } cases[] = {
      {html_encode, "1<2 & 'x'", 256, "1&lt;2 &amp; &#39;x&#39;"},
      {html_encode, "\"a>", 256, "&quot;a&gt;"},
      {html_encode, "\xc3\xa9", 256, "&#233;"},
      {html_encode, "\xe9", 256, "&#233;"},  // a lone byte is its own value
      {html_encode, "a<", 5, "a"},
      {xml_encode, "'", 256, "&apos;"},
      {xml_encode, "<\xc3\xa9>", 256, "&lt;\xc3\xa9&gt;"},
      {xml_decode, "&#x41;&#66;&amp;", 256, "AB&"},
      {xml_decode, "&lt;&gt;&apos;&quot;", 256, "<>'\""},
      {xml_decode, "a&b", 256, "a"},
      {xml_decode, "x&#65", 256, "x"},  // no ";": stops at the "&"
      {xml_decode, "&#x20AC;", 256, "\xe2\x82\xac"},
      {xml_decode, "&#x20AC;", 3, ""},  // UTF-8 form does not fit
      {xml_decode, "&#x200000;z", 256, ""},
      {xml_decode, "&#99999999999999999999;", 256, ""},
      {xml_decode, "&#;", 256, ""},
      {xml_decode, "&am", 256, ""},
      {html_decode, "&lt;b", 256, "<b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, Codec(c.codec, c.in, c.buflen)) << c.in;
}

TEST(StringEncode, Transform) {
  std::string out;
  // maxlen 4 gives a 5-byte buffer: "a" and then "%20" fill four bytes, and 'b' finds no room
  // beside the terminator.
  EXPECT_EQ(4u, transform(out, 4, "a b c", url_encode));
  EXPECT_EQ("a%20", out);
}

// & 1 tests the URL-unsafe bit and & 2 the XML-unsafe bit, matching the masks used by IsUrlUnsafe
// and IsXmlUnsafe.
TEST(StringEncode, AsciiClass) {
  for (char c : std::string("\"\\`|#$%&+,/:;<=>?@[]^{} \x7f\x01"))
    EXPECT_TRUE(ASCII_CLASS[static_cast<unsigned char>(c)] & 1) << c;
  for (char c : std::string("azAZ09!'()*-._~"))
    EXPECT_FALSE(ASCII_CLASS[static_cast<unsigned char>(c)] & 1) << c;
  for (char c : std::string("\"&'<>"))
    EXPECT_TRUE(ASCII_CLASS[static_cast<unsigned char>(c)] & 2) << c;
  EXPECT_FALSE(ASCII_CLASS['a'] & 2);
}

}  // namespace
}  // namespace talk_base
