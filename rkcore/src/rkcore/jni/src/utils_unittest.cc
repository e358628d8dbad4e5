// The shared helpers, table by table.

#include "rkcore/src/rkcore/jni/src/utils.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <climits>
#include <cstring>

#include "rkcore/src/rkcore/jni/register/stricmp.h"

// The tick clock is wall-clock milliseconds cut to 32 bits; unsigned
// differences stay right across the wrap.
TEST(XTickCount, MillisecondsCutTo32Bits) {
  // The reference time is read first, so XTickCount can only equal it or run slightly ahead; it is
  // built in 64 bits and then cut to 32, the same truncation the tick clock uses.
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  unsigned int expected = static_cast<unsigned int>(
      static_cast<unsigned long long>(tv.tv_sec) * 1000ull + tv.tv_usec / 1000);
  unsigned int now = XTickCount();
  // As an unsigned difference, a tick count behind the reference would come out near 2^32, so this
  // one check fails for a clock that is behind as well as for one more than a second ahead.
  EXPECT_LT(now - expected, 1000u);
  unsigned int beforeWrap = 0xFFFFFF00u, afterWrap = 0x00000010u;
  // 0x100 ticks take the count to the wrap and 0x10 more follow it, so the unsigned difference is
  // 0x110 (272 ms).
  EXPECT_EQ(0x110u, afterWrap - beforeWrap);
  unsigned int start = XTickCount();
  msleep(20);  // the call under test: the tick count moves by its time
  EXPECT_GE(XTickCount() - start, 20u);
}

TEST(NumberTexts, Formats) {
  EXPECT_EQ("-5", GetIntStr(-5));
  EXPECT_EQ("2147483647", GetIntStr(INT_MAX));
  EXPECT_EQ("4294967295", GetUIntStr(UINT_MAX));
  EXPECT_EQ("18446744073709551615", GetULongStr(ULONG_MAX));
  struct Row {
    const char* in;
    unsigned int out;
  } rows[] = {{"12abc", 12}, {"abc", 0}, {"", 0}, {"  42", 42}, {"+7", 7},
              {"4294967296", 0}, {"4294967297", 1}, {"-1", 0xFFFFFFFFu}};
  for (const Row& r : rows)
    EXPECT_EQ(r.out, StrToUint(r.in)) << r.in;
  EXPECT_EQ(0u, StrToUint(nullptr));
}

TEST(GetShortUID, BeforeFirstAt) {
  EXPECT_EQ("a", GetShortUID("a@b/c"));
  EXPECT_EQ("abc", GetShortUID("abc"));
  // The part before the "@" is empty here, and in the next row only the first "@" counts.
  EXPECT_EQ("", GetShortUID("@b"));
  EXPECT_EQ("a", GetShortUID("a@b@c"));
}

TEST(Trim, BlanksAtBothEnds) {
  EXPECT_EQ("a b", std::trim(" \t\r\na b\n "));
  EXPECT_EQ("", std::trim(" \t\r\n"));
  EXPECT_EQ("", std::trim(""));
  // A form feed is not one of the four trimmed characters, and inner characters are never touched.
  EXPECT_EQ("x\fy", std::trim("x\fy"));
}

TEST(StringReplace, LeftToRightNeverRescanning) {
  struct Row {
    const char* text;
    const char* search;
    const char* replacement;
    const char* out;
  } rows[] = {
      {"a//b", "//", "/", "a/b"},
      {"///", "//", "/", "//"},
      {"C:\\dir\\f", "\\", "/", "C:/dir/f"},
      {"aaa", "a", "aa", "aaaaaa"},  // the replacement is never searched again
      {"abc", "", "x", "abc"},       // an empty search changes nothing
      {"abc", "z", "x", "abc"},
  };
  for (const Row& r : rows) {
    std::string s = r.text;
    string_replace(s, r.search, r.replacement);
    EXPECT_EQ(r.out, s) << r.text;
  }
  std::wstring w = L"a\\b\\c";
  string_replace(w, L"\\", L"/");
  EXPECT_EQ(L"a/b/c", w);
}

TEST(GetStringList, Splitting) {
  struct Row {
    const char* text;
    bool trim;
    std::list<std::string> out;
  } rows[] = {
      {"a; b;;c ;", true, {"a", "b", "c"}},
      {";;", true, {}},
      {";;", false, {}},
      {"a;b", false, {"a", "b"}},
      {" a ; ", false, {" a ", " "}},
      {" a ; ", true, {"a"}},
      {"pwd:!x!;type:rc", true, {"pwd:!x!", "type:rc"}},
      {"single", true, {"single"}},
  };
  for (const Row& r : rows) {
    std::list<std::string> list;
    EXPECT_EQ(0, GetStringList(r.text, list, ";", r.trim)) << r.text;
    EXPECT_EQ(r.out, list) << r.text;
  }
  // The list starts with an entry so that the -1 cases show it left as it was.
  std::list<std::string> list = {"kept"};
  EXPECT_EQ(-1, GetStringList("", list, ";", true));
  EXPECT_EQ(-1, GetStringList(nullptr, list, ";", true));
  EXPECT_EQ(std::list<std::string>{"kept"}, list);
  // Appends behind what the list held.
  EXPECT_EQ(0, GetStringList("x", list, ";", true));
  EXPECT_EQ((std::list<std::string>{"kept", "x"}), list);
}

