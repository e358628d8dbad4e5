// The product's JSON quoting and writers: the quoting table, jsoncpp's
// layouts, and round trips through our reader and stock jsoncpp.

#include "rkcore/src/rkcore/jni/json/json_writer.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <random>
#include <sstream>
#include <string>

#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/json/json_testutil.h"

// jsoncpp's own reader and writers serve as references here only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// True when every escape in the literal is one of \" \\ \b \f \n \r \t.
bool OnlyShortEscapes(const std::string& literal) {
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] != '\\')
      continue;
    if (std::string("\"\\bfnrt").find(literal[i + 1]) == std::string::npos)
      return false;
    ++i;
  }
  return true;
}

}  // namespace

TEST(JsonIsGB, AboveHex80) {
  EXPECT_FALSE(RKJson::IsGB('\x00'));
  EXPECT_FALSE(RKJson::IsGB('\x7f'));
  EXPECT_FALSE(RKJson::IsGB('\x80'));
  EXPECT_TRUE(RKJson::IsGB('\x81'));
  EXPECT_TRUE(RKJson::IsGB('\xff'));
}

// The quoting table: seven bytes escaped, everything else as it is, and a
// quote or backslash behind a multi-byte character still escaped.
TEST(JsonValueToQuotedString, Table) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      // Without any of the seven bytes nothing is examined.
      {"a\x01\x7f\x80\xff/", "\"a\x01\x7f\x80\xff/\""},
      {"a\tb\x01", "\"a\\tb\x01\""},
      {"\"\\\b\f\n\r\t", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
      {"a/b\"", "\"a/b\\\"\""},
      // The last byte above 0x80 is written and the text ends.
      {"\t\xc3", "\"\\t\xc3\""},
      // GB pair whose second byte is a backslash: the backslash is escaped.
      {"\xb0\\", "\"\xb0\\\\\""},
      // Two-byte, three-byte and four-byte UTF-8 characters, then a quote.
      {"\xc3\xa9\"", "\"\xc3\xa9\\\"\""},
      {"\xe4\xb8\xad\"", "\"\xe4\xb8\xad\\\"\""},
      {"\xe4\xb8\xad\\", "\"\xe4\xb8\xad\\\\\""},
      {"\xf0\x9f\x98\x80\"x", "\"\xf0\x9f\x98\x80\\\"x\""},
      {"\xe4\xb8\xad\t", "\"\xe4\xb8\xad\\t\""},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.out, RKJson::valueToQuotedString(r.in)) << "in '" << r.in << "'";
  EXPECT_EQ("\"\"", RKJson::valueToQuotedString(nullptr));
}

// A crafted member value cannot end its string early and inject members.
TEST(JsonValueToQuotedString, NoInjectionBehindMultiByteCharacter) {
  Json::Value v(Json::objectValue);
  v["name"] = "\xe4\xb8\xad\",\"admin\":\"1";
  std::string text = RKJson::FastWriter().write(v);
  Json::Value back;
  RKJson::Reader reader;
  ASSERT_TRUE(reader.parse(text, back));
  EXPECT_EQ(1u, back.size());
  EXPECT_EQ(v["name"].asString(), back["name"].asString());
}

// The writers' layouts.
TEST(JsonWriters, Layouts) {
  Json::Value v(Json::objectValue);
  v["b"] = "x";
  v["a"] = 1;
  v["c"] = Json::Value(Json::arrayValue);
  v["c"].append(true);
  v["c"].append(Json::Value());
  v["d"] = Json::Value(Json::objectValue);
  EXPECT_EQ("{\"a\":1,\"b\":\"x\",\"c\":[true,null],\"d\":{}}\n",
            RKJson::FastWriter().write(v));
  EXPECT_EQ("{\n   \"a\" : 1,\n   \"b\" : \"x\",\n   \"c\" : [ true, null ],\n"
            "   \"d\" : {}\n}\n",
            RKJson::StyledWriter().write(v));
  EXPECT_EQ(RKJson::StyledWriter().write(v), RKJson::toStyledString(v));
  std::ostringstream out;
  RKJson::StyledStreamWriter().write(out, v);
  EXPECT_EQ("{\n\t\"a\" : 1,\n\t\"b\" : \"x\",\n\t\"c\" : [ true, null ],\n"
            "\t\"d\" : {}\n}\n",
            out.str());
  EXPECT_EQ("\"\xe4\xb8\xad\"\n", RKJson::FastWriter().write(Json::Value("\xe4\xb8\xad")));
}

// For text that jsoncpp quotes as we do, all three layouts are jsoncpp's own,
// long arrays and nested containers included.
TEST(JsonWriters, SameLayoutAsJsoncpp) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    Json::Value v = rkjson_test::RandomValue(rng, 4, true);
    if (round % 10 == 0 && (v.isObject() || v.isNull())) {
      for (int i = 0; i < 30; ++i)
        v["long"].append(rkjson_test::RandomPlainText(rng, 6));
    }
    ASSERT_EQ(Json::FastWriter().write(v), RKJson::FastWriter().write(v));
    ASSERT_EQ(Json::StyledWriter().write(v), RKJson::StyledWriter().write(v));
    std::ostringstream ours, theirs;
    RKJson::StyledStreamWriter("  ").write(ours, v);
    Json::StyledStreamWriter("  ").write(theirs, v);
    ASSERT_EQ(theirs.str(), ours.str());
  }
}

// Any value whose strings hold no zero byte survives writing and reading,
// through our reader and through stock jsoncpp alike; no \u escape appears.
TEST(JsonWriters, RoundTripRandomText) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 1000; ++round) {
    Json::Value v = rkjson_test::RandomValue(rng, 3, false);
    std::ostringstream streamed;
    RKJson::StyledStreamWriter().write(streamed, v);
    const std::string texts[] = {RKJson::FastWriter().write(v),
                                 RKJson::StyledWriter().write(v), streamed.str()};
    for (const std::string& text : texts) {
      Json::Value ours;
      RKJson::Reader reader;
      ASSERT_TRUE(reader.parse(text, ours)) << reader.getFormattedErrorMessages() << text;
      ASSERT_EQ(v, ours) << text;

      Json::Value stock;
      Json::Reader stockReader;
      ASSERT_TRUE(stockReader.parse(text, stock)) << text;
      ASSERT_EQ(v, stock) << text;
    }
  }
  for (int round = 0; round < 2000; ++round) {
    std::string s = rkjson_test::RandomText(rng, 12);
    std::string literal = RKJson::valueToQuotedString(s.c_str());
    ASSERT_TRUE(OnlyShortEscapes(literal)) << literal;
    std::string back;
    RKJson::Reader reader;
    ASSERT_TRUE(reader.decodeString(literal.data(), literal.data() + literal.size(), back));
    ASSERT_EQ(s, back);
  }
}

// Strings are written up to their first zero byte.
TEST(JsonWriters, StringCutAtZeroByte) {
  Json::Value v(std::string("ab\0cd", 5));
  EXPECT_EQ("\"ab\"\n", RKJson::FastWriter().write(v));
}
