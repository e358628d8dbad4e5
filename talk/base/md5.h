#pragma once

#include <string>

#include "talk/base/basictypes.h"

namespace talk_base {

// MD5 as RFC 1321 defines it.
struct MD5Context {
  uint32 buf[4];    // chaining words A, B, C, D
  uint32 bits[2];   // bit count, low word first
  uint8 in[64];     // partial block
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const uint8* data, uint32 len);
// Writes the 16 digest bytes and zeroes the context.
void MD5Final(uint8 digest[16], MD5Context* context);
void MD5Transform(uint32 buf[4], const uint32 in[16]);

// The MD5 of the string's bytes as 32 lower-case hexadecimal digits.
std::string MD5(const std::string& input);

}  // namespace talk_base
