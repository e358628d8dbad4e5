/*
 * Converts byte strings to and from hexadecimal, escaped, percent-encoded, URL, UTF-8 and HTML/XML
 * character-reference forms. Each buffer codec walks the source once with a read position and a
 * write position, stops when the output is full, and writes a zero terminator before returning the
 * length. Escaping encoders emit multi-byte items through PutItem, so an item is written whole or
 * not at all. The XML and HTML encoders take their entities from XmlEntity and their unsafe sets
 * from ASCII_CLASS. transform and s_transform wrap any such codec for std::string; s_transform
 * needs a codec that answers a null buffer with the size it needs.
 */
#include "talk/base/stringencode.h"

#include <cstring>
#include <vector>

#include "talk/base/common.h"
#include "talk/base/stringutils.h"

namespace talk_base {

const char HEX[] = "0123456789abcdef";

// Indexed by a 7-bit character code; each entry is an OR of the URL_UNSAFE and XML_UNSAFE bits
// below, and in this file it is read only through IsUrlUnsafe and IsXmlUnsafe.
const unsigned char ASCII_CLASS[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 0, 3, 1, 1, 1, 3, 2, 0, 0, 0, 1, 1, 0, 0, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 3, 1, 3, 1,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1,};

namespace {

const unsigned char URL_UNSAFE = 0x1;
const unsigned char XML_UNSAFE = 0x2;

bool IsUrlUnsafe(unsigned char ch) {
  // The ch < 128 check keeps the index inside the table, so bytes of 128 and up are never unsafe.
  return ch < 128 && (ASCII_CLASS[ch] & URL_UNSAFE);
}

bool IsXmlUnsafe(unsigned char ch) {
  return ch < 128 && (ASCII_CLASS[ch] & XML_UNSAFE);
}

// Writes len bytes at *bufpos when they and the terminator fit.
bool PutItem(char* buffer, size_t buflen, size_t* bufpos, const char* item,
             size_t len) {
  // The >= keeps one byte free for the terminator: with buflen 4 and bufpos 1, a 3-byte item gives
  // 4 >= 4 and is refused, and the earlier output stays intact.
  if (*bufpos + len >= buflen)
    return false;
  std::memcpy(buffer + *bufpos, item, len);
  *bufpos += len;
  return true;
}

// The entity for an XML/HTML-unsafe character; apos is the apostrophe's.
const char* XmlEntity(unsigned char ch, const char* apos) {
  // Callers pass only characters that IsXmlUnsafe accepts; the default case answers '&' and any
  // other character that reaches it.
  switch (ch) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\'':
      return apos;
    case '\"':
      return "&quot;";
    default:
      return "&amp;";
  }
}

}  // namespace

char hex_encode(unsigned char val) {
  ASSERT(val < 16);
  return (val < 16) ? HEX[val] : '!';
}

bool hex_decode(char ch, unsigned char* val) {
  if ((ch >= '0') && (ch <= '9')) {
    *val = ch - '0';
  } else if ((ch >= 'A') && (ch <= 'F')) {
    *val = (ch - 'A') + 10;
  } else if ((ch >= 'a') && (ch <= 'f')) {
    *val = (ch - 'a') + 10;
  } else {
    return false;
  }
  return true;
}

