#pragma once

#include <cstdarg>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "talk/base/basictypes.h"

namespace talk_base {

template <class CTYPE>
struct Traits;

template <>
struct Traits<char> {
  typedef std::string string;
  static const char* empty_str() { return ""; }
};

// s when not null, else fallback when not null, else "".
const char* nonnull(const char* s, const char* fallback = nullptr);

// The first c within the first n bytes of s; null when absent, and also when
// a zero byte comes first.
const char* strchrn(const char* s, size_t n, char c);

// Length of s, at most n (stops at a zero byte).
size_t strlenn(const char* s, size_t n);
// Copies at most buflen - 1 characters of source (srclen of them, or up to
// its zero byte when srclen is SIZE_MAX) and always NUL-terminates; returns
// the count copied. Nothing for buflen 0.
size_t strcpyn(char* buffer, size_t buflen, const char* source,
               size_t srclen = static_cast<size_t>(-1));
// strcpyn for ASCII text.
inline size_t asccpyn(char* buffer, size_t buflen, const char* source,
                      size_t srclen = static_cast<size_t>(-1)) {
  return strcpyn(buffer, buflen, source, srclen);
}
// ASCII case-insensitive comparison of at most n characters: <0, 0, >0.
int ascnicmp(const char* a, const char* b, size_t n);

// Less-than without regard to ASCII case (for maps keyed by header names).
struct iless {
  bool operator()(const std::string& a, const std::string& b) const;
};

// printf into buffer (buflen >= 1). Returns the length written; on truncation
// or a formatting failure the buffer holds the first buflen - 1 characters and
// the result is buflen - 1.
size_t sprintfn(char* buffer, size_t buflen, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
size_t vsprintfn(char* buffer, size_t buflen, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Whole-text match; '*' matches any run (also none), every other pattern
// character one target character, ASCII case ignored.
bool string_match(const char* target, const char* pattern);

// Replaces every occurrence left to right; search_len must not be 0.
void replace_substrs(const char* search, size_t search_len,
                     const char* replace, size_t replace_len,
                     std::string* s);

bool starts_with(const char* s1, const char* s2);
bool ends_with(const char* s1, const char* s2);

// Space, line feed, carriage return and tab.
extern const char kWhitespace[];
std::string string_trim(const std::string& s);

// Every one of count bytes at memory equals c.
bool memory_check(const void* memory, int c, size_t count);

// '_' for characters unsafe in file names, else c.
char make_char_safe_for_filename(char c);

// Splits at delimiter; empty fields are dropped. Clears fields first.
size_t tokenize(const std::string& source, char delimiter,
                std::vector<std::string>* fields);
// As tokenize, appending to fields; returns the new size (0 for null).
size_t tokenize_append(const std::string& source, char delimiter,
                       std::vector<std::string>* fields);
// As tokenize, but text between start_mark and end_mark is one field.
size_t tokenize(const std::string& source, char delimiter, char start_mark,
                char end_mark, std::vector<std::string>* fields);
// Splits at delimiter keeping empty fields: n delimiters give n + 1 fields.
size_t split(const std::string& source, char delimiter,
             std::vector<std::string>* fields);

// Decimal text of a value (enumerations as their integer value).
template <class T>
bool ToString(const T& t, std::string* s) {
  std::ostringstream oss;
  oss << t;
  *s = oss.str();
  return !oss.fail();
}

// Reads one value: leading white space skipped, then the number; the rest of
// the text is ignored. False when no number is read or it does not fit.
template <class T>
bool FromString(const std::string& s, T* t) {
  std::istringstream iss(s);
  iss >> *t;
  return !iss.fail();
}

template <class T>
inline std::string ToString(const T& t) {
  std::string s;
  ToString(t, &s);
  return s;
}

template <class T>
inline T FromString(const std::string& s) {
  T t = T();
  FromString(s, &t);
  return t;
}

}  // namespace talk_base
