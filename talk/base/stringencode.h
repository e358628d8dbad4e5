#pragma once

// Reversible text encodings.
//
// Buffer codecs take an output buffer and its length in bytes, counting the
// terminating zero byte. They always terminate (when buflen is not 0), stop at
// the first item that does not fit rather than overrun, never write half an
// escape sequence, and return the number of bytes written before the
// terminator.

#include <cstddef>
#include <string>

#include "talk/base/basictypes.h"

namespace talk_base {

// The lower-case hexadecimal digits, indexed by value.
extern const char HEX[];
// Per ASCII code: bit 0 marks characters unsafe in URLs, bit 1 characters
// unsafe in XML and HTML.
extern const unsigned char ASCII_CLASS[128];

// Hexadecimal.
char hex_encode(unsigned char val);  // "!" (and an assertion) for val >= 16
bool hex_decode(char ch, unsigned char* val);
size_t hex_encode(char* buffer, size_t buflen, const char* source,
                  size_t srclen);
std::string hex_encode(const char* source, size_t srclen);
size_t hex_decode(char* cbuffer, size_t buflen, const char* source,
                  size_t srclen);

// Escape characters. illegal is a zero-terminated set; a zero byte in the
// source always counts as illegal.
size_t escape(char* buffer, size_t buflen, const char* source, size_t srclen,
              const char* illegal, char escape);
size_t unescape(char* buffer, size_t buflen, const char* source, size_t srclen,
                char escape);
// As escape, but the character becomes escape + two lower-case hex digits.
size_t encode(char* buffer, size_t buflen, const char* source, size_t srclen,
              const char* illegal, char escape);
size_t decode(char* buffer, size_t buflen, const char* source, size_t srclen,
              char escape);
// The illegal set for file names: empty here (and an assertion).
const char* unsafe_filename_characters();

// URL encoding. With a null buffer they return the size needed.
size_t url_encode(char* buffer, size_t buflen, const char* source,
                  size_t srclen);
size_t url_decode(char* buffer, size_t buflen, const char* source,
                  size_t srclen);

// UTF-8. utf8_decode returns the sequence length (0 when invalid or cut off);
// utf8_encode returns the bytes written (0 when it does not fit), no terminator.
size_t utf8_decode(const char* source, size_t srclen, unsigned long* value);
size_t utf8_encode(char* buffer, size_t buflen, unsigned long value);

// HTML and XML character references.
size_t html_encode(char* buffer, size_t buflen, const char* source,
                   size_t srclen);
size_t html_decode(char* buffer, size_t buflen, const char* source,
                   size_t srclen);
size_t xml_encode(char* buffer, size_t buflen, const char* source,
                  size_t srclen);
size_t xml_decode(char* buffer, size_t buflen, const char* source,
                  size_t srclen);

// A buffer codec of the shape above.
typedef size_t (*Transform)(char* buffer, size_t buflen, const char* source,
                            size_t srclen);

// Runs codec with a work buffer of maxlen + 1 bytes; value gets the output.
size_t transform(std::string& value, size_t maxlen, const std::string& source,
                 Transform t);
// Runs a codec that reports its needed size for a null buffer.
std::string s_transform(const std::string& source, Transform t);

inline std::string s_url_decode(const std::string& source) {
  return s_transform(source, url_decode);
}

}  // namespace talk_base
