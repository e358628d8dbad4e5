#pragma once

// URL percent-encoding over zero-terminated texts (upper-case hex digits).
// "+" stands for a space where the name says so. The buffer forms need a
// destination of max bytes (encoding; stops at the first item that does not
// fit with the terminator) or of the source length + 1 (decoding), and return
// the output length. The string forms stop at the first zero byte of the
// source, and a decoded zero byte ends the result.

#include <string>

// A letter, digit or one of -_.!~*'(); in unsafe-only mode any character from
// "!" to 127 except \ " ^ & ` < > [ ] { }.
int IsValidUrlChar(char ch, bool unsafe_only);
// The value of two hex digits, or -1.
int HexPairValue(const char* code);

int InternalUrlDecode(const char* source, char* dest,
                      bool encode_space_as_plus);
int InternalUrlEncode(const char* source, char* dest, unsigned int max,
                      bool encode_space_as_plus, bool unsafe_only);
std::string InternalUrlDecodeString(const std::string& source,
                                    bool encode_space_as_plus);
std::string InternalUrlEncodeString(const std::string& decoded,
                                    bool encode_space_as_plus,
                                    bool unsafe_only);

int UrlDecode(const char* source, char* dest);
int UrlDecodeWithoutEncodingSpaceAsPlus(const char* source, char* dest);
int UrlEncode(const char* source, char* dest, unsigned int max);
int UrlEncodeWithoutEncodingSpaceAsPlus(const char* source, char* dest,
                                        unsigned int max);
int UrlEncodeOnlyUnsafeChars(const char* source, char* dest, unsigned int max);

std::string UrlDecodeString(const std::string& encoded);
std::string UrlDecodeStringWithoutEncodingSpaceAsPlus(
    const std::string& encoded);
std::string UrlEncodeString(const std::string& decoded);
std::string UrlEncodeStringWithoutEncodingSpaceAsPlus(
    const std::string& decoded);
std::string UrlEncodeStringForOnlyUnsafeChars(const std::string& decoded);
