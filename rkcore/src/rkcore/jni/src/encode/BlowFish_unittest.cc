// The Blowfish cipher against published test vectors and against OpenSSL's
// Blowfish as an oracle, in all three modes.

#include "rkcore/src/rkcore/jni/src/encode/BlowFish.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const unsigned char* p, size_t n) {
  std::string out(2 * n + 1, '\0');
  CBlowFish::CharStr2HexStr(p, &out[0], n);
  out.resize(2 * n);
  return out;
}

std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<unsigned char> out(n);
  for (auto& b : out)
    b = static_cast<unsigned char>(rng());
  return out;
}

// OpenSSL's Blowfish in the mode our mode number names, starting from iv.
std::vector<unsigned char> OpenSslCipher(const std::vector<unsigned char>& key,
                                         const std::vector<unsigned char>& in,
                                         int mode, const unsigned char iv0[8],
                                         bool encrypt) {
  BF_KEY bf;
  BF_set_key(&bf, static_cast<int>(key.size()), key.data());
  std::vector<unsigned char> out(in.size());
  unsigned char iv[8];
  std::memcpy(iv, iv0, 8);
  int enc = encrypt ? BF_ENCRYPT : BF_DECRYPT;
  if (mode == CBlowFish::CBC) {
    BF_cbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &bf, iv, enc);
  } else if (mode == CBlowFish::CFB) {
    int num = 0;
    BF_cfb64_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &bf, iv, &num, enc);
  } else {
    for (size_t i = 0; i < in.size(); i += 8)
      BF_ecb_encrypt(in.data() + i, out.data() + i, &bf, enc);
  }
  return out;
}

}  // namespace

// The cipher reproduces the published Blowfish vectors (single-block ECB).
TEST(CBlowFish, PublishedVectors) {
  struct Row {
    const char* key;
    const char* plain;
    const char* cipher;
  } rows[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
  };
  for (const Row& r : rows) {
    std::vector<unsigned char> key = FromHex(r.key);
    std::vector<unsigned char> buf = FromHex(r.plain);
    CBlowFish bf(key.data(), key.size());
    bf.Encrypt(buf.data(), buf.size());
    EXPECT_EQ(r.cipher, ToHex(buf.data(), buf.size())) << "key " << r.key;
    bf.Decrypt(buf.data(), buf.size());
    EXPECT_EQ(r.plain, ToHex(buf.data(), buf.size())) << "key " << r.key;
  }
}

// ECB, CBC and CFB agree with OpenSSL on random keys, chains and buffers, both
// ways, in place and out of place.
TEST(CBlowFish, MatchesOpenSslInEveryMode) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 300; ++round) {
    int mode = round % 3;
    std::vector<unsigned char> key = RandomBytes(rng, 1 + rng() % 56);
    std::vector<unsigned char> plain = RandomBytes(rng, 8 * (1 + rng() % 40));
    std::vector<unsigned char> ivBytes = RandomBytes(rng, 8);
    SBlock chain;
    BytesToBlock(ivBytes.data(), chain);

    CBlowFish bf(key.data(), key.size(), chain);
    std::vector<unsigned char> cipher(plain.size());
    bf.Encrypt(plain.data(), cipher.data(), plain.size(), mode);
    ASSERT_EQ(OpenSslCipher(key, plain, mode, ivBytes.data(), true), cipher)
        << "mode " << mode << " key bytes " << key.size();

    std::vector<unsigned char> back = cipher;
    bf.Decrypt(back.data(), back.size(), mode);
    ASSERT_EQ(plain, back) << "mode " << mode;
    ASSERT_EQ(OpenSslCipher(key, cipher, mode, ivBytes.data(), false), plain);
  }
}

// Only the first 56 key bytes count.
TEST(CBlowFish, KeyCutTo56Bytes) {
  std::mt19937 rng(7);
  std::vector<unsigned char> key = RandomBytes(rng, 80);
  std::vector<unsigned char> a = RandomBytes(rng, 32), b = a;
  CBlowFish(key.data(), 57).Encrypt(a.data(), a.size());
  CBlowFish(key.data(), 56).Encrypt(b.data(), b.size());
  EXPECT_EQ(a, b);
  std::vector<unsigned char> c = RandomBytes(rng, 32), d = c;
  CBlowFish(key.data(), 80).Encrypt(c.data(), c.size());
  CBlowFish(key.data(), 55).Encrypt(d.data(), d.size());
  EXPECT_NE(c, d);
}

