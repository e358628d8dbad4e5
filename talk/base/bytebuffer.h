#pragma once

#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"

namespace talk_base {

// A growable byte buffer with a read position. Integers are written and read
// in network byte order unless the buffer is made with ORDER_HOST.
// Reads that ask for more than is unread return false and consume nothing;
// writes always succeed (the array grows).
// Not thread-safe: one owner at a time.
class ByteBuffer {
 public:
  enum ByteOrder {
    ORDER_NETWORK = 0,  // big-endian (the default)
    ORDER_HOST = 1,     // the host's own order
  };

  // 4096 bytes of empty array.
  ByteBuffer();
  explicit ByteBuffer(ByteOrder byte_order);
  // A copy of the bytes (array of exactly len bytes), all unread.
  ByteBuffer(const char* bytes, size_t len);
  ByteBuffer(const char* bytes, size_t len, ByteOrder byte_order);
  // The text without its terminator.
  explicit ByteBuffer(const char* bytes);
  ~ByteBuffer();

  // The first unread byte.
  const char* Data() const { return bytes_ + start_; }
  // Unread bytes.
  size_t Length() const { return end_ - start_; }
  // Room from the read position to the end of the array.
  size_t Capacity() const { return size_ - start_; }
  ByteOrder Order() const { return byte_order_; }

  bool ReadUInt8(uint8* val);
  bool ReadUInt16(uint16* val);
  bool ReadUInt24(uint32* val);
  bool ReadUInt32(uint32* val);
  bool ReadUInt64(uint64* val);
  // Appends len bytes to *val (its earlier content stays).
  bool ReadString(std::string* val, size_t len);
  bool ReadBytes(char* val, size_t len);

  void WriteUInt8(uint8 val);
  void WriteUInt16(uint16 val);
  // The low three bytes of val.
  void WriteUInt24(uint32 val);
  void WriteUInt32(uint32 val);
  void WriteUInt64(uint64 val);
  // The string's bytes: no length prefix, no terminator.
  void WriteString(const std::string& val);
  void WriteBytes(const char* val, size_t len);

  // Reallocates the array to size bytes (growing by at least half when size
  // exceeds the array), keeping up to size unread bytes at index 0.
  void Resize(size_t size);
  // Drops len unread bytes and moves the rest to index 0.
  bool Shift(size_t len);
  // Skips len unread bytes.
  bool Consume(size_t len);

 private:
  void Construct(const char* bytes, size_t size, ByteOrder byte_order);

  char* bytes_;
  size_t size_;
  size_t start_;
  size_t end_;
  ByteOrder byte_order_;

  DISALLOW_COPY_AND_ASSIGN(ByteBuffer);
};

}  // namespace talk_base
