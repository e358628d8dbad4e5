/*
 * Computes MD5 digests incrementally. MD5Init seeds the four chaining words and zeroes the bit
 * count. MD5Update buffers input in ctx->in and compresses every full 64 bytes through
 * TransformBlock and MD5Transform. MD5Final pads the data, appends the bit length, writes the
 * digest and wipes the context. Calls must run Init, then any number of Updates, then Final, and a
 * wiped context needs Init again. MD5() runs that sequence over a whole string and hex-encodes the
 * result.
 */
#include "talk/base/md5.h"

#include <cstring>

#include "talk/base/stringencode.h"

namespace talk_base {

namespace {

// Runs the transform over the block in ctx->in, read as little-endian words.
void TransformBlock(MD5Context* ctx) {
  // Words are assembled byte by byte, so the digest is the same on hosts of either byte order and
  // ctx->in needs no word alignment.
  uint32 block[16];
  for (int i = 0; i < 16; ++i) {
    const uint8* p = ctx->in + i * 4;
    block[i] = static_cast<uint32>(p[0]) | (static_cast<uint32>(p[1]) << 8) |
               (static_cast<uint32>(p[2]) << 16) |
               (static_cast<uint32>(p[3]) << 24);
  }
  MD5Transform(ctx->buf, block);
}

// Stores v little-endian, the inverse of the word assembly in TransformBlock.
void PutLE32(uint8* p, uint32 v) {
  p[0] = static_cast<uint8>(v);
  p[1] = static_cast<uint8>(v >> 8);
  p[2] = static_cast<uint8>(v >> 16);
  p[3] = static_cast<uint8>(v >> 24);
}

// F1 takes the bits of y where x is 1 and the bits of z where x is 0, written with one fewer
// operation than (x & y) | (~x & z).
inline uint32 F1(uint32 x, uint32 y, uint32 z) { return z ^ (x & (y ^ z)); }
// With its arguments moved, F2 selects the bits of x where z is 1 and the bits of y elsewhere.
inline uint32 F2(uint32 x, uint32 y, uint32 z) { return F1(z, x, y); }
inline uint32 F3(uint32 x, uint32 y, uint32 z) { return x ^ y ^ z; }
inline uint32 F4(uint32 x, uint32 y, uint32 z) { return y ^ (x | ~z); }

// One step adds the round function and the message word (with its constant) into w, rotates left
// by s, then adds x. Every s used lies between 4 and 23, so neither shift reaches 32.
template <uint32 (*F)(uint32, uint32, uint32)>
inline void Step(uint32& w, uint32 x, uint32 y, uint32 z, uint32 data, int s) {
  w += F(x, y, z) + data;
  w = (w << s) | (w >> (32 - s));
  w += x;
}

}  // namespace

// ctx->in needs no setup, because a zero bit count means no bytes are buffered.
void MD5Init(MD5Context* ctx) {
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
  ctx->bits[0] = 0;
  ctx->bits[1] = 0;
}

void MD5Update(MD5Context* ctx, const uint8* buf, uint32 len) {
  // Update the bit count.
  uint32 t = ctx->bits[0];
  // len << 3 is the new bit count. Unsigned wrap below the old value signals a carry into bits[1],
  // and len >> 29 adds the three high bits that the shift dropped.
  if ((ctx->bits[0] = t + (len << 3)) < t)
    ctx->bits[1]++;  // carry from low to high
  ctx->bits[1] += len >> 29;

  // After 70 bytes, bits[0] is 560 and t becomes 560 / 8 mod 64 = 6.
  t = (t >> 3) & 0x3f;  // bytes already in ctx->in

  // Handle any leading odd-sized chunk.
  if (t) {
    uint8* p = ctx->in + t;
    t = 64 - t;
    // Continuing that example, 100 new bytes fill the 58 free bytes, trigger one transform and
    // leave 42 buffered, which matches 170 mod 64.
    if (len < t) {
      std::memcpy(p, buf, len);
      return;
    }
    std::memcpy(p, buf, t);
    TransformBlock(ctx);
    buf += t;
    len -= t;
  }

  // Process data in 64-byte chunks.
  while (len >= 64) {
    // Whole blocks are copied into ctx->in first because TransformBlock reads only from there.
    std::memcpy(ctx->in, buf, 64);
    TransformBlock(ctx);
    buf += 64;
    len -= 64;
  }

  // Keep the remaining bytes.
  if (len)
    std::memcpy(ctx->in, buf, len);
}

void MD5Final(uint8 digest[16], MD5Context* ctx) {
  // Bytes in the partial block.
  uint32 count = (ctx->bits[0] >> 3) & 0x3F;

  // Padding: 0x80, then zeros up to 56 bytes of the last block.
  uint8* p = ctx->in + count;
  *p++ = 0x80;
  // count becomes the number of bytes free after the 0x80. With 10 bytes buffered it is 53, and 45
  // zeros bring the block to 56. With 60 bytes buffered it is 3, which is below 8, so a second
  // block is needed.
  count = 64 - 1 - count;

  if (count < 8) {
    // No room for the length: pad this block, then a fresh one.
    std::memset(p, 0, count);
    TransformBlock(ctx);
    // The fresh block is zero up to offset 56, where the length is written next.
    std::memset(ctx->in, 0, 56);
  } else {
    std::memset(p, 0, count - 8);
  }

  // The bit count, little-endian, then the last transform.
  PutLE32(ctx->in + 56, ctx->bits[0]);
  PutLE32(ctx->in + 60, ctx->bits[1]);
  TransformBlock(ctx);
  // The digest is the four chaining words written little-endian, A first.
  for (int i = 0; i < 4; ++i)
    PutLE32(digest + i * 4, ctx->buf[i]);
  // Wiping clears the buffered input and the chaining state, so the context cannot be reused
  // without MD5Init.
  std::memset(ctx, 0, sizeof(*ctx));
}

// Compresses one 16-word block into buf in four rounds of sixteen steps. Each round has its own
// mixing function, word order and set of shifts. The a, b, c, d roles rotate between steps, so
// each register is updated every fourth step.
void MD5Transform(uint32 buf[4], const uint32 in[16]) {
  uint32 a = buf[0];
  uint32 b = buf[1];
  uint32 c = buf[2];
  uint32 d = buf[3];

  Step<F1>(a, b, c, d, in[0] + 0xd76aa478, 7);
  Step<F1>(d, a, b, c, in[1] + 0xe8c7b756, 12);
  Step<F1>(c, d, a, b, in[2] + 0x242070db, 17);
  Step<F1>(b, c, d, a, in[3] + 0xc1bdceee, 22);
  Step<F1>(a, b, c, d, in[4] + 0xf57c0faf, 7);
  Step<F1>(d, a, b, c, in[5] + 0x4787c62a, 12);
  Step<F1>(c, d, a, b, in[6] + 0xa8304613, 17);
  Step<F1>(b, c, d, a, in[7] + 0xfd469501, 22);
  Step<F1>(a, b, c, d, in[8] + 0x698098d8, 7);
  Step<F1>(d, a, b, c, in[9] + 0x8b44f7af, 12);
  Step<F1>(c, d, a, b, in[10] + 0xffff5bb1, 17);
  Step<F1>(b, c, d, a, in[11] + 0x895cd7be, 22);
  Step<F1>(a, b, c, d, in[12] + 0x6b901122, 7);
  Step<F1>(d, a, b, c, in[13] + 0xfd987193, 12);
  Step<F1>(c, d, a, b, in[14] + 0xa679438e, 17);
  Step<F1>(b, c, d, a, in[15] + 0x49b40821, 22);

  // The second round visits the words at 1 + 5k mod 16: 1, 6, 11, 0, and so on.
  Step<F2>(a, b, c, d, in[1] + 0xf61e2562, 5);
  Step<F2>(d, a, b, c, in[6] + 0xc040b340, 9);
  Step<F2>(c, d, a, b, in[11] + 0x265e5a51, 14);
  Step<F2>(b, c, d, a, in[0] + 0xe9b6c7aa, 20);
  Step<F2>(a, b, c, d, in[5] + 0xd62f105d, 5);
  Step<F2>(d, a, b, c, in[10] + 0x02441453, 9);
  Step<F2>(c, d, a, b, in[15] + 0xd8a1e681, 14);
  Step<F2>(b, c, d, a, in[4] + 0xe7d3fbc8, 20);
  Step<F2>(a, b, c, d, in[9] + 0x21e1cde6, 5);
  Step<F2>(d, a, b, c, in[14] + 0xc33707d6, 9);
  Step<F2>(c, d, a, b, in[3] + 0xf4d50d87, 14);
  Step<F2>(b, c, d, a, in[8] + 0x455a14ed, 20);
  Step<F2>(a, b, c, d, in[13] + 0xa9e3e905, 5);
  Step<F2>(d, a, b, c, in[2] + 0xfcefa3f8, 9);
  Step<F2>(c, d, a, b, in[7] + 0x676f02d9, 14);
  Step<F2>(b, c, d, a, in[12] + 0x8d2a4c8a, 20);

  // The third round visits the words at 5 + 3k mod 16: 5, 8, 11, 14, 1, and so on.
  Step<F3>(a, b, c, d, in[5] + 0xfffa3942, 4);
  Step<F3>(d, a, b, c, in[8] + 0x8771f681, 11);
  Step<F3>(c, d, a, b, in[11] + 0x6d9d6122, 16);
  Step<F3>(b, c, d, a, in[14] + 0xfde5380c, 23);
  Step<F3>(a, b, c, d, in[1] + 0xa4beea44, 4);
  Step<F3>(d, a, b, c, in[4] + 0x4bdecfa9, 11);
  Step<F3>(c, d, a, b, in[7] + 0xf6bb4b60, 16);
  Step<F3>(b, c, d, a, in[10] + 0xbebfbc70, 23);
  Step<F3>(a, b, c, d, in[13] + 0x289b7ec6, 4);
  Step<F3>(d, a, b, c, in[0] + 0xeaa127fa, 11);
  Step<F3>(c, d, a, b, in[3] + 0xd4ef3085, 16);
  Step<F3>(b, c, d, a, in[6] + 0x04881d05, 23);
  Step<F3>(a, b, c, d, in[9] + 0xd9d4d039, 4);
  Step<F3>(d, a, b, c, in[12] + 0xe6db99e5, 11);
  Step<F3>(c, d, a, b, in[15] + 0x1fa27cf8, 16);
  Step<F3>(b, c, d, a, in[2] + 0xc4ac5665, 23);

  // The fourth round visits the words at 7k mod 16: 0, 7, 14, 5, and so on.
  Step<F4>(a, b, c, d, in[0] + 0xf4292244, 6);
  Step<F4>(d, a, b, c, in[7] + 0x432aff97, 10);
  Step<F4>(c, d, a, b, in[14] + 0xab9423a7, 15);
  Step<F4>(b, c, d, a, in[5] + 0xfc93a039, 21);
  Step<F4>(a, b, c, d, in[12] + 0x655b59c3, 6);
  Step<F4>(d, a, b, c, in[3] + 0x8f0ccc92, 10);
  Step<F4>(c, d, a, b, in[10] + 0xffeff47d, 15);
  Step<F4>(b, c, d, a, in[1] + 0x85845dd1, 21);
  Step<F4>(a, b, c, d, in[8] + 0x6fa87e4f, 6);
  Step<F4>(d, a, b, c, in[15] + 0xfe2ce6e0, 10);
  Step<F4>(c, d, a, b, in[6] + 0xa3014314, 15);
  Step<F4>(b, c, d, a, in[13] + 0x4e0811a1, 21);
  Step<F4>(a, b, c, d, in[4] + 0xf7537e82, 6);
  Step<F4>(d, a, b, c, in[11] + 0xbd3af235, 10);
  Step<F4>(c, d, a, b, in[2] + 0x2ad7d2bb, 15);
  Step<F4>(b, c, d, a, in[9] + 0xeb86d391, 21);

  // Adding the block's result to the incoming words, rather than replacing them, chains each block
  // onto all the blocks before it.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

std::string MD5(const std::string& input) {
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const uint8*>(input.data()),
            static_cast<uint32>(input.size()));
  uint8 digest[16];
  MD5Final(digest, &ctx);
  std::string hex;
  hex.reserve(32);
  // Each byte gives two digits, high nibble first, so the string always has 32 characters.
  for (uint8 byte : digest) {
    hex.push_back(hex_encode(byte >> 4));
    hex.push_back(hex_encode(byte & 0xF));
  }
  return hex;
}

}  // namespace talk_base
