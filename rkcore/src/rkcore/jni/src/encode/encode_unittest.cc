// The product's text encoding: lengths, OpenSSL's Blowfish as oracle, round
// trips, the decode-length rules and the key choice.

#include "rkcore/src/rkcore/jni/src/encode/encode.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/encode/BlowFish.h"

namespace {

// Blowfish-ECB over the zero-padded text, as upper-case hexadecimal, computed
// by OpenSSL.
std::string OracleEncode(const std::string& key, const std::string& text) {
  BF_KEY bf;
  BF_set_key(&bf, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(key.data()));
  std::string padded = text;
  padded.resize((text.size() + 7) / 8 * 8, '\0');
  std::string hex;
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < padded.size(); i += 8) {
    unsigned char out[8];
    BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(padded.data() + i),
                   out, &bf, BF_ENCRYPT);
    for (unsigned char b : out) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
  }
  return hex;
}

std::string Enc(const std::string& text) {
  std::string out;
  EXPECT_TRUE(Encode::RKEncode(out, text.data(), text.size()));
  return out;
}

class EncodeTest : public ::testing::Test {
 protected:
  void TearDown() override { g_strApiKey.clear(); }
};

}  // namespace

// 16 digits for every started 8 bytes; an aligned text gets no extra block;
// only upper-case hexadecimal digits.
TEST_F(EncodeTest, OutputLength) {
  struct Row {
    size_t len;
    size_t digits;
  } rows[] = {{1, 16}, {7, 16}, {8, 16}, {9, 32}, {15, 32}, {16, 32}, {17, 48}, {64, 128}};
  for (const Row& r : rows) {
    std::string out = Enc(std::string(r.len, 'x'));
    EXPECT_EQ(r.digits, out.size()) << "len " << r.len;
    EXPECT_EQ(std::string::npos, out.find_first_not_of("0123456789ABCDEF"));
  }
}

// The encoding is OpenSSL's Blowfish-ECB of the zero-padded text, under the
// built-in key and under random caller keys.
TEST_F(EncodeTest, MatchesOpenSslBlowfish) {
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    std::string text(1 + rng() % 100, '\0');
    for (char& c : text)
      c = static_cast<char>(rng());
    std::string key(1 + rng() % 40, '\0');
    for (char& c : key)
      c = static_cast<char>(rng());
    ASSERT_EQ(OracleEncode(std::string(szRKKey, 16), text), Enc(text));
    std::string out;
    ASSERT_TRUE(Encode::RKEncode(out, key, text.data(), text.size()));
    ASSERT_EQ(OracleEncode(key, text), out);
  }
}

// Deterministic, and texts that differ only after byte 8 share the first
// block.
TEST_F(EncodeTest, DeterministicPerBlock) {
  EXPECT_EQ(Enc("remote desktop"), Enc("remote desktop"));
  std::string a = Enc("12345678abc"), b = Enc("12345678xyz");
  EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
  EXPECT_NE(a, b);
}

// Decoding gives back any text without zero bytes; a zero byte cuts it.
TEST_F(EncodeTest, RoundTrip) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::string text(1 + rng() % 70, '\0');
    for (char& c : text)
      c = static_cast<char>(1 + rng() % 255);
    std::string hex = Enc(text), back;
    ASSERT_TRUE(Encode::RKDecode(back, hex.data(), hex.size()));
    ASSERT_EQ(text, back);
  }
  std::string withZero("abc\0def", 7), back;
  std::string hex = Enc(withZero);
  ASSERT_TRUE(Encode::RKDecode(back, hex.data(), hex.size()));
  EXPECT_EQ("abc", back);
}

// Lengths that do not make whole blocks are refused with out untouched; a
// final odd digit is not read; lower-case digits decode to other bytes.
TEST_F(EncodeTest, DecodeLengthRules) {
  std::string hex = Enc("abc");
  ASSERT_EQ(16u, hex.size());
  const std::string refused[] = {"", hex.substr(0, 1), hex.substr(0, 15),
                                 hex + "AB", hex + hex.substr(0, 14)};
  for (const std::string& in : refused) {
    std::string out = "kept";
    EXPECT_FALSE(Encode::RKDecode(out, in.data(), in.size())) << in.size();
    EXPECT_EQ("kept", out);
  }
  std::string out;
  std::string odd = hex + "7";
  ASSERT_TRUE(Encode::RKDecode(out, odd.data(), odd.size()));
  EXPECT_EQ("abc", out);

  std::string lower = hex;
  for (char& c : lower)
    c = static_cast<char>(tolower(c));
  if (lower != hex) {
    ASSERT_TRUE(Encode::RKDecode(out, lower.data(), lower.size()));
    EXPECT_NE("abc", out);
  }
}

// Encoding appends behind what out held; decoding replaces it.
TEST_F(EncodeTest, AppendsOnEncodeReplacesOnDecode) {
  std::string out = "prefix:";
  ASSERT_TRUE(Encode::RKEncode(out, "abc", 3));
  EXPECT_EQ("prefix:" + Enc("abc"), out);
  std::string hex = Enc("abc");
  std::string dec = "old text";
  ASSERT_TRUE(Encode::RKDecode(dec, hex.data(), hex.size()));
  EXPECT_EQ("abc", dec);
}

// A set API key replaces the built-in key in both directions; an empty one
// restores it.
TEST_F(EncodeTest, ApiKeyReplacesBuiltInKey) {
  const std::string builtIn = Enc("account json");
  g_strApiKey = "tenant key 42";
  std::string withKey;
  ASSERT_TRUE(Encode::RKEncode(withKey, g_strApiKey, "account json", 12));
  const std::string viaDefault = Enc("account json");
  EXPECT_EQ(withKey, viaDefault);
  EXPECT_NE(builtIn, viaDefault);
  std::string back;
  ASSERT_TRUE(Encode::RKDecode(back, viaDefault.data(), viaDefault.size()));
  EXPECT_EQ("account json", back);
  g_strApiKey.clear();
  EXPECT_EQ(builtIn, Enc("account json"));
}

// The limits the callers keep: an empty text or an empty key is refused by
// the cipher.
TEST_F(EncodeTest, EmptyTextOrKeyThrows) {
  std::string out;
  try {
    Encode::RKEncode(out, "", 0);
    FAIL() << "no exception";
  } catch (const std::sException& e) {
    EXPECT_STREQ("Incorrect buffer length", e.what());
  }
  try {
    Encode::RKEncode(out, std::string(), "abc", 3);
    FAIL() << "no exception";
  } catch (const std::sException& e) {
    EXPECT_STREQ("Incorrect key length", e.what());
  }
  std::string hex = Enc("abc");
  EXPECT_THROW(Encode::RKDecode(out, std::string(), hex.data(), hex.size()),
               std::sException);
}
