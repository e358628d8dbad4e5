/*
 * Stand-alone helpers for a clock and sleep, number and text conversion, MD5 digests, JID and
 * string handling, version comparison and URL decoding. They share no state; VersionCompare builds
 * on GetStringVec, and GetStringList on std::trim.
 */
#include "rkcore/src/rkcore/jni/src/utils.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "talk/base/md5.h"
#include "talk/base/stringencode.h"

unsigned int XTickCount() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Wall-clock milliseconds since the epoch, cut to 32 bits, so the value wraps about every 49.7
  // days and jumps when the clock is set; compare two readings by unsigned subtraction.
  unsigned long long ms = static_cast<unsigned long long>(tv.tv_sec) * 1000ull +
                          static_cast<unsigned long long>(tv.tv_usec) / 1000ull;
  return static_cast<unsigned int>(ms);
}

void msleep(unsigned long ms) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // After a signal, nanosleep leaves the time still due in left, so the loop sleeps only the rest;
  // other errors end the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string GetIntStr(int n) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%d", n);
  return buf;
}

std::string GetUIntStr(unsigned int n) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%u", n);
  return buf;
}

std::string GetULongStr(unsigned long n) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%lu", n);
  return buf;
}

unsigned int StrToUint(const char* text) {
  if (text == nullptr)
    return 0;
  // Skips leading blanks and stops at the first non-digit: "12ab" gives 12, while "" and "x" give
  // 0.
  return static_cast<unsigned int>(strtoul(text, nullptr, 10));
}

std::string MD5_32(const std::string& text) { return talk_base::MD5(text); }

std::string MD5_16(const std::string& text) { return MD5_32(text).substr(8, 16); }

std::string GetShortUID(const std::string& jid) {
  // Returns the text before the first '@': "u1@host/r" gives "u1"; with no '@', find gives npos
  // and the whole text comes back.
  return jid.substr(0, jid.find('@'));
}

namespace std {

std::string trim(const std::string& text) {
  static const char kBlanks[] = " \t\n\r";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos)
    return std::string();
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace std

namespace {

template <typename S>
void ReplaceAll(S& text, const S& search, const S& replacement) {
  if (search.empty())
    return;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != S::npos) {
    text.replace(pos, search.size(), replacement);
    // Skipping past the inserted text keeps a replacement that contains search from being matched
    // again: replacing "a" by "aa" in "a" gives "aa".
    pos += replacement.size();
  }
}

}  // namespace

void string_replace(std::string& text, const std::string& search,
                    const std::string& replacement) {
  ReplaceAll(text, search, replacement);
}

void string_replace(std::wstring& text, const std::wstring& search,
                    const std::wstring& replacement) {
  ReplaceAll(text, search, replacement);
}

int GetStringList(const char* text, std::list<std::string>& list,
                  const char* separators, bool trim) {
  if (text == nullptr || *text == '\0')
    return -1;
  const std::string seps = separators ? separators : "";
  std::string rest = text;
  while (!rest.empty()) {
    size_t pos = rest.find_first_of(seps);
    if (pos == 0) {
      rest.erase(0, 1);
      continue;
    }
    if (pos == std::string::npos)
      break;
    std::string piece = rest.substr(0, pos);
    if (trim)
      piece = std::trim(piece);
    if (!piece.empty())
      list.push_back(piece);
    // Skips seps.size() characters. With ";" on "a;b;c", the pieces are "a" and "b", then the tail
    // "c" is added after the loop. The list is appended to, never cleared.
    size_t next = pos + seps.size();
    rest = next < rest.size() ? rest.substr(next) : std::string();
    if (rest.find_first_of(seps) == std::string::npos)
      break;
  }
  if (trim)
    rest = std::trim(rest);
  if (!rest.empty())
    list.push_back(rest);
  return 0;
}

bool GetParamValue(const std::list<std::string>& list, const char* name,
                   std::string& out) {
  if (name == nullptr)
    return false;
  for (const std::string& entry : list) {
    size_t colon = entry.find(':');
    std::string key = colon == std::string::npos ? entry : entry.substr(0, colon);
    if (key == name) {
      out = colon == std::string::npos ? entry : entry.substr(colon + 1);
      return true;
    }
  }
  return false;
}

int GetStringVec(const std::string& text, std::vector<std::string>& vec,
                 char ch) {
  size_t start = 0;
  for (size_t pos = text.find(ch); pos != std::string::npos;
       pos = text.find(ch, start)) {
    // Empty pieces between adjacent separators are kept, but a trailing separator adds none:
    // "a..b." gives "a", "", "b". The returned count includes any entries vec held before.
    vec.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  if (start < text.size())
    vec.push_back(text.substr(start));
  return static_cast<int>(vec.size());
}

int VersionCompare(const std::string& a, const std::string& b) {
  std::vector<std::string> pa, pb;
  GetStringVec(a, pa, '.');
  GetStringVec(b, pb, '.');
  // Compares at most four parts, each as text: "1.2" is below "1.2.0", and "1.10" is below "1.9"
  // since '1' < '9'.
  for (size_t i = 0; i < 4; ++i) {
    bool hasA = i < pa.size(), hasB = i < pb.size();
    if (!hasA && !hasB)
      return 0;
    if (!hasB)
      return 1;
    if (!hasA)
      return -1;
    int c = pa[i].compare(pb[i]);
    if (c != 0)
      return c < 0 ? -1 : 1;
  }
  return 0;
}

int UrlDecode(std::string& out, const char* text, int len) {
  out.clear();
  for (int i = 0; i < len; ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Fewer than two characters after '%' fail the whole decode: "a%4" returns -1.
    if (len - i - 1 < 2)
      return -1;
    unsigned char high, low;
    if (!talk_base::hex_decode(text[i + 1], &high) ||
        !talk_base::hex_decode(text[i + 2], &low)) {
      // A '%' not followed by two hex digits is kept, and the characters after it are read as
      // plain text.
      out += '%';
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return 0;
}