// Every buffer call starts its chain afresh: two CBC or CFB calls are not one
// chain, while ECB does not care.
TEST(CBlowFish, EachCallRestartsTheChain) {
  const unsigned char key[] = "chain key";
  std::vector<unsigned char> plain(16);
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int mode : {int(CBlowFish::ECB), int(CBlowFish::CBC), int(CBlowFish::CFB)}) {
    CBlowFish bf(key, sizeof(key) - 1, SBlock(0x01020304, 0x05060708));
    std::vector<unsigned char> once = plain, twice = plain;
    bf.Encrypt(once.data(), 16, mode);
    bf.Encrypt(twice.data(), 8, mode);
    bf.Encrypt(twice.data() + 8, 8, mode);
    EXPECT_TRUE(std::equal(once.begin(), once.begin() + 8, twice.begin()));
    bool secondSame = std::equal(once.begin() + 8, once.end(), twice.begin() + 8);
    EXPECT_EQ(mode == CBlowFish::ECB, secondSame) << "mode " << mode;
  }
}

// Bad lengths are refused before any byte is touched.
TEST(CBlowFish, RefusesBadLengths) {
  const unsigned char key[] = "k";
  try {
    CBlowFish bf(key, 0);
    FAIL() << "no exception";
  } catch (const std::sException& e) {
    EXPECT_STREQ("Incorrect key length", e.what());
  }
  CBlowFish bf(key, 1);
  unsigned char buf[24];
  std::memset(buf, 0x5a, sizeof(buf));
  for (unsigned long n : {0ul, 1ul, 7ul, 9ul, 23ul}) {
    for (int mode = 0; mode < 3; ++mode) {
      try {
        bf.Encrypt(buf, n, mode);
        FAIL() << "no exception for " << n;
      } catch (const std::sException& e) {
        EXPECT_STREQ("Incorrect buffer length", e.what());
      }
      EXPECT_THROW(bf.Decrypt(buf, buf, n, mode), std::sException);
    }
  }
  for (unsigned char b : buf)
    EXPECT_EQ(0x5a, b);
}

// The hexadecimal helpers: upper case out; in, only '0'-'9' and 'A'-'F' count
// and any other character ends the pair.
TEST(CBlowFish, HexHelpers) {
  char out[3];
  CBlowFish::Char2Hex(0x00, out);
  EXPECT_STREQ("00", out);
  CBlowFish::Char2Hex(0xAB, out);
  EXPECT_STREQ("AB", out);
  CBlowFish::Char2Hex(0x5f, out);
  EXPECT_STREQ("5F", out);

  struct Row {
    const char* in;
    unsigned char byte;
  } rows[] = {
      {"00", 0x00}, {"FF", 0xFF}, {"7A", 0x7A}, {"A7", 0xA7},
      {"ff", 0x00},  // lower case is not a digit
      {"G1", 0x00},  // a pair that starts with a non-digit gives 0
      {"4g", 0x04},  // a bad second character leaves the first digit alone
      {"4", 0x04},   // the terminating zero ends the reading
      {"", 0x00},
  };
  for (const Row& r : rows) {
    unsigned char b = 0x99;
    CBlowFish::Hex2Char(r.in, b);
    EXPECT_EQ(r.byte, b) << "in '" << r.in << "'";
  }

  const unsigned char bytes[] = {0x01, 0xfe, 0x80, 0x7f};
  char hex[9];
  CBlowFish::CharStr2HexStr(bytes, hex, 4);
  EXPECT_STREQ("01FE807F", hex);
  unsigned char back[4];
  CBlowFish::HexStr2CharStr(hex, back, 4);
  EXPECT_EQ(0, std::memcmp(bytes, back, 4));
}

// MakeEncrypt and MakeDecrypt run ECB under the second built-in key.
TEST(CBlowFish, MakeEncryptUsesSecondBuiltInKey) {
  const unsigned char key[16] = {'K', 'm', '3', '8', '#', ')', '^', '~',
                                 'w', 'q', 'e', '2', '?', '5', '9', '\0'};
  unsigned char plain[16] = "fifteen chars..";
  unsigned char made[16], expected[16], back[16];
  CBlowFish::MakeEncrypt(plain, made, 16, 12345);
  CBlowFish(key, 16).Encrypt(plain, expected, 16, CBlowFish::ECB);
  EXPECT_EQ(0, std::memcmp(made, expected, 16));
  CBlowFish::MakeDecrypt(made, back, 16, 1);
  EXPECT_EQ(0, std::memcmp(plain, back, 16));
  EXPECT_THROW(CBlowFish::MakeEncrypt(plain, made, 12, 0), std::sException);
}
