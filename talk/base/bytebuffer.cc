/*
 * Stores bytes in a heap array with a read index start_ and a write index end_, so the unread
 * bytes are those in [start_, end_). Every read passes through ReadBytes, which copies from start_
 * and advances it, and every write passes through WriteBytes, which appends at end_. When the
 * bytes to be written do not fit between start_ and the end of the array, WriteBytes calls Resize,
 * which moves the unread bytes to index 0 of a new array. Integer reads and writes swap bytes with
 * the byteorder.h conversions only when the buffer's order is ORDER_NETWORK.
 */
#include "talk/base/bytebuffer.h"

#include <algorithm>
#include <cstring>

#include "talk/base/byteorder.h"

namespace talk_base {

static const size_t DEFAULT_SIZE = 4096;

ByteBuffer::ByteBuffer() {
  // The array is allocated at full size but left empty, because end_ is set to 0.
  Construct(NULL, DEFAULT_SIZE, ORDER_NETWORK);
}

ByteBuffer::ByteBuffer(ByteOrder byte_order) {
  Construct(NULL, DEFAULT_SIZE, byte_order);
}

ByteBuffer::ByteBuffer(const char* bytes, size_t len) {
  Construct(bytes, len, ORDER_NETWORK);
}

ByteBuffer::ByteBuffer(const char* bytes, size_t len, ByteOrder byte_order) {
  Construct(bytes, len, byte_order);
}

ByteBuffer::ByteBuffer(const char* bytes) {
  Construct(bytes, std::strlen(bytes), ORDER_NETWORK);
}

// With bytes, the array is exactly len bytes long and all of them are unread. With NULL, len bytes
// are reserved and nothing is unread.
void ByteBuffer::Construct(const char* bytes, size_t len,
                           ByteOrder byte_order) {
  start_ = 0;
  size_ = len;
  byte_order_ = byte_order;
  bytes_ = new char[size_];
  if (bytes) {
    end_ = len;
    if (len)
      std::memcpy(bytes_, bytes, end_);
  } else {
    end_ = 0;
  }
}

ByteBuffer::~ByteBuffer() {
  delete[] bytes_;
}

bool ByteBuffer::ReadUInt8(uint8* val) {
  if (!val)
    return false;
  // One byte needs no byte-order conversion.
  return ReadBytes(reinterpret_cast<char*>(val), 1);
}

bool ByteBuffer::ReadUInt16(uint16* val) {
  if (!val)
    return false;
  uint16 v;
  // When ReadBytes fails it consumes nothing, and *val keeps its earlier value.
  if (!ReadBytes(reinterpret_cast<char*>(&v), 2))
    return false;
  *val = (byte_order_ == ORDER_NETWORK) ? NetworkToHost16(v) : v;
  return true;
}

bool ByteBuffer::ReadUInt24(uint32* val) {
  if (!val)
    return false;
  uint32 v = 0;
  char* read_into = reinterpret_cast<char*>(&v);
  // The three bytes go into bytes 1..3 of a zeroed word whenever that word's layout is big-endian,
  // so its top byte stays 0. For example, network bytes bb cc dd fill the word as 00 bb cc dd,
  // which gives 0xBBCCDD. On a little-endian host in host order they fill bytes 0..2 instead.
  if (byte_order_ == ORDER_NETWORK || IsHostBigEndian())
    ++read_into;
  if (!ReadBytes(read_into, 3))
    return false;
  *val = (byte_order_ == ORDER_NETWORK) ? NetworkToHost32(v) : v;
  return true;
}

bool ByteBuffer::ReadUInt32(uint32* val) {
  if (!val)
    return false;
  uint32 v;
  if (!ReadBytes(reinterpret_cast<char*>(&v), 4))
    return false;
  *val = (byte_order_ == ORDER_NETWORK) ? NetworkToHost32(v) : v;
  return true;
}

bool ByteBuffer::ReadUInt64(uint64* val) {
  if (!val)
    return false;
  uint64 v;
  if (!ReadBytes(reinterpret_cast<char*>(&v), 8))
    return false;
  *val = (byte_order_ == ORDER_NETWORK) ? NetworkToHost64(v) : v;
  return true;
}

bool ByteBuffer::ReadString(std::string* val, size_t len) {
  if (!val)
    return false;
  // A short string read fails and leaves both *val and start_ unchanged.
  if (len > Length())
    return false;
  val->append(bytes_ + start_, len);
  start_ += len;
  return true;
}

bool ByteBuffer::ReadBytes(char* val, size_t len) {
  // This single length check is what makes every typed read all-or-nothing.
  if (len > Length())
    return false;
  // The copy is skipped for len 0, so val may then point anywhere.
  if (len)
    std::memcpy(val, bytes_ + start_, len);
  start_ += len;
  return true;
}

void ByteBuffer::WriteUInt8(uint8 val) {
  WriteBytes(reinterpret_cast<const char*>(&val), 1);
}

void ByteBuffer::WriteUInt16(uint16 val) {
  uint16 v = (byte_order_ == ORDER_NETWORK) ? HostToNetwork16(val) : val;
  WriteBytes(reinterpret_cast<const char*>(&v), 2);
}

void ByteBuffer::WriteUInt24(uint32 val) {
  uint32 v = (byte_order_ == ORDER_NETWORK) ? HostToNetwork32(val) : val;
  const char* start = reinterpret_cast<const char*>(&v);
  // The first byte of the converted word is its top byte in big-endian layout, so it is skipped.
  // For example, 0xAABBCCDD becomes aa bb cc dd and only bb cc dd are written. On a little-endian
  // host in host order the top byte comes last and is left out by the length of 3.
  if (byte_order_ == ORDER_NETWORK || IsHostBigEndian())
    ++start;
  WriteBytes(start, 3);
}

void ByteBuffer::WriteUInt32(uint32 val) {
  uint32 v = (byte_order_ == ORDER_NETWORK) ? HostToNetwork32(val) : val;
  WriteBytes(reinterpret_cast<const char*>(&v), 4);
}

void ByteBuffer::WriteUInt64(uint64 val) {
  uint64 v = (byte_order_ == ORDER_NETWORK) ? HostToNetwork64(val) : val;
  WriteBytes(reinterpret_cast<const char*>(&v), 8);
}

void ByteBuffer::WriteString(const std::string& val) {
  WriteBytes(val.c_str(), val.size());
}

void ByteBuffer::WriteBytes(const char* val, size_t len) {
  // Capacity() counts from start_, so consumed bytes at the front count as free room. For example,
  // a 10-byte array with 6 bytes consumed has room for 4, and writing 3 more calls Resize(7).
  if (Length() + len > Capacity())
    Resize(Length() + len);
  if (len)
    std::memcpy(bytes_ + end_, val, len);
  end_ += len;
}

void ByteBuffer::Resize(size_t size) {
  // Only a size larger than the array grows it by at least half: 11 against a 10-byte array
  // becomes max(11, 15) = 15. A size of 7 against the same array gives exactly 7 bytes.
  if (size > size_)
    size = std::max(size, 3 * size_ / 2);
  // If size is below the unread length, the unread bytes beyond size are dropped.
  size_t len = std::min(end_ - start_, size);
  char* new_bytes = new char[size];
  if (len)
    std::memcpy(new_bytes, bytes_ + start_, len);
  delete[] bytes_;
  start_ = 0;
  end_ = len;
  size_ = size;
  bytes_ = new_bytes;
}

bool ByteBuffer::Shift(size_t size) {
  if (size > Length())
    return false;
  // The new length is computed while start_ still marks the read position, before start_ is reset.
  end_ = Length() - size;
  // The source and destination ranges can overlap, so this needs memmove rather than memcpy. For
  // example, with "abcde" and a shift of 2, "cde" moves from index 2 to index 0.
  std::memmove(bytes_, bytes_ + start_ + size, end_);
  start_ = 0;
  return true;
}

bool ByteBuffer::Consume(size_t size) {
  if (size > Length())
    return false;
  // Skipped bytes stay in the array until a later Resize or Shift reclaims them.
  start_ += size;
  return true;
}

}  // namespace talk_base
