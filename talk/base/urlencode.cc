/*
 * Percent-encodes and percent-decodes URL text. The C-string functions write into caller buffers,
 * and the std::string wrappers size a buffer so nothing is cut before calling the same core. One
 * flag chooses whether a space and '+' stand for each other. The other restricts encoding to
 * controls, space, non-ASCII bytes and a short set of stored unsafe characters.
 */
#include "talk/base/urlencode.h"

#include <ctype.h>

#include <cstring>
#include <vector>

#include "talk/base/stringencode.h"

namespace {

const char kUnsafeStored[] = "\\\"^&`<>[]{}";

}  // namespace

// Returns the byte of two hex digits, or -1 if either is not a hex digit. Example: "4A" gives
// 4*16+10 = 74.
int HexPairValue(const char* code) {
  unsigned char high, low;
  if (!talk_base::hex_decode(code[0], &high) ||
      !talk_base::hex_decode(code[1], &low))
    return -1;
  return high * 16 + low;
}

int InternalUrlDecode(const char* source, char* dest,
                      bool encode_space_as_plus) {
  char* start = dest;
  while (*source) {
    switch (*source) {
      case '+':
        *(dest++) = encode_space_as_plus ? ' ' : *source;
        break;
      case '%':
        // Both following characters are checked for NUL, so the hex read never runs past the end
        // of the string.
        if (source[1] && source[2]) {
          int value = HexPairValue(source + 1);
          if (value >= 0) {
            *(dest++) = static_cast<char>(value);
            // Together with the increment below, this skips the whole three-character escape.
            source += 2;
          } else {
            *(dest++) = '?';
          }
        } else {
          *(dest++) = '?';
        }
        break;
      default:
        *(dest++) = *source;
    }
    source++;
  }
  *dest = 0;
  // Returns the length without the terminator. The output is never longer than the input, so a
  // dest as large as source suffices.
  return static_cast<int>(dest - start);
}

int IsValidUrlChar(char ch, bool unsafe_only) {
  unsigned char u = static_cast<unsigned char>(ch);
  // In unsafe-only mode, every printable ASCII character outside kUnsafeStored is kept, space
  // included as unsafe.
  if (unsafe_only)
    return !(u <= ' ' || u >= 128 || std::strchr(kUnsafeStored, ch));
  // Otherwise only letters, digits and "-_.!~*'()" pass unencoded.
  return (u < 128) && (isalnum(u) || std::strchr("-_.!~*'()", ch));
}

int InternalUrlEncode(const char* source, char* dest, unsigned int max,
                      bool encode_space_as_plus, bool unsafe_only) {
  static const char* digits = "0123456789ABCDEF";
  if (max == 0)
    return 0;

  // Every item leaves room for the terminator.
  unsigned int pos = 0;
  for (; *source; ++source) {
    unsigned char ch = static_cast<unsigned char>(*source);
    if (ch == ' ' && encode_space_as_plus && !unsafe_only) {
      // Example: with max 4, "a b" writes 'a' and '+' at positions 0 and 1. 'b' goes to position 2
      // because 2+2 <= 4, and the NUL goes to position 3.
      if (pos + 2 > max)
        break;
      dest[pos++] = '+';
    } else if (IsValidUrlChar(ch, unsafe_only)) {
      if (pos + 2 > max)
        break;
      dest[pos++] = ch;
    } else {
      // An escape takes three bytes plus the terminator. Input that does not fit stops the
      // encoding, so output is cut only at whole items.
      if (pos + 4 > max)
        break;
      dest[pos++] = '%';
      dest[pos++] = digits[(ch >> 4) & 0x0F];
      dest[pos++] = digits[ch & 0x0F];
    }
  }
  dest[pos] = 0;
  return static_cast<int>(pos);
}

std::string InternalUrlDecodeString(const std::string& source,
                                    bool encode_space_as_plus) {
  // Decoding never lengthens the text, so length+1 bytes always suffice.
  std::vector<char> buf(source.length() + 1);
  InternalUrlDecode(source.c_str(), buf.data(), encode_space_as_plus);
  return std::string(buf.data());
}

std::string InternalUrlEncodeString(const std::string& decoded,
                                    bool encode_space_as_plus,
                                    bool unsafe_only) {
  // Every byte can become a three-character escape, plus one byte for the NUL, so the output is
  // never cut.
  size_t needed = decoded.length() * 3 + 1;
  std::vector<char> buf(needed);
  InternalUrlEncode(decoded.c_str(), buf.data(),
                    static_cast<unsigned int>(needed), encode_space_as_plus,
                    unsafe_only);
  return std::string(buf.data());
}

int UrlDecode(const char* source, char* dest) {
  return InternalUrlDecode(source, dest, true);
}

int UrlDecodeWithoutEncodingSpaceAsPlus(const char* source, char* dest) {
  return InternalUrlDecode(source, dest, false);
}

int UrlEncode(const char* source, char* dest, unsigned int max) {
  return InternalUrlEncode(source, dest, max, true, false);
}

int UrlEncodeWithoutEncodingSpaceAsPlus(const char* source, char* dest,
                                        unsigned int max) {
  return InternalUrlEncode(source, dest, max, false, false);
}

int UrlEncodeOnlyUnsafeChars(const char* source, char* dest,
                             unsigned int max) {
  return InternalUrlEncode(source, dest, max, false, true);
}

std::string UrlDecodeString(const std::string& encoded) {
  return InternalUrlDecodeString(encoded, true);
}

std::string UrlDecodeStringWithoutEncodingSpaceAsPlus(
    const std::string& encoded) {
  return InternalUrlDecodeString(encoded, false);
}

std::string UrlEncodeString(const std::string& decoded) {
  return InternalUrlEncodeString(decoded, true, false);
}

std::string UrlEncodeStringWithoutEncodingSpaceAsPlus(
    const std::string& decoded) {
  return InternalUrlEncodeString(decoded, false, false);
}

std::string UrlEncodeStringForOnlyUnsafeChars(const std::string& decoded) {
  return InternalUrlEncodeString(decoded, false, true);
}
