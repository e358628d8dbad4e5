/*
 * Encodes bytes as standard padded Base64 and decodes Base64 back, with flags that set how foreign
 * characters, padding and early stops are handled. EncodeFromArray turns each 3 input bytes into 4
 * alphabet characters and pads a short last group with '='. Both DecodeFromArray overloads go
 * through DecodeFromArrayTemplate. It calls GetNextQuantum over and over for up to four 6-bit
 * values, moving a shared read position forward, and packs each group into up to three bytes. A
 * group shorter than four ends decoding, and the flags then decide whether leftover bits, missing
 * padding or unread input make the call fail.
 */
#include "talk/base/base64.h"

#include "talk/base/common.h"

namespace talk_base {

namespace {
// Markers kept in DecodeTable beside the 6-bit values; each is above 63, so none can be mistaken
// for a real digit.
const unsigned char il = 255;  // illegal base64 character
const unsigned char ws = 254;  // white space
const unsigned char pd = 253;  // padding
const char pad = '=';
}  // namespace

const char Base64::Base64Table[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by a character's unsigned byte value; each entry is either a 6-bit value or one of the
// il, ws or pd markers that GetNextQuantum tests for.
const unsigned char Base64::DecodeTable[] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 254, 254, 254, 254, 254, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 62, 255, 255, 255, 63,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 255, 255, 255, 253, 255, 255,
    255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 255, 255, 255, 255, 255,
    255, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,};

bool Base64::IsBase64Char(char ch) {
  return (('A' <= ch) && (ch <= 'Z')) || (('a' <= ch) && (ch <= 'z')) ||
         (('0' <= ch) && (ch <= '9')) || (ch == '+') || (ch == '/');
}

bool Base64::IsBase64Encoded(const std::string& str) {
  for (char ch : str) {
    if (!IsBase64Char(ch))
      return false;
  }
  return true;
}

void Base64::EncodeFromArray(const void* data, size_t len,
                             std::string* result) {
  ASSERT(NULL != result);
  result->clear();
  // Every 3 input bytes, or a final 1 or 2, become 4 characters: len 4 reserves ((4 + 2) / 3) * 4
  // = 8.
  result->reserve(((len + 2) / 3) * 4);
  const unsigned char* byte_data = static_cast<const unsigned char*>(data);

  unsigned char c;
  size_t i = 0;
  while (i < len) {
    c = (byte_data[i] >> 2) & 0x3f;
    result->push_back(Base64Table[c]);

    // The low 2 bits of the current byte become the top of the second digit; its low 4 bits come
    // from the next byte if there is one and otherwise stay zero, so the digit is still emitted.
    c = (byte_data[i] << 4) & 0x3f;
    if (++i < len)
      c |= (byte_data[i] >> 4) & 0x0f;
    result->push_back(Base64Table[c]);

    if (i < len) {
      c = (byte_data[i] << 2) & 0x3f;
      if (++i < len)
        c |= (byte_data[i] >> 6) & 0x03;
      result->push_back(Base64Table[c]);
    } else {
      // With one byte left, 'a' gives Y, Q and two pads, "YQ==".
      result->push_back(pad);
    }

    if (i < len) {
      c = byte_data[i] & 0x3f;
      result->push_back(Base64Table[c]);
      ++i;
    } else {
      result->push_back(pad);
    }
  }
}

size_t Base64::GetNextQuantum(DecodeFlags parse_flags, bool illegal_pads,
                              const char* data, size_t len, size_t* dpos,
                              unsigned char qbuf[4], bool* padded) {
  size_t byte_len = 0, pad_len = 0, pad_start = 0;
  // A break skips the increment, so *dpos stays on the character that stopped the group and the
  // caller sees a short group.
  for (; (byte_len < 4) && (*dpos < len); ++*dpos) {
    // The cast makes bytes above 127 index the table rather than a negative offset.
    qbuf[byte_len] = DecodeTable[static_cast<unsigned char>(data[*dpos])];
    if ((il == qbuf[byte_len]) || (illegal_pads && (pd == qbuf[byte_len]))) {
      if (parse_flags != DO_PARSE_SKIP_ALL)
        break;
      // Ignore illegal characters.
    } else if (ws == qbuf[byte_len]) {
      if (parse_flags == DO_PARSE_ALPHABET_ONLY)
        break;
      // Ignore spaces.
    } else if (pd == qbuf[byte_len]) {
      // A pad is valid only after at least two digits and only until the group totals four, as in
      // "YQ==" or "YWI=".
      if (byte_len < 2) {
        if (parse_flags != DO_PARSE_SKIP_ALL)
          break;
        // Ignore unexpected padding.
      } else if (byte_len + pad_len >= 4) {
        if (parse_flags != DO_PARSE_SKIP_ALL)
          break;
        // Ignore extra pads.
      } else {
        if (1 == ++pad_len)
          pad_start = *dpos;
      }
    } else {
      // Under DO_PARSE_SKIP_ALL a digit after pads clears pad_len and joins the same group.
      if (pad_len > 0) {
        if (parse_flags != DO_PARSE_SKIP_ALL)
          break;
        // Ignore pads which are followed by characters.
        pad_len = 0;
      }
      ++byte_len;
    }
  }
  // Unused slots are zeroed so the caller's bit packing sees only zeros past byte_len.
  for (size_t i = byte_len; i < 4; ++i)
    qbuf[i] = 0;
  if (4 == byte_len + pad_len) {
    *padded = true;
  } else {
    *padded = false;
    // Pads that did not complete a group of four are given back: *dpos returns to the first of
    // them, so they count as unread.
    if (pad_len) {
      // Roll back illegal padding.
      *dpos = pad_start;
    }
  }
  return byte_len;
}

bool Base64::DecodeFromArray(const char* data, size_t len, DecodeFlags flags,
                             std::string* result, size_t* data_used) {
  return DecodeFromArrayTemplate<std::string>(data, len, flags, result,
                                              data_used);
}

bool Base64::DecodeFromArray(const char* data, size_t len, DecodeFlags flags,
                             std::vector<char>* result, size_t* data_used) {
  return DecodeFromArrayTemplate<std::vector<char>>(data, len, flags, result,
                                                    data_used);
}

template <typename T>
bool Base64::DecodeFromArrayTemplate(const char* data, size_t len,
                                     DecodeFlags flags, T* result,
                                     size_t* data_used) {
  ASSERT(NULL != result);
  ASSERT(flags <= (DO_PARSE_MASK | DO_PAD_MASK | DO_TERM_MASK));

  const DecodeFlags parse_flags = flags & DO_PARSE_MASK;
  const DecodeFlags pad_flags = flags & DO_PAD_MASK;
  const DecodeFlags term_flags = flags & DO_TERM_MASK;
  ASSERT(0 != parse_flags);
  ASSERT(0 != pad_flags);
  ASSERT(0 != term_flags);

  result->clear();
  // len is an upper bound, since 4 characters give at most 3 bytes.
  result->reserve(len);

  size_t dpos = 0;
  bool success = true, padded;
  unsigned char c, qbuf[4];
  while (dpos < len) {
    size_t qlen = GetNextQuantum(parse_flags, (DO_PAD_FORBIDDEN == pad_flags),
                                 data, len, &dpos, qbuf, &padded);
    // Each 6-bit value feeds two bytes, and c always holds the next partial byte, so after a short
    // group it keeps the bits no full byte used; for "YR==", Y=24 and R=17 give 'a' and a leftover
    // of (17 << 4) & 0xf0 = 0x10.
    c = (qbuf[0] << 2) | ((qbuf[1] >> 4) & 0x3);
    if (qlen >= 2) {
      result->push_back(c);
      c = ((qbuf[1] << 4) & 0xf0) | ((qbuf[2] >> 2) & 0xf);
      if (qlen >= 3) {
        result->push_back(c);
        c = ((qbuf[2] << 6) & 0xc0) | qbuf[3];
        if (qlen >= 4) {
          result->push_back(c);
          c = 0;
        }
      }
    }
    // Only a group shorter than four stops the loop; non-zero leftover bits fail unless
    // DO_TERM_ON_BITS is set, and a missing pad fails under DO_PAD_REQUIRED.
    if (qlen < 4) {
      if ((DO_TERM_ON_BITS != term_flags) && (0 != c))
        success = false;
      if ((DO_PAD_REQUIRED == pad_flags) && !padded)
        success = false;
      break;
    }
  }
  // For example, "YQ==" with pads forbidden stops at dpos 2 of 4 and fails here.
  if ((DO_TERM_AT_END == term_flags) && (dpos != len))
    success = false;
  if (data_used)
    *data_used = dpos;
  return success;
}

}  // namespace talk_base