TEST(GetParamValue, FirstMatchingName) {
  std::list<std::string> list = {"type:a:b", "type:c", "pwd", "x:"};
  std::string out = "untouched";
  EXPECT_TRUE(GetParamValue(list, "type", out));
  // Only the first ':' splits, and the first "type" entry wins over "type:c".
  EXPECT_EQ("a:b", out);
  out = "untouched";
  // Names are compared with letter case.
  EXPECT_FALSE(GetParamValue(list, "TYPE", out));
  EXPECT_EQ("untouched", out);
  EXPECT_TRUE(GetParamValue(list, "pwd", out));
  EXPECT_EQ("pwd", out);
  EXPECT_TRUE(GetParamValue(list, "x", out));
  // "x:" has a name but an empty value, which still answers true.
  EXPECT_EQ("", out);
}

TEST(GetStringVec, Splitting) {
  struct Row {
    const char* text;
    std::vector<std::string> out;
  } rows[] = {
      {"1..2.", {"1", "", "2"}},
      {".a", {"", "a"}},
      {"abc", {"abc"}},
      {"", {}},
      {".", {""}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> vec;
    EXPECT_EQ(static_cast<int>(r.out.size()), GetStringVec(r.text, vec, '.'));
    EXPECT_EQ(r.out, vec) << r.text;
  }
  std::vector<std::string> vec = {"old"};
  // vec is not cleared: "" adds nothing yet answers 1, and "a.b" adds two pieces and answers 3,
  // the total size.
  EXPECT_EQ(1, GetStringVec("", vec, '.'));
  EXPECT_EQ(3, GetStringVec("a.b", vec, '.'));
}

TEST(VersionCompare, PartsAsText) {
  struct Row {
    const char* a;
    const char* b;
    int sign;
  } rows[] = {
      {"4.1.0", "4.1.0", 0},      {"4.1.0.1.9", "4.1.0.1.2", 0},
      {"5", "4.9", 1},            {"4.10.0", "4.9.0", -1},
      {"4.1.0", "4.1", 1},        {"4.1", "4.1.0", -1},
      {"4.2.0", "4.1.0", 1},      {"", "", 0},
      {"", "1", -1},              {"4.1.0", "4.1.0.0", -1},
  };
  for (const Row& r : rows) {
    int c = VersionCompare(r.a, r.b);
    // Only the sign of the result is checked.
    EXPECT_EQ(r.sign, (c > 0) - (c < 0)) << r.a << " vs " << r.b;
  }
}

TEST(UrlDecode, Table) {
  struct Row {
    const char* in;
    int result;
    std::string out;
  } rows[] = {
      {"a%41b", 0, "aAb"},  {"ab%4", -1, "ab"}, {"%", -1, ""},
      {"a+b", 0, "a+b"},    {"%e4%B8%ad", 0, "\xe4\xb8\xad"},
      {"%00x", 0, std::string("\0x", 2)},
      {"%zz1", 0, "%zz1"},  // not an escape: kept as it is
      {"%4g", 0, "%4g"},    {"", 0, ""},
  };
  for (const Row& r : rows) {
    // out starts as "junk", so each row also shows that out is replaced, not appended to.
    std::string out = "junk";
    // "%00x" decodes to a zero byte; its expected value is built with length 2 so that the zero
    // byte counts.
    EXPECT_EQ(r.result, UrlDecode(out, r.in, static_cast<int>(strlen(r.in)))) << r.in;
    EXPECT_EQ(r.out, out) << r.in;
  }
  // Only len bytes are read.
  std::string out;
  // With len 3, the "%" has only "4" behind it inside len, so the call answers -1 even though the
  // text goes on.
  EXPECT_EQ(-1, UrlDecode(out, "x%41", 3));
  EXPECT_EQ("x", out);
}

TEST(Stricmp, AsciiFolded) {
  EXPECT_EQ(0, _stricmp("RetCode", "retcode"));
  EXPECT_LT(_stricmp("abc", "ABD"), 0);
  // After folding, 'b' sorts above 'a'; in the next check a shorter prefix sorts first.
  EXPECT_GT(_stricmp("b", "A"), 0);
  EXPECT_LT(_stricmp("ab", "abc"), 0);
}