size_t hex_encode(char* buffer, size_t buflen, const char* csource,
                  size_t srclen) {
  ASSERT(NULL != buffer);
  if (buflen == 0)
    return 0;
  const unsigned char* source = reinterpret_cast<const unsigned char*>(csource);
  // Each source byte takes two digits, and one byte is kept for the terminator. With buflen 4 this
  // gives (4 - 1) / 2 = 1 source byte, and a longer source is cut off there.
  size_t count = (buflen - 1) / 2;
  if (srclen < count)
    count = srclen;
  size_t bufpos = 0;
  for (size_t srcpos = 0; srcpos < count; ++srcpos) {
    unsigned char ch = source[srcpos];
    // High nibble first, so 0xab becomes "ab".
    buffer[bufpos++] = hex_encode((ch >> 4) & 0xF);
    buffer[bufpos++] = hex_encode(ch & 0xF);
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

std::string hex_encode(const char* source, size_t srclen) {
  // Two digits per byte plus the terminator, so the whole source always fits.
  std::vector<char> buffer(srclen * 2 + 1);
  size_t len = hex_encode(buffer.data(), buffer.size(), source, srclen);
  return std::string(buffer.data(), len);
}

size_t hex_decode(char* cbuffer, size_t buflen, const char* source,
                  size_t srclen) {
  ASSERT(NULL != cbuffer);
  if (buflen == 0)
    return 0;
  unsigned char* buffer = reinterpret_cast<unsigned char*>(cbuffer);
  size_t srcpos = 0, bufpos = 0;
  // Needs a full pair in the source and room for one byte plus the terminator, so a trailing odd
  // character is ignored.
  while ((srcpos + 1 < srclen) && (bufpos + 1 < buflen)) {
    unsigned char h1, h2;
    if (!hex_decode(source[srcpos], &h1) ||
        !hex_decode(source[srcpos + 1], &h2)) {
      // The first pair holding a non-hex character ends decoding; bytes decoded before it are
      // kept.
      break;
    }
    buffer[bufpos++] = (h1 << 4) | h2;
    srcpos += 2;
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t escape(char* buffer, size_t buflen, const char* source, size_t srclen,
              const char* illegal, char escape) {
  ASSERT(NULL != buffer);
  if (buflen == 0)
    return 0;
  size_t srcpos = 0, bufpos = 0;
  while ((srcpos < srclen) && (bufpos + 1 < buflen)) {
    char ch = source[srcpos++];
    // strchr also matches the terminator of illegal, so a zero source byte is escaped too. The
    // escape character itself is always escaped, so that unescape can undo the result.
    if ((ch == escape) || std::strchr(illegal, ch)) {
      const char item[2] = {escape, ch};
      if (!PutItem(buffer, buflen, &bufpos, item, 2))
        break;
    } else {
      buffer[bufpos++] = ch;
    }
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t unescape(char* buffer, size_t buflen, const char* source, size_t srclen,
                char escape) {
  ASSERT(NULL != buffer);
  if (buflen == 0)
    return 0;
  size_t srcpos = 0, bufpos = 0;
  while ((srcpos < srclen) && (bufpos + 1 < buflen)) {
    char ch = source[srcpos++];
    // An escape that is the last source byte has nothing to quote and is copied as itself.
    if ((ch == escape) && (srcpos < srclen))
      ch = source[srcpos++];
    buffer[bufpos++] = ch;
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t encode(char* buffer, size_t buflen, const char* source, size_t srclen,
              const char* illegal, char escape) {
  ASSERT(NULL != buffer);
  if (buflen == 0)
    return 0;
  size_t srcpos = 0, bufpos = 0;
  while ((srcpos < srclen) && (bufpos + 1 < buflen)) {
    char ch = source[srcpos++];
    if ((ch != escape) && !std::strchr(illegal, ch)) {
      buffer[bufpos++] = ch;
    } else {
      // Converted to unsigned so that bytes of 128 and up shift as non-negative values. For
      // example, '/' (0x2f) with escape '%' becomes "%2f".
      unsigned char u = static_cast<unsigned char>(ch);
      const char item[3] = {escape, hex_encode((u >> 4) & 0xF),
                            hex_encode(u & 0xF)};
      if (!PutItem(buffer, buflen, &bufpos, item, 3))
        break;
    }
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t decode(char* buffer, size_t buflen, const char* source, size_t srclen,
              char escape) {
  ASSERT(NULL != buffer);
  if (buflen == 0)
    return 0;
  size_t srcpos = 0, bufpos = 0;
  while ((srcpos < srclen) && (bufpos + 1 < buflen)) {
    char ch = source[srcpos++];
    unsigned char h1, h2;
    // Both hex digits must lie inside the source. Otherwise the escape character is copied
    // literally and the characters after it are handled on later turns, so "a%2" stays "a%2".
    if ((ch == escape) && (srcpos + 1 < srclen) &&
        hex_decode(source[srcpos], &h1) &&
        hex_decode(source[srcpos + 1], &h2)) {
      buffer[bufpos++] = static_cast<char>((h1 << 4) | h2);
      srcpos += 2;
    } else {
      buffer[bufpos++] = ch;
    }
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

const char* unsafe_filename_characters() {
  // Nothing needs escaping in file names on this platform; callers are not
  // expected to ask.
  ASSERT(false);
  return "";
}

size_t url_encode(char* buffer, size_t buflen, const char* source,
                  size_t srclen) {
  // A null buffer asks for the worst case: every byte as three characters, plus the terminator.
  if (NULL == buffer)
    return srclen * 3 + 1;
  if (buflen == 0)
    return 0;
  size_t srcpos = 0, bufpos = 0;
  while ((srcpos < srclen) && (bufpos + 1 < buflen)) {
    unsigned char ch = source[srcpos++];
    // Bytes of 128 and up are not URL-unsafe and pass through unchanged. An unsafe byte becomes
    // '%' followed by two lower-case digits.
    if (IsUrlUnsafe(ch)) {
      const char item[3] = {'%', hex_encode((ch >> 4) & 0xF),
                            hex_encode(ch & 0xF)};
      if (!PutItem(buffer, buflen, &bufpos, item, 3))
        break;
    } else {
      buffer[bufpos++] = ch;
    }
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t url_decode(char* buffer, size_t buflen, const char* source,
                  size_t srclen) {
  // Decoding never lengthens the text, so the source length plus the terminator is enough.
  if (NULL == buffer)
    return srclen + 1;
  if (buflen == 0)
    return 0;
  size_t srcpos = 0, bufpos = 0;
  while ((srcpos < srclen) && (bufpos + 1 < buflen)) {
    char ch = source[srcpos++];
    unsigned char h1, h2;
    // '+' always means a space, and a '%' without two hex digits after it is copied as is.
    if (ch == '+') {
      buffer[bufpos++] = ' ';
    } else if ((ch == '%') && (srcpos + 1 < srclen) &&
               hex_decode(source[srcpos], &h1) &&
               hex_decode(source[srcpos + 1], &h2)) {
      buffer[bufpos++] = static_cast<char>((h1 << 4) | h2);
      srcpos += 2;
    } else {
      buffer[bufpos++] = ch;
    }
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t utf8_decode(const char* source, size_t srclen, unsigned long* value) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
  if (srclen == 0)
    return 0;
  // Each longer form first checks that the next byte is in the source and is a continuation byte
  // (10xxxxxx), then tests the lead byte's pattern. A lead byte that matches no pattern returns 0.
  if ((s[0] & 0x80) == 0x00) {  // 0xxxxxxx
    *value = s[0];
    return 1;
  }
  if ((srclen < 2) || ((s[1] & 0xC0) != 0x80))  // 10xxxxxx
    return 0;
  // value16 collects six bits per continuation byte. For E2 82 AC it holds 0x02, then 0xAC, and
  // the lead byte's 0x2 << 12 completes 0x20AC.
  unsigned long value16 = (s[1] & 0x3F);
  // Overlong forms and surrogates are accepted: C0 80 decodes to 0, and ED A0 80 decodes to
  // 0xD800.
  if ((s[0] & 0xE0) == 0xC0) {  // 110xxxxx
    *value = ((s[0] & 0x1F) << 6) | value16;
    return 2;
  }
  if ((srclen < 3) || ((s[2] & 0xC0) != 0x80))
    return 0;
  value16 = (value16 << 6) | (s[2] & 0x3F);
  if ((s[0] & 0xF0) == 0xE0) {  // 1110xxxx
    *value = ((s[0] & 0x0F) << 12) | value16;
    return 3;
  }
  if ((srclen < 4) || ((s[3] & 0xC0) != 0x80))
    return 0;
  value16 = (value16 << 6) | (s[3] & 0x3F);
  if ((s[0] & 0xF8) == 0xF0) {  // 11110xxx
    *value = ((s[0] & 0x07) << 18) | value16;
    return 4;
  }
  return 0;
}

size_t utf8_encode(char* buffer, size_t buflen, unsigned long value) {
  // Only the shortest form for the value is tried. The result is 0 if that form does not fit in
  // buflen or the value is above 0x1FFFFF; for example, 0x20AC needs 3 bytes, so buflen 2 yields
  // 0.
  if ((value <= 0x7F) && (buflen >= 1)) {
    buffer[0] = static_cast<char>(value);
    return 1;
  }
  if ((value <= 0x7FF) && (buflen >= 2)) {
    buffer[0] = static_cast<char>(0xC0 | (value >> 6));
    buffer[1] = static_cast<char>(0x80 | (value & 0x3F));
    return 2;
  }
  if ((value <= 0xFFFF) && (buflen >= 3)) {
    buffer[0] = static_cast<char>(0xE0 | (value >> 12));
    buffer[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | (value & 0x3F));
    return 3;
  }
  if ((value <= 0x1FFFFF) && (buflen >= 4)) {
    buffer[0] = static_cast<char>(0xF0 | (value >> 18));
    buffer[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    buffer[3] = static_cast<char>(0x80 | (value & 0x3F));
    return 4;
  }
  return 0;
}

size_t html_encode(char* buffer, size_t buflen, const char* source,
                   size_t srclen) {
  ASSERT(NULL != buffer);
  if (buflen == 0)
    return 0;
  size_t srcpos = 0, bufpos = 0;
  while ((srcpos < srclen) && (bufpos + 1 < buflen)) {
    unsigned char ch = source[srcpos];
    // ASCII is either copied or turned into an entity. A byte of 128 or more takes the else
    // branch, which may consume several source bytes.
    if (ch < 128) {
      ++srcpos;
      if (IsXmlUnsafe(ch)) {
        const char* escseq = XmlEntity(ch, "&#39;");
        if (!PutItem(buffer, buflen, &bufpos, escseq, std::strlen(escseq)))
          break;
      } else {
        buffer[bufpos++] = ch;
      }
    } else {
      // A UTF-8 sequence, or a lone byte, becomes a numeric reference.
      unsigned long val;
      // utf8_decode is limited to the remaining source. For example, C3 A9 gives 233 with length
      // 2; an invalid or cut-off sequence falls back to the single byte's value.
      size_t vallen = utf8_decode(&source[srcpos], srclen - srcpos, &val);
      if (vallen == 0) {
        val = ch;
        vallen = 1;
      }
      srcpos += vallen;
      // "&#", at most seven digits (0x1FFFFF is 2097151), ";" and the terminator make 11 bytes.
      char escseq[11];
      size_t esclen = sprintfn(escseq, sizeof(escseq), "&#%lu;", val);
      if (!PutItem(buffer, buflen, &bufpos, escseq, esclen))
        break;
    }
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t html_decode(char* buffer, size_t buflen, const char* source,
                   size_t srclen) {
  ASSERT(NULL != buffer);
  return xml_decode(buffer, buflen, source, srclen);
}

size_t xml_encode(char* buffer, size_t buflen, const char* source,
                  size_t srclen) {
  ASSERT(NULL != buffer);
  if (buflen == 0)
    return 0;
  size_t srcpos = 0, bufpos = 0;
  while ((srcpos < srclen) && (bufpos + 1 < buflen)) {
    unsigned char ch = source[srcpos++];
    // Unlike html_encode, bytes of 128 and up are copied unchanged, and the apostrophe becomes
    // &apos;.
    if (IsXmlUnsafe(ch)) {
      const char* escseq = XmlEntity(ch, "&apos;");
      if (!PutItem(buffer, buflen, &bufpos, escseq, std::strlen(escseq)))
        break;
    } else {
      buffer[bufpos++] = ch;
    }
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t xml_decode(char* buffer, size_t buflen, const char* source,
                  size_t srclen) {
  ASSERT(NULL != buffer);
  if (buflen == 0)
    return 0;
  // Named references, in the order they are tried.
  static const struct {
    const char* name;
    size_t len;
    char ch;
  } kEntities[] = {{"lt;", 3, '<'},
                   {"gt;", 3, '>'},
                   {"apos;", 5, '\''},
                   {"quot;", 5, '\"'},
                   {"amp;", 4, '&'}};
  size_t srcpos = 0, bufpos = 0;
  while ((srcpos < srclen) && (bufpos + 1 < buflen)) {
    char ch = source[srcpos++];
    if (ch != '&') {
      buffer[bufpos++] = ch;
      continue;
    }
    bool named = false;
    // A name is compared only when all its bytes lie within the source, so "&am" at the end
    // matches nothing.
    for (const auto& entity : kEntities) {
      if ((srcpos + entity.len <= srclen) &&
          (std::memcmp(source + srcpos, entity.name, entity.len) == 0)) {
        buffer[bufpos++] = entity.ch;
        srcpos += entity.len;
        named = true;
        break;
      }
    }
    if (named)
      continue;
    // An '&' that starts neither a known name nor '#' ends decoding at that point, so "a&b" gives
    // "a".
    if ((srcpos >= srclen) || (source[srcpos] != '#'))
      break;
    size_t pos = srcpos + 1;
    unsigned long base = 10;
    // Only a lower-case 'x' selects hexadecimal.
    if ((pos < srclen) && (source[pos] == 'x')) {
      base = 16;
      ++pos;
    }
    // Digits only from inside the source; a value beyond the largest code
    // point saturates so that utf8_encode refuses it.
    unsigned long val = 0;
    size_t digits = 0;
    unsigned char digit;
    // hex_decode accepts a-f in either case, and the digit < base test rejects those letters for
    // decimal.
    while ((pos < srclen) && hex_decode(source[pos], &digit) && digit < base) {
      val = val * base + digit;
      // After saturating, val stays at 0x200000, because 0x200000 * 16 + 15 still fits in unsigned
      // long and is clamped again. utf8_encode then returns 0, and decoding stops.
      if (val > 0x1FFFFF)
        val = 0x200000;
      ++pos;
      ++digits;
    }
    // At least one digit and a closing ';' inside the source are required. "&#65" without ';'
    // stops decoding before the '&'.
    if ((digits == 0) || (pos >= srclen) || (source[pos] != ';'))
      break;
    // The room passed here keeps the terminator's byte. With buflen 3, 3 - 0 - 1 = 2 bytes cannot
    // hold the 3-byte form of 0x20AC, so nothing is written.
    size_t esclen = utf8_encode(buffer + bufpos, buflen - bufpos - 1, val);
    if (esclen == 0)
      break;
    bufpos += esclen;
    srcpos = pos + 1;
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

size_t transform(std::string& value, size_t maxlen, const std::string& source,
                 Transform t) {
  // buflen is maxlen + 1, so the codec writes at most maxlen bytes before its terminator, and
  // longer output is cut at an item boundary.
  std::vector<char> buffer(maxlen + 1);
  size_t length = t(buffer.data(), buffer.size(), source.data(), source.length());
  value.assign(buffer.data(), length);
  return length;
}

std::string s_transform(const std::string& source, Transform t) {
  // Ask the codec for the size it needs, then convert in one pass.
  size_t maxlen = t(NULL, 0, source.data(), source.length());
  // For codecs that report a size, maxlen already counts the terminator, so the second call gets
  // all the room it needs.
  std::vector<char> buffer(maxlen);
  size_t len = t(buffer.data(), maxlen, source.data(), source.length());
  return std::string(buffer.data(), len);
}

}  // namespace talk_base
