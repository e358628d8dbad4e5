/*
 * Bounded C-string helpers, printf into fixed buffers, a '*' wildcard matcher, in-place substring
 * replacement, trimming, and splitting of std::string into field vectors. Most functions stand
 * alone. sprintfn forwards to vsprintfn, and tokenize_append runs the plain tokenize into a
 * temporary vector. The marked tokenize passes each stretch outside the marks through
 * tokenize_append. The plain tokenize, the marked tokenize and split clear the caller's vector
 * first, tokenize_append appends to it, and each returns the vector's final size.
 */
#include "talk/base/stringutils.h"

#include <ctype.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "talk/base/common.h"

namespace talk_base {

const char kWhitespace[] = " \n\r\t";

const char* nonnull(const char* s, const char* fallback) {
  if (s)
    return s;
  if (fallback)
    return fallback;
  return Traits<char>::empty_str();
}

const char* strchrn(const char* s, size_t n, char c) {
  // Stops at n or at the first zero byte, whichever comes first, so no byte past either is read.
  for (size_t i = 0; i < n && s[i]; ++i) {
    if (s[i] == c)
      return s + i;
  }
  return nullptr;
}

size_t vsprintfn(char* buffer, size_t buflen, const char* format,
                 va_list args) {
  // With no room at all nothing is written, not even a terminator.
  if (buflen == 0)
    return 0;
  int len = std::vsnprintf(buffer, buflen, format, args);
  // vsnprintf returns the full untruncated length, so len >= buflen means truncation: for buflen 4
  // and "abcdef" it returns 6, and len becomes 3 with buffer[3] = 0.
  if (len < 0 || static_cast<size_t>(len) >= buflen) {
    len = static_cast<int>(buflen - 1);
    buffer[len] = 0;
  }
  return len;
}

size_t sprintfn(char* buffer, size_t buflen, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t len = vsprintfn(buffer, buflen, format, args);
  va_end(args);
  return len;
}

bool string_match(const char* target, const char* pattern) {
  while (*pattern) {
    if (*pattern == '*') {
      // A '*' ending the pattern matches all the rest of target, including nothing.
      if (!*++pattern)
        return true;
      // Tries each target position whose character equals the next pattern character and recurses
      // on both remainders. A second '*' right after is compared as a literal, so "a**" matches
      // "a*b" only by way of a '*' in the target.
      while (*target) {
        if ((toupper(static_cast<unsigned char>(*pattern)) ==
             toupper(static_cast<unsigned char>(*target))) &&
            string_match(target + 1, pattern + 1)) {
          return true;
        }
        ++target;
      }
      return false;
    } else {
      // A target shorter than the pattern ends here, since its zero byte never equals a non-zero
      // pattern character.
      if (toupper(static_cast<unsigned char>(*pattern)) !=
          toupper(static_cast<unsigned char>(*target))) {
        return false;
      }
      ++target;
      ++pattern;
    }
  }
  // The pattern is used up, so the match holds only if the target is too.
  return !*target;
}

void replace_substrs(const char* search, size_t search_len,
                     const char* replace, size_t replace_len,
                     std::string* s) {
  ASSERT(search_len != 0);
  if (search_len == 0)
    return;  // would never end
  size_t pos = 0;
  while ((pos = s->find(search, pos, search_len)) != std::string::npos) {
    s->replace(pos, search_len, replace, replace_len);
    // Moves past the inserted text, so a replacement containing search is never rescanned.
    pos += replace_len;
  }
}

bool starts_with(const char* s1, const char* s2) {
  // An empty s2 compares zero bytes, so every s1 starts with it.
  return std::strncmp(s1, s2, std::strlen(s2)) == 0;
}

bool ends_with(const char* s1, const char* s2) {
  size_t s1_length = std::strlen(s1);
  size_t s2_length = std::strlen(s2);
  if (s2_length > s1_length)
    return false;
  // Compares the last s2_length bytes of s1 exactly; case matters.
  return std::memcmp(s1 + s1_length - s2_length, s2, s2_length) == 0;
}

std::string string_trim(const std::string& s) {
  std::string::size_type first = s.find_first_not_of(kWhitespace);
  std::string::size_type last = s.find_last_not_of(kWhitespace);
  // Only empty or all-whitespace input gives npos here.
  if (first == std::string::npos || last == std::string::npos)
    return std::string("");
  // For " \tx y\r\n", first is 2 and last is 4, so substr(2, 3) gives "x y".
  return s.substr(first, last - first + 1);
}

bool memory_check(const void* memory, int c, size_t count) {
  const unsigned char* m = static_cast<const unsigned char*>(memory);
  // Comparing as unsigned bytes lets c = -1 match 0xFF.
  const unsigned char b = static_cast<unsigned char>(c);
  for (size_t i = 0; i < count; ++i) {
    if (m[i] != b)
      return false;
  }
  return true;
}

char make_char_safe_for_filename(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Control characters and every byte of 128 or more are replaced before the punctuation check.
  if (u < 32 || u >= 128)
    return '_';
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '<':
    case '>':
    case '|':
    case '"':
      return '_';
  }
  return c;
}

