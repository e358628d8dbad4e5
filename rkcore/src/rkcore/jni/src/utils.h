#pragma once

// Small stateless helpers shared by the client core and the peer-work code
// above it: a millisecond tick clock, a sleep, number texts, the MD5 text
// forms of authorisation codes and keys, splitting and look-up of texts, and
// dotted version comparison. Any thread; no locks, no shared state.

#include <list>
#include <string>
#include <vector>

// Milliseconds since the Unix epoch, truncated to 32 bits (wraps about every
// 49.7 days); measure intervals as unsigned 32-bit differences.
unsigned int XTickCount();

// Sleeps the calling thread for ms milliseconds.
void msleep(unsigned long ms);

std::string GetIntStr(int n);              // "%d"
std::string GetUIntStr(unsigned int n);    // "%u"
std::string GetULongStr(unsigned long n);  // "%lu"

// strtoul of the text in base 10, truncated to 32 bits: leading blanks and a
// sign are accepted, reading stops at the first non-digit; 0 for a text that
// does not begin with a number and for a null pointer.
unsigned int StrToUint(const char* text);

// MD5 of the text's bytes as 32 lower-case hexadecimal characters, and
// characters 8 to 23 of that.
std::string MD5_32(const std::string& text);
std::string MD5_16(const std::string& text);

// The part of a JID before its first "@" (the account number); the whole text
// when it holds none.
std::string GetShortUID(const std::string& jid);

namespace std {
// A copy without leading and trailing spaces, tabs, newlines and carriage
// returns.
std::string trim(const std::string& text);
}  // namespace std

// Replaces every occurrence of search, left to right, resuming behind each
// replacement (which is never searched again). An empty search changes
// nothing.
void string_replace(std::string& text, const std::string& search,
                    const std::string& replacement);
void string_replace(std::wstring& text, const std::wstring& search,
                    const std::wstring& replacement);

// Splits text at any one of the separator characters and appends the pieces
// to list; with trim each piece is trimmed, and empty pieces are never
// appended. -1 for an empty (or null) text, with list untouched; else 0. Every
// caller passes a one-character separator; with a longer one the search takes
// any of its characters but skips the whole separator's length behind a
// piece.
int GetStringList(const char* text, std::list<std::string>& list,
                  const char* separators, bool trim);

// For the first entry "name:value" of list whose name part (the text before
// its first ':', or the whole entry without one) equals name exactly, sets out
// to the value part (the whole entry without ':') and answers true; false with
// out untouched when none matches.
bool GetParamValue(const std::list<std::string>& list, const char* name,
                   std::string& out);

// Splits text at ch and appends the pieces to vec: every piece that a
// separator ends (empty ones too), then the rest when it is not empty.
// Answers vec's size afterwards.
int GetStringVec(const std::string& text, std::vector<std::string>& vec,
                 char ch);

// Compares dotted versions part by part as byte strings (so "4.10" < "4.9"),
// over at most four parts; a version with a part the other lacks is greater.
// Negative, 0 or positive.
int VersionCompare(const std::string& a, const std::string& b);

// Percent-decoding of len bytes of text into out ("+" stays "+"). A "%" with
// two hexadecimal digits behind it becomes that byte; a "%" followed by
// anything else is kept as it is. -1 when a "%" has fewer than two bytes
// behind it (out holds what came before), else 0.
int UrlDecode(std::string& out, const char* text, int len);
