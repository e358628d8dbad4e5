/*
 * Builds random inputs for the JSON writer and reader tests: byte strings made of awkward pieces,
 * printable text that needs only the seven short escapes, and value trees that use either kind.
 * Each result depends only on the caller's std::mt19937, so a fixed seed gives the same sequence
 * on every run.
 */
#include "rkcore/src/rkcore/jni/json/json_testutil.h"

namespace rkjson_test {

std::string RandomText(std::mt19937& rng, size_t maxPieces) {
  static const char* const kPieces[] = {
      "\xc3\xa9",          // e acute, two bytes
      "\xe4\xb8\xad",      // a CJK character, three bytes
      "\xf0\x9f\x98\x80",  // an emoji, four bytes
      "\xb0\x5c",          // GB pair whose second byte is a backslash
      "\xd6\xd0",          // GB pair
      "\"", "\\", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f", "\x7f",
      "\x80", "\x81", "\xff", "/", "a", "Z", "0", " ", "u", "x", "\\u0041",
  };
  const size_t n = sizeof(kPieces) / sizeof(kPieces[0]);
  std::string out;
  // Between zero and maxPieces pieces are drawn. No piece holds a zero byte, so the result comes
  // through c_str() whole.
  size_t pieces = rng() % (maxPieces + 1);
  for (size_t i = 0; i < pieces; ++i)
    out += kPieces[rng() % n];
  return out;
}

std::string RandomPlainText(std::mt19937& rng, size_t maxLen) {
  static const char kExtra[] = "\"\\\b\f\n\r\t";
  std::string out;
  size_t len = rng() % (maxLen + 1);
  for (size_t i = 0; i < len; ++i) {
    // About one character in eight is one of the seven escaped bytes. kExtra holds seven
    // characters plus its terminator, hence the % 7.
    if (rng() % 8 == 0)
      out += kExtra[rng() % 7];
    else
      out += static_cast<char>(0x20 + rng() % 95);
  }
  return out;
}

Json::Value RandomValue(std::mt19937& rng, int depth, bool plainStrings) {
  auto text = [&] {
    return plainStrings ? RandomPlainText(rng, 12) : RandomText(rng, 8);
  };
  // Kinds 6 and 7 (array and object) are possible only while depth > 0, so depth 0 always gives a
  // leaf. Kinds 0 and 5 both give strings, which makes strings twice as likely as the other
  // leaves.
  int kind = static_cast<int>(rng() % (depth > 0 ? 8 : 6));
  switch (kind) {
    case 0:
      return Json::Value(text());
    case 1:
      // rng() lies in [0, 2^32), so subtracting 2^31 covers the whole signed 32-bit range; for
      // example, 0 gives -2147483648.
      return Json::Value(static_cast<Json::Int64>(rng()) - (Json::Int64(1) << 31));
    case 2:
      return Json::Value(static_cast<Json::UInt64>(rng()) << 20);
    case 3:
      return Json::Value(rng() % 2 == 0);
    case 4:
      return Json::Value();
    case 5:
      return Json::Value(text());
    case 6: {
      Json::Value array(Json::arrayValue);
      int n = static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i)
        array.append(RandomValue(rng, depth - 1, plainStrings));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      int n = static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i)
        object[text()] = RandomValue(rng, depth - 1, plainStrings);
      return object;
    }
  }
}

}  // namespace rkjson_test
