/*
 * Encodes text as upper-case hexadecimal of its Blowfish-ECB cipher, and decodes it back, under a
 * caller key, g_strApiKey or the built-in key. The key-choosing overloads only pick a key and hand
 * over to BlowFishEncode or BlowFishDecode. Those build a fresh cipher with a zero chain on every
 * call.
 */
#include "rkcore/src/rkcore/jni/src/encode/encode.h"

#include <vector>

#include "rkcore/src/rkcore/jni/src/encode/BlowFish.h"

const char szRKKey[17] = "W3ZQ7MHT0XBN4RLC";

std::string g_strApiKey;

namespace {

// Only the 16 characters of szRKKey are key bytes; its terminating zero is left out.
const int kRKKeyLength = 16;

const unsigned char* KeyBytes(const std::string& key) {
  return reinterpret_cast<const unsigned char*>(key.data());
}

}  // namespace

namespace Encode {

bool RKEncode(std::string& out, const char* text, size_t len) {
  if (!g_strApiKey.empty())
    return RKEncode(out, g_strApiKey, text, len);
  return BlowFishEncode(out, text, len,
                        reinterpret_cast<const unsigned char*>(szRKKey),
                        kRKKeyLength);
}

bool RKEncode(std::string& out, const std::string& key, const char* text,
              size_t len) {
  return BlowFishEncode(out, text, len, KeyBytes(key),
                        static_cast<int>(key.size()));
}

bool RKDecode(std::string& out, const char* hex, size_t len) {
  if (!g_strApiKey.empty())
    return RKDecode(out, g_strApiKey, hex, len);
  return BlowFishDecode(out, hex, len,
                        reinterpret_cast<const unsigned char*>(szRKKey),
                        kRKKeyLength);
}

bool RKDecode(std::string& out, const std::string& key, const char* hex,
              size_t len) {
  return BlowFishDecode(out, hex, len, KeyBytes(key),
                        static_cast<int>(key.size()));
}

bool BlowFishEncode(std::string& out, const char* text, size_t len,
                    const unsigned char* key, int keyLength) {
  // An aligned text gets no extra block.
  size_t m = (len + 7) / 8 * 8;
  // One zero byte beyond the m cipher bytes is never encrypted. Len 9 gives m 16, so bytes 9 to 15
  // stay zero as padding.
  std::vector<unsigned char> buf(m + 1, 0);
  if (len > 0)
    std::copy(text, text + len, buf.begin());
  CBlowFish cipher(key, static_cast<unsigned long>(keyLength), SBlock(0, 0));
  // Len 0 gives m 0, so this throws std::sException "Incorrect buffer length". An empty key has
  // already thrown in the constructor.
  cipher.Encrypt(buf.data(), m, CBlowFish::ECB);
  char digits[3];
  out.reserve(out.size() + 2 * m);
  for (size_t i = 0; i < m; ++i) {
    CBlowFish::Char2Hex(buf[i], digits);
    out.append(digits, 2);
  }
  return true;
}

bool BlowFishDecode(std::string& out, const char* hex, size_t len,
                    const unsigned char* key, int keyLength) {
  // An odd final digit is dropped, so 33 characters give m 16. Refused lengths return before out
  // is touched.
  size_t m = len / 2;
  if (m == 0 || m % 8 != 0)
    return false;
  // The extra zero byte past the m decoded bytes ends the string read below even when the
  // plaintext has no zero byte. A zero inside the plaintext cuts the result there.
  std::vector<unsigned char> buf(m + 1, 0);
  CBlowFish::HexStr2CharStr(hex, buf.data(), m);
  CBlowFish cipher(key, static_cast<unsigned long>(keyLength), SBlock(0, 0));
  cipher.Decrypt(buf.data(), m, CBlowFish::ECB);
  out.assign(reinterpret_cast<const char*>(buf.data()));
  return true;
}

}  // namespace Encode
