#pragma once

// The product's reversible text encoding: Blowfish in ECB mode under a
// 16-character text key, over the text padded with zero bytes to whole 8-byte
// blocks, written as upper-case hexadecimal text.
//
// Limits the callers keep: the text is not empty and the key is not empty;
// otherwise the cipher throws std::sException (see BlowFish.h). Nothing here
// catches.
//
// Any thread; the only shared state is g_strApiKey, read without a lock, so
// it is set before encoding starts on other threads.

#include <cstddef>
#include <string>

// The built-in key: the 16 characters are all key bytes (the terminating zero
// is not one).
extern const char szRKKey[17];

// When not empty, replaces szRKKey in the key-choosing overloads below; set by
// the exported SetApiKey.
extern std::string g_strApiKey;

namespace Encode {

// Appends the encoding of len bytes of text (zero bytes allowed) to out, under
// g_strApiKey when it is set, else szRKKey. True.
bool RKEncode(std::string& out, const char* text, size_t len);
// As above under the caller's key.
bool RKEncode(std::string& out, const std::string& key, const char* text,
              size_t len);

// Replaces out with the text whose encoding is the len hexadecimal characters
// of hex, read up to its first zero byte. False, with out untouched, unless
// len / 2 is a non-zero multiple of 8 (a final odd digit is not read).
bool RKDecode(std::string& out, const char* hex, size_t len);
bool RKDecode(std::string& out, const std::string& key, const char* hex,
              size_t len);

// The two halves under an explicit key of keyLength bytes.
bool BlowFishEncode(std::string& out, const char* text, size_t len,
                    const unsigned char* key, int keyLength);
bool BlowFishDecode(std::string& out, const char* hex, size_t len,
                    const unsigned char* key, int keyLength);

}  // namespace Encode
