/*
 * Reads and writes big-endian integers at any address, one byte at a time, so alignment never
 * matters. It also converts between host and network order: 16- and 32-bit values go through
 * htons, htonl, ntohs and ntohl, and 64-bit values are byte-swapped by reading the value's own
 * bytes back with GetBE64.
 */
#pragma once

#include <arpa/inet.h>

#include <cstring>

#include "talk/base/basictypes.h"

namespace talk_base {

// Unaligned reads and writes of big-endian values in memory.
inline uint8 Get8(const void* memory, size_t offset) {
  return static_cast<const uint8*>(memory)[offset];
}

inline void Set8(void* memory, size_t offset, uint8 v) {
  static_cast<uint8*>(memory)[offset] = v;
}

// The first byte is the high byte: {0x12, 0x34} gives 0x1234.
inline uint16 GetBE16(const void* memory) {
  return static_cast<uint16>((Get8(memory, 0) << 8) | Get8(memory, 1));
}

inline uint32 GetBE32(const void* memory) {
  return (static_cast<uint32>(Get8(memory, 0)) << 24) |
         (static_cast<uint32>(Get8(memory, 1)) << 16) |
         (static_cast<uint32>(Get8(memory, 2)) << 8) |
         static_cast<uint32>(Get8(memory, 3));
}

inline uint64 GetBE64(const void* memory) {
  // The first four bytes form the high 32 bits.
  return (static_cast<uint64>(GetBE32(memory)) << 32) |
         static_cast<uint64>(GetBE32(static_cast<const uint8*>(memory) + 4));
}

inline void SetBE16(void* memory, uint16 v) {
  Set8(memory, 0, static_cast<uint8>(v >> 8));
  Set8(memory, 1, static_cast<uint8>(v));
}

inline void SetBE32(void* memory, uint32 v) {
  Set8(memory, 0, static_cast<uint8>(v >> 24));
  Set8(memory, 1, static_cast<uint8>(v >> 16));
  Set8(memory, 2, static_cast<uint8>(v >> 8));
  Set8(memory, 3, static_cast<uint8>(v));
}

inline void SetBE64(void* memory, uint64 v) {
  SetBE32(memory, static_cast<uint32>(v >> 32));
  SetBE32(static_cast<uint8*>(memory) + 4, static_cast<uint32>(v));
}

// True when the first byte in memory of a 32-bit 1 is 0.
inline bool IsHostBigEndian() {
  static const int number = 1;
  // The lowest-addressed byte of the int 1 is 0 only when the high byte is stored first.
  return 0 == *reinterpret_cast<const char*>(&number);
}

inline uint16 HostToNetwork16(uint16 n) {
  return htons(n);
}

inline uint32 HostToNetwork32(uint32 n) {
  return htonl(n);
}

inline uint64 HostToNetwork64(uint64 n) {
  if (IsHostBigEndian())
    return n;
  // On a little-endian host, 0x0102030405060708 is stored as 08 07 … 01, and reading those bytes
  // as big-endian gives 0x0807060504030201.
  return GetBE64(&n);
}

inline uint16 NetworkToHost16(uint16 n) {
  return ntohs(n);
}

inline uint32 NetworkToHost32(uint32 n) {
  return ntohl(n);
}

inline uint64 NetworkToHost64(uint64 n) {
  if (IsHostBigEndian())
    return n;
  // The same byte swap serves both directions because a swap undoes itself.
  return GetBE64(&n);
}

}  // namespace talk_base
