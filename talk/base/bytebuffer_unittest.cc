/*
 * Tests ByteBuffer's growth and compaction, its integer encodings in both byte orders, its
 * all-or-nothing reads, Shift, and the byteorder.h helpers. The Bytes helper turns the unread
 * bytes into a string so that each test can compare contents directly.
 */
#include "talk/base/bytebuffer.h"

#include <gtest/gtest.h>

#include "talk/base/byteorder.h"

namespace talk_base {
namespace {

std::string Bytes(const ByteBuffer& b) {
  return std::string(b.Data(), b.Length());
}

TEST(ByteBuffer, GrowthAndCompaction) {
  ByteBuffer def;
  EXPECT_EQ(0u, def.Length());
  // The default constructor reserves 4096 bytes with nothing unread.
  EXPECT_EQ(4096u, def.Capacity());

  ByteBuffer b("0123456789", 10);
  // A buffer built from bytes gets an array of exactly their length.
  EXPECT_EQ(10u, b.Capacity());
  b.WriteUInt8('a');  // grows by half: 15 beats 11
  EXPECT_EQ(15u, b.Capacity());
  EXPECT_EQ("0123456789a", Bytes(b));

  // Consumed bytes at the front make room: exactly the size needed.
  ByteBuffer c("0123456789", 10);
  EXPECT_TRUE(c.Consume(6));
  // Capacity is the array size minus the read index: 10 - 6 = 4.
  EXPECT_EQ(4u, c.Capacity());
  c.WriteBytes("abc", 3);
  // Writing 3 bytes needs 4 + 3 = 7, which is below the old size of 10, so the new array is
  // exactly 7 bytes and the unread "6789" moves to its front.
  EXPECT_EQ(7u, c.Capacity());
  EXPECT_EQ("6789abc", Bytes(c));

  ByteBuffer text("hello");
  EXPECT_EQ("hello", Bytes(text));
}

TEST(ByteBuffer, IntegersInBothOrders) {
  ByteBuffer net;
  net.WriteUInt16(0x1234);
  net.WriteUInt24(0xAABBCCDD);  // the top byte is dropped
  net.WriteUInt32(0x01020304);
  net.WriteUInt64(0x0102030405060708ull);
  // In network order every value is written high byte first, and the 24-bit value keeps only its
  // low three bytes.
  EXPECT_EQ(std::string("\x12\x34\xbb\xcc\xdd\x01\x02\x03\x04"
                        "\x01\x02\x03\x04\x05\x06\x07\x08", 17),
            Bytes(net));
  uint16 v16;
  uint32 v32;
  uint64 v64;
  EXPECT_TRUE(net.ReadUInt16(&v16));
  EXPECT_EQ(0x1234, v16);
  EXPECT_TRUE(net.ReadUInt24(&v32));
  EXPECT_EQ(0xBBCCDDu, v32);
  EXPECT_TRUE(net.ReadUInt32(&v32));
  EXPECT_EQ(0x01020304u, v32);
  EXPECT_TRUE(net.ReadUInt64(&v64));
  EXPECT_EQ(0x0102030405060708ull, v64);
  EXPECT_EQ(0u, net.Length());

  ByteBuffer host(ByteBuffer::ORDER_HOST);
  host.WriteUInt16(0x1234);
  host.WriteUInt24(0x00ABCDEF);
  host.WriteUInt64(0x0102030405060708ull);
  // The byte pattern checked next holds only on a little-endian host, so the test stops here on
  // any other host.
  ASSERT_FALSE(IsHostBigEndian());
  // In host order on a little-endian host the low byte comes first: 0x1234 gives 34 12, and
  // 0x00ABCDEF gives ef cd ab.
  EXPECT_EQ(std::string("\x34\x12\xef\xcd\xab", 5), Bytes(host).substr(0, 5));
  EXPECT_TRUE(host.ReadUInt16(&v16));
  EXPECT_EQ(0x1234, v16);
  EXPECT_TRUE(host.ReadUInt24(&v32));
  EXPECT_EQ(0xABCDEFu, v32);
  EXPECT_TRUE(host.ReadUInt64(&v64));
  EXPECT_EQ(0x0102030405060708ull, v64);
}

TEST(ByteBuffer, ShortReadsConsumeNothing) {
  ByteBuffer b("abc", 3);
  uint32 v = 7;
  EXPECT_FALSE(b.ReadUInt32(&v));
  // A failed read leaves the output untouched.
  EXPECT_EQ(7u, v);
  EXPECT_EQ(3u, b.Length());
  EXPECT_FALSE(b.ReadUInt8(nullptr));
  EXPECT_FALSE(b.ReadString(nullptr, 1));
  std::string s = "x";
  EXPECT_FALSE(b.ReadString(&s, 4));
  EXPECT_TRUE(b.ReadString(&s, 2));  // appends
  EXPECT_EQ("xab", s);
  char c;
  EXPECT_TRUE(b.ReadBytes(&c, 1));
  EXPECT_EQ('c', c);
  // All three bytes have been read, so even one byte cannot be skipped.
  EXPECT_FALSE(b.Consume(1));
  uint16 v16;
  EXPECT_FALSE(b.ReadUInt16(&v16));
}

TEST(ByteBuffer, Shift) {
  ByteBuffer b("abcde", 5);
  EXPECT_FALSE(b.Shift(6));
  EXPECT_EQ("abcde", Bytes(b));
  EXPECT_TRUE(b.Shift(2));
  EXPECT_EQ("cde", Bytes(b));
  EXPECT_EQ(5u, b.Capacity());  // not reallocated
  b.WriteString("fg");
  EXPECT_EQ("cdefg", Bytes(b));
}

TEST(ByteBuffer, ByteOrderFunctions) {
  const uint8 mem[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0x0102030405060708ull, GetBE64(mem));
  EXPECT_EQ(3, Get8(mem, 2));
  // These expectations hold on a little-endian host, where each host-to-network conversion
  // reverses the byte order.
  EXPECT_EQ(0x04030201u, HostToNetwork32(0x01020304));
  EXPECT_EQ(0x0807060504030201ull, HostToNetwork64(0x0102030405060708ull));
  EXPECT_EQ(0x0102030405060708ull,
            NetworkToHost64(HostToNetwork64(0x0102030405060708ull)));
  EXPECT_EQ(0x3412, HostToNetwork16(0x1234));
}

}  // namespace
}  // namespace talk_base
