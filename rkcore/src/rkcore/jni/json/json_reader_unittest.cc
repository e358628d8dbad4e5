// The product's JSON reader: the string decoding table, jsoncpp's grammar and
// its errors.

#include "rkcore/src/rkcore/jni/json/json_reader.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <random>
#include <string>

#include "rkcore/src/rkcore/jni/json/json_testutil.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Decodes the body of a string literal (without its quotes).
bool Decode(const std::string& body, std::string& out, std::string* error = nullptr) {
  // The body is wrapped in quotes because decodeString expects the token's quotes as its bounds.
  std::string token = "\"" + body + "\"";
  RKJson::Reader reader;
  // The range runs from the opening quote to one past the closing one, as readStringToken leaves a
  // token.
  bool ok = reader.decodeString(token.data(), token.data() + token.size(), out);
  if (error)
    *error = reader.getFormattedErrorMessages();
  return ok;
}

}  // namespace

TEST(JsonHexToNum, Digits) {
  EXPECT_EQ(0, RKJson::hex_to_num('0'));
  EXPECT_EQ(9, RKJson::hex_to_num('9'));
  EXPECT_EQ(10, RKJson::hex_to_num('a'));
  EXPECT_EQ(15, RKJson::hex_to_num('F'));
  EXPECT_EQ(0, RKJson::hex_to_num('g'));
  // Narrowing 0x141 to a char would give 'A', which is 10; the unsigned overload gives 0 instead.
  EXPECT_EQ(0u, RKJson::hex_to_num(0x141u));
  EXPECT_EQ(12u, RKJson::hex_to_num(static_cast<unsigned>('c')));
}

// The decoding table: escapes, \u to UTF-8, \x to one raw byte, and the
// malformed escapes that decode without error.
TEST(JsonDecodeString, Table) {
  struct Row {
    std::string body;
    std::string out;
  } rows[] = {
      {"abc", "abc"},
      {"\xe4\xb8\xad\x01\x7f", "\xe4\xb8\xad\x01\x7f"},
      {"\\\"\\/\\\\\\b\\f\\n\\r\\t", "\"/\\\b\f\n\r\t"},
      {"\\u0041", "A"},
      {"\\u00e9", "\xc3\xa9"},
      {"\\u00E9", "\xc3\xa9"},
      {"\\u4e2d", "\xe4\xb8\xad"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\udc00", "\xed\xb0\x80"},         // a lone low surrogate: three bytes
      {"\\ud800\\u0041", "\xf0\x82\x91\x81"},  // partner out of range: formula
      {"\\u0000", std::string(1, '\0')},
      {"\\uzzzz", std::string(1, '\0')},   // non-digits count as 0
      {"\\u12", std::string("\0" "12", 3)},  // cut: zero byte, then plain text
      {"\\u", std::string(1, '\0')},
      {"\\ud83dab", "ab"},                 // high surrogate without partner
      {"\\ud83d", ""},
      {"\\ud83d\\u12", std::string("\0" "12", 3)},
      {"\\ud83d\\", ""},                   // see EmptyEscape: fails instead
      {"\\x41", "A"},
      {"\\xff", "\xff"},
      {"\\x00z", std::string("\0z", 2)},
      {"\\x4", "4"},
      {"\\x", ""},
      {"\\xzz", std::string(1, '\0')},
  };
  for (const Row& r : rows) {
    // This body fails. The partner check fails, so the cursor stays on the last digit, and the
    // backslash then sits right before the closing quote. Its failure is checked in Errors.
    if (r.body == "\\ud83d\\")
      continue;
    // out starts non-empty to show that decoding replaces it rather than appending to it.
    std::string out = "junk";
    EXPECT_TRUE(Decode(r.body, out)) << r.body;
    EXPECT_EQ(r.out, out) << r.body;
  }
}

TEST(JsonDecodeString, Errors) {
  std::string out, error;
  EXPECT_FALSE(Decode("ab\\q", out, &error));
  EXPECT_NE(std::string::npos, error.find("Bad escape sequence in string")) << error;
  EXPECT_FALSE(Decode("ab\\", out, &error));
  EXPECT_NE(std::string::npos, error.find("Empty escape sequence in string")) << error;
  // A high surrogate followed by a lone backslash ends in the empty-escape error, not in a
  // silently dropped surrogate.
  EXPECT_FALSE(Decode("\\ud83d\\", out, &error));

  Json::Value v;
  RKJson::Reader reader;
  // Column 9 is the q: it sits at offset 8 on the first line.
  EXPECT_FALSE(reader.parse("{\"a\":\"x\\qy\"}", v));
  EXPECT_EQ("* Line 1, Column 9\n  Bad escape sequence in string\n",
            reader.getFormattedErrorMessages());
}

// Documents parse into the same values, of the same types, as with jsoncpp.
TEST(JsonReader, GrammarAsJsoncpp) {
  // The list includes the edges of each integer width, a duplicate key and trailing text after the
  // root. jsoncpp also accepts all of these, so both readers must agree on them.
  const char* docs[] = {
      "{}", "[]", "null", "true", "false", "0", "-0", "12", "-12", "2147483647",
      "2147483648", "-2147483648", "9223372036854775807", "9223372036854775808",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.5", "-2.5e3", "1E2", "3.", "01",
      "\"s\"", "[1, [2, [3]], {\"a\": []}]",
      " {\"b\":1,\"a\":{\"c\":[true,false,null]}} ",
      "/* lead */ {\"a\" : 1 // line\n, \"b\": [1 /* x */, 2]}",
      "{\"a\":1,\"a\":2}", "[1] trailing", "{\"a\":1} {",
  };
  for (const char* doc : docs) {
    Json::Value ours, stock;
    RKJson::Reader reader;
    Json::Reader stockReader;
    // The stock reader must accept each document, so any failure below comes from this reader.
    ASSERT_TRUE(stockReader.parse(doc, stock)) << doc;
    ASSERT_TRUE(reader.parse(doc, ours)) << doc << reader.getFormattedErrorMessages();
    // Types are compared separately so that a choice of int, unsigned or double for the same
    // number is caught.
    EXPECT_EQ(stock.type(), ours.type()) << doc;
    EXPECT_EQ(stock, ours) << doc;
  }
  // A fixed seed makes every run parse the same 300 values. Both the compact and the styled
  // writer's text is tried, so layout whitespace is covered.
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    Json::Value v = rkjson_test::RandomValue(rng, 4, true);
    const std::string texts[] = {Json::FastWriter().write(v), Json::StyledWriter().write(v)};
    for (const std::string& text : texts) {
      Json::Value ours;
      RKJson::Reader reader;
      ASSERT_TRUE(reader.parse(text, ours)) << text;
      ASSERT_EQ(v, ours) << text;
    }
  }
}

