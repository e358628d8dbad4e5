#pragma once

#include <string>
#include <vector>

#include "talk/base/basictypes.h"

namespace talk_base {

// Standard padded Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
class Base64 {
 public:
  // Decode flags: one value of each of the three fields. SASL decodes with
  // DO_PARSE_SKIP_ALL | DO_PAD_OPTIONAL | DO_TERM_ON_CHAR (43).
  enum DecodeOption {
    DO_PARSE_ALPHABET_ONLY = 1,  // stop at anything outside alphabet and pad
    DO_PARSE_SKIP_SPACE = 2,     // skip white space, stop at other characters
    DO_PARSE_SKIP_ALL = 3,       // skip every foreign character
    DO_PARSE_MASK = 3,

    DO_PAD_REQUIRED = 4,   // a short final group must be padded
    DO_PAD_OPTIONAL = 8,   // padding may be present or absent
    DO_PAD_FORBIDDEN = 12, // a pad counts as an illegal character
    DO_PAD_MASK = 12,

    DO_TERM_AT_END = 16,   // the whole input must be consumed
    DO_TERM_ON_CHAR = 32,  // may stop early; leftover bits must be zero
    DO_TERM_ON_BITS = 48,  // leftover bits may be non-zero
    DO_TERM_MASK = 48,
  };
  typedef int DecodeFlags;

  static bool IsBase64Char(char ch);
  // Every character passes IsBase64Char ("=" does not; "" does).
  static bool IsBase64Encoded(const std::string& str);

  static void EncodeFromArray(const void* data, size_t len,
                              std::string* result);
  // Decodes under flags; result holds the bytes decoded so far also on
  // failure. data_used (may be null) gets the input characters consumed.
  static bool DecodeFromArray(const char* data, size_t len, DecodeFlags flags,
                              std::string* result, size_t* data_used);
  static bool DecodeFromArray(const char* data, size_t len, DecodeFlags flags,
                              std::vector<char>* result, size_t* data_used);

  static std::string Encode(const std::string& data) {
    std::string result;
    EncodeFromArray(data.data(), data.size(), &result);
    return result;
  }
  // Success is not reported.
  static std::string Decode(const std::string& data, DecodeFlags flags) {
    std::string result;
    DecodeFromArray(data.data(), data.size(), flags, &result, nullptr);
    return result;
  }

  static const char Base64Table[];
  static const unsigned char DecodeTable[];

 private:
  // Reads the next group of up to four 6-bit values; returns how many.
  static size_t GetNextQuantum(DecodeFlags parse_flags, bool illegal_pads,
                               const char* data, size_t len, size_t* dpos,
                               unsigned char qbuf[4], bool* padded);
  template <typename T>
  static bool DecodeFromArrayTemplate(const char* data, size_t len,
                                      DecodeFlags flags, T* result,
                                      size_t* data_used);
};

}  // namespace talk_base
