/*
 * Tests the macutils helpers and the CFValue conversions with table-driven cases. Every created
 * value is held in a ScopedValue, so each is released with CFRelease when its test ends.
 */
#include "talk/base/macutils.h"

#include <sys/utsname.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/macconversion.h"

namespace talk_base {
namespace {

// Lets unique_ptr release created CFValues through CFRelease instead of delete.
struct ValueDeleter {
  void operator()(const CFValue* value) const { CFRelease(value); }
};
typedef std::unique_ptr<const CFValue, ValueDeleter> ScopedValue;

TEST(DecodeFourChar, PrintableOrHex) {
  struct Case {
    uint32_t code;
    const char* form;
  } const kCases[] = {
      {0x61736370, "'ascp'"},  // 'a' 's' 'c' 'p'
      {1, "0x1"},
      {0x7F616263, "0x7f616263"},  // first byte not printable
      {0x20202020, "'    '"},
  };
  for (const Case& c : kCases) {
    // Starting from "x" shows that DecodeFourChar appends to the string rather than replacing it.
    std::string out = "x";
    DecodeFourChar(c.code, &out);
    EXPECT_EQ(std::string("x") + c.form, out);
  }
  PlatformEvent event = {0x6B657962, 1};  // 'keyb', 1
  // The class prints as quoted characters, while kind 1 is not printable and falls back to hex.
  EXPECT_EQ("'keyb':0x1", DecodeEvent(&event));
}

TEST(ConvertCFNumberToInt, FollowsNumberType) {
  struct Case {
    CFNumberType type;
    double value;
    int expected;
  } const kCases[] = {
      {kCFNumberFloat64Type, 2.9, 2},
      {kCFNumberDoubleType, -2.9, -2},
      {kCFNumberFloat32Type, 7.75, 7},
      {kCFNumberSInt32Type, -5, -5},
  };
  // Floating values are expected to truncate toward zero: 2.9 gives 2 and -2.9 gives -2.
  for (const Case& c : kCases) {
    ScopedValue number(CFValue::CreateNumber(c.type, c.value));
    int out = 0;
    EXPECT_TRUE(p_convertCFNumberToInt(number.get(), &out));
    EXPECT_EQ(c.expected, out);
  }
  // 64-bit values keep their low 32 bits; 8- and 16-bit ones sign-extend.
  ScopedValue big(CFValue::CreateNumber(kCFNumberSInt64Type,
                                        int64_t{4294967301}));
  ScopedValue small(CFValue::CreateNumber(kCFNumberSInt8Type, int64_t{-3}));
  ScopedValue shorty(CFValue::CreateNumber(kCFNumberShortType, int64_t{-300}));
  int out = 0;
  EXPECT_TRUE(p_convertCFNumberToInt(big.get(), &out));
  // 4294967301 is 2^32 + 5, so keeping the low 32 bits leaves 5.
  EXPECT_EQ(5, out);
  EXPECT_TRUE(p_convertCFNumberToInt(small.get(), &out));
  EXPECT_EQ(-3, out);
  EXPECT_TRUE(p_convertCFNumberToInt(shorty.get(), &out));
  EXPECT_EQ(-300, out);

  // Unknown number types, strings and null are refused.
  ScopedValue odd(CFValue::CreateNumber(kCFNumberCGFloatType, 1.0));
  ScopedValue text(CFValue::CreateString(u"1"));
  // The CGFloat type is expected to be refused even though its value, 1.0, is whole.
  EXPECT_FALSE(p_convertCFNumberToInt(odd.get(), &out));
  EXPECT_FALSE(p_convertCFNumberToInt(text.get(), &out));
  EXPECT_FALSE(p_convertCFNumberToInt(nullptr, &out));

  ScopedValue zero(CFValue::CreateNumber(kCFNumberIntType, int64_t{0}));
  ScopedValue half(CFValue::CreateNumber(kCFNumberDoubleType, 0.5));
  ScopedValue one(CFValue::CreateNumber(kCFNumberCharType, int64_t{1}));
  EXPECT_FALSE(p_isCFNumberTrue(zero.get()));
  // A fraction of 0.5 is expected to count as false just as zero does, and a string is not true
  // either.
  EXPECT_FALSE(p_isCFNumberTrue(half.get()));
  EXPECT_TRUE(p_isCFNumberTrue(one.get()));
  EXPECT_FALSE(p_isCFNumberTrue(text.get()));
}

TEST(ConvertHostCFString, AsciiOnly) {
  ScopedValue empty(CFValue::CreateString(u""));
  ScopedValue host(CFValue::CreateString(u"proxy.example.com"));
  ScopedValue accented(CFValue::CreateString(u"caf\u00e9"));
  ScopedValue number(CFValue::CreateNumber(kCFNumberIntType, int64_t{1}));
  // Seeding with "unchanged" shows that an empty string is actually written out rather than
  // skipped.
  std::string out = "unchanged";
  EXPECT_TRUE(p_convertHostCFStringRefToCPPString(empty.get(), out));
  EXPECT_EQ("", out);
  EXPECT_TRUE(p_convertHostCFStringRefToCPPString(host.get(), out));
  EXPECT_EQ("proxy.example.com", out);
  // Non-ASCII text, a number and null are each refused. The final check shows that these failures
  // leave the last good value in place.
  EXPECT_FALSE(p_convertHostCFStringRefToCPPString(accented.get(), out));
  EXPECT_FALSE(p_convertHostCFStringRefToCPPString(number.get(), out));
  EXPECT_FALSE(p_convertHostCFStringRefToCPPString(nullptr, out));
  EXPECT_EQ("proxy.example.com", out);
}

TEST(Utf8Conversion, RoundTripsAndRefusesBadText) {
  const std::string kText = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  CFStringRef str = nullptr;
  ASSERT_TRUE(ToUtf16(kText, &str));
  // ToUtf16 hands back a new string, and ScopedValue takes it over so it is released when the test
  // ends.
  ScopedValue owned(str);
  // The last character needs two UTF-16 units, so the round trip exercises the surrogate-pair path
  // in both directions.
  EXPECT_EQ(u"a\u00e9\u20ac\U0001F600", str->units());
  std::string back;
  EXPECT_TRUE(ToUtf8(str, &back));
  EXPECT_EQ(kText, back);

  CFStringRef bad = nullptr;
  // These are three ways to be invalid: a value below the minimum for its length, a sequence cut
  // short, and an encoded surrogate.
  EXPECT_FALSE(ToUtf16("\xC0\x80", &bad));  // overlong
  EXPECT_FALSE(ToUtf16("\xE2\x82", &bad));  // cut off
  EXPECT_FALSE(ToUtf16("\xED\xA0\x80", &bad));  // surrogate
  EXPECT_FALSE(ToUtf16("x", nullptr));
  // A lone high surrogate with no unit after it must make ToUtf8 fail.
  ScopedValue lone(CFValue::CreateString(std::u16string(1, u'\xD800')));
  EXPECT_FALSE(ToUtf8(lone.get(), &back));
  EXPECT_FALSE(ToUtf8(nullptr, &back));
}

TEST(OSVersion, FromUname) {
  int major = -1, minor = -1, bugfix = -1;
  // This depends on the host: the parsed major.minor must be the prefix of the live uname release.
  ASSERT_TRUE(GetOSVersion(&major, &minor, &bugfix));
  struct utsname info;
  ASSERT_EQ(0, uname(&info));
  EXPECT_EQ(0u, std::string(info.release)
                    .find(std::to_string(major) + "." + std::to_string(minor)));
  // Ties GetOSVersionName to ClassifyOSVersion for whatever release the host reports.
  EXPECT_EQ(ClassifyOSVersion(major, minor), GetOSVersionName());

  // Fixed pairs cover each named class, the edges of 10.x on both sides, and majors above and
  // below 10.
  EXPECT_EQ(kMacVersion104, ClassifyOSVersion(10, 4));
  EXPECT_EQ(kMacVersion103, ClassifyOSVersion(10, 3));
  EXPECT_EQ(kMacVersion105, ClassifyOSVersion(10, 5));
  EXPECT_EQ(kMacVersionNewer, ClassifyOSVersion(10, 7));
  EXPECT_EQ(kMacVersionNewer, ClassifyOSVersion(11, 0));
  EXPECT_EQ(kMacVersionOlder, ClassifyOSVersion(10, 2));
  EXPECT_EQ(kMacVersionOlder, ClassifyOSVersion(6, 1));
}

TEST(PlatformOnly, AnswersFalse) {
  // Seeding with "keep" shows that the stub leaves its output untouched.
  std::string version = "keep";
  EXPECT_FALSE(GetQuickTimeVersion(&version));
  EXPECT_EQ("keep", version);
  EXPECT_FALSE(RunAppleScript("beep"));
}

}  // namespace
}  // namespace talk_base