TEST(JsonReader, SyntaxErrors) {
  struct Row {
    const char* doc;
    const char* message;
  } rows[] = {
      {"", "Syntax error: value, object or array expected."},
      {"<html><body>Bad gateway</body></html>", "Syntax error: value, object or array expected."},
      {"{", "Missing '}' or object member name"},
      {"{\"a\" 1}", "Missing ':' after object member name"},
      {"{\"a\":1 \"b\":2}", "Missing ',' or '}' in object declaration"},
      {"{1:2}", "Missing '}' or object member name"},
      {"[1 2]", "Missing ',' or ']' in array declaration"},
      {"[1,]", "Syntax error: value, object or array expected."},
      {"tru", "Syntax error: value, object or array expected."},
      {"\"abc", "Syntax error: value, object or array expected."},
      {"\"abc\\", "Syntax error: value, object or array expected."},
      {"-", "'-' is not a number."},
      {"/* open", "Syntax error: value, object or array expected."},
  };
  // Each document is parsed by a fresh reader, so no message carries over from an earlier row.
  for (const Row& r : rows) {
    Json::Value v;
    RKJson::Reader reader;
    EXPECT_FALSE(reader.parse(r.doc, v)) << r.doc;
    EXPECT_NE(std::string::npos, reader.getFormattedErrorMessages().find(r.message))
        << r.doc << ": " << reader.getFormattedErrorMessages();
  }
  Json::Value v;
  RKJson::Reader reader;
  EXPECT_FALSE(reader.parse("{\n  \"a\": x}", v));
  EXPECT_EQ("* Line 2, Column 8\n  Syntax error: value, object or array expected.\n",
            reader.getFormattedErrorMessages());
}

// Deep nesting is refused rather than exhausting the stack.
TEST(JsonReader, NestingLimit) {
  Json::Value v;
  RKJson::Reader reader;
  // 500 levels lie well within the limit of 1000.
  EXPECT_TRUE(reader.parse(std::string(500, '[') + std::string(500, ']'), v));
  // The refusal comes at depth 1001, long before the input runs out, so the stack stays bounded
  // and the message names stackLimit.
  EXPECT_FALSE(reader.parse(std::string(100000, '['), v));
  EXPECT_NE(std::string::npos, reader.getFormattedErrorMessages().find("stackLimit"));
}
