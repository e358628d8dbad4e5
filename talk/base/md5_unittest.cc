/*
 * Checks MD5 against fixed digests, against the same data fed in pieces, and against the openssl
 * command on generated data whose lengths sit near block edges.
 */
#include "talk/base/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "talk/base/tool_testutil.h"

namespace talk_base {
namespace {

// RFC 1321, appendix A.5.
TEST(MD5, Rfc1321Vectors) {
  struct {
    const char* in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.digest, MD5(c.in)) << c.in;
}

// Feeding in pieces of every size gives the same digest; the context is
// zeroed afterwards.
TEST(MD5, IncrementalUpdate) {
  std::string data;
  // 300 bytes span more than four blocks, so every piece size below crosses block boundaries.
  for (int i = 0; i < 300; ++i)
    data.push_back(static_cast<char>(i * 7));
  const std::string whole = MD5(data);
  // Piece sizes 1, 8, ..., 127 run below, near and above 64, so some updates only top up the
  // buffer and others carry whole blocks.
  for (size_t piece = 1; piece < 130; piece += 7) {
    MD5Context ctx;
    MD5Init(&ctx);
    for (size_t pos = 0; pos < data.size(); pos += piece) {
      size_t n = std::min(piece, data.size() - pos);
      MD5Update(&ctx, reinterpret_cast<const uint8*>(data.data()) + pos,
                static_cast<uint32>(n));
    }
    uint8 digest[16];
    MD5Final(digest, &ctx);
    std::string hex;
    // The hex is built here by hand, so this check does not rely on MD5()'s own encoding.
    for (uint8 b : digest) {
      const char* digits = "0123456789abcdef";
      hex.push_back(digits[b >> 4]);
      hex.push_back(digits[b & 15]);
    }
    EXPECT_EQ(whole, hex) << piece;
    const uint8* raw = reinterpret_cast<const uint8*>(&ctx);
    // Every byte of the context must be zero after MD5Final.
    EXPECT_EQ(sizeof(ctx), static_cast<size_t>(std::count(raw, raw + sizeof(ctx), 0)));
  }
}

}  // namespace
}  // namespace talk_base

namespace talk_base {
namespace {

// Random inputs of many lengths (around the 56- and 64-byte block edges
// especially) give the digest openssl computes.
TEST(MD5, MatchesOpenssl) {
  // With 55 bytes, the 0x80 and the length still fit in one block, while 56 needs a second block.
  // Lengths 63 to 65 straddle a full block.
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128,
                                 1000, 65536};
  for (unsigned seed = 0; seed < 20; ++seed)
    lengths.push_back(TestBytes(seed + 1000, 2)[0] & 0xFF);
  unsigned seed = 1;
  for (size_t len : lengths) {
    std::string data = TestBytes(seed++, len);
    int status;
    std::string out = RunTool("openssl dgst -md5 -r", data, &status);
    ASSERT_EQ(0, status) << "openssl dgst failed";
    // With -r, openssl prints the digest before the name, so only its first 32 characters are
    // compared.
    EXPECT_EQ(out.substr(0, 32), MD5(data)) << "length " << len;
  }
}

}  // namespace
}  // namespace talk_base