size_t tokenize(const std::string& source, char delimiter,
                std::vector<std::string>* fields) {
  ASSERT(NULL != fields);
  if (!fields)
    return 0;
  fields->clear();
  size_t last = 0;
  for (size_t i = 0; i < source.length(); ++i) {
    if (source[i] == delimiter) {
      // Leading, trailing and repeated delimiters yield no empty field: ",a,,b," gives "a" and
      // "b".
      if (i != last)
        fields->push_back(source.substr(last, i - last));
      last = i + 1;
    }
  }
  // No final field when source is empty or ends in a delimiter.
  if (last != source.length())
    fields->push_back(source.substr(last, source.length() - last));
  return fields->size();
}

size_t tokenize_append(const std::string& source, char delimiter,
                       std::vector<std::string>* fields) {
  if (!fields)
    return 0;
  // Goes through a temporary because tokenize clears its vector.
  std::vector<std::string> new_fields;
  tokenize(source, delimiter, &new_fields);
  fields->insert(fields->end(), new_fields.begin(), new_fields.end());
  return fields->size();
}

size_t tokenize(const std::string& source, char delimiter, char start_mark,
                char end_mark, std::vector<std::string>* fields) {
  if (!fields)
    return 0;
  fields->clear();

  // Works on a copy that is cut down after each marked field.
  std::string remain_source = source;
  while (!remain_source.empty()) {
    size_t start_pos = remain_source.find(start_mark);
    // Without a start mark, or with no end mark after it, the rest is split plainly with the marks
    // kept as text: "cmd [x y" gives cmd, [x, y.
    if (std::string::npos == start_pos)
      break;
    // The character before the mark (normally the delimiter) is dropped.
    std::string pre_mark;
    if (start_pos > 0)
      pre_mark = remain_source.substr(0, start_pos - 1);

    ++start_pos;
    size_t end_pos = remain_source.find(end_mark, start_pos);
    if (std::string::npos == end_pos)
      break;

    tokenize_append(pre_mark, delimiter, fields);
    // Adjacent marks still push a field, an empty one.
    fields->push_back(remain_source.substr(start_pos, end_pos - start_pos));
    remain_source = remain_source.substr(end_pos + 1);
  }

  return tokenize_append(remain_source, delimiter, fields);
}

size_t split(const std::string& source, char delimiter,
             std::vector<std::string>* fields) {
  ASSERT(NULL != fields);
  if (!fields)
    return 0;
  fields->clear();
  size_t last = 0;
  for (size_t i = 0; i < source.length(); ++i) {
    if (source[i] == delimiter) {
      fields->push_back(source.substr(last, i - last));
      last = i + 1;
    }
  }
  // The last field is always pushed, so empty source gives one empty field.
  fields->push_back(source.substr(last, source.length() - last));
  return fields->size();
}

size_t strlenn(const char* s, size_t n) {
  size_t len = 0;
  while (len < n && s[len])
    ++len;
  return len;
}

size_t strcpyn(char* buffer, size_t buflen, const char* source,
               size_t srclen) {
  if (buflen == 0)
    return 0;
  // SIZE_MAX, the default, means measure source up to its zero byte.
  if (srclen == static_cast<size_t>(-1))
    srclen = strlen(source);
  // Cuts the copy so the terminator fits.
  if (srclen >= buflen)
    srclen = buflen - 1;
  memcpy(buffer, source, srclen);
  buffer[srclen] = 0;
  return srclen;
}

int ascnicmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int ca = tolower(static_cast<unsigned char>(a[i]));
    int cb = tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb)
      return ca - cb;
    // Both strings ended at the same place, so the rest of n is not read.
    if (!ca)
      return 0;
  }
  return 0;
}

bool iless::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

}  // namespace talk_base
