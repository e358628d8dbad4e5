#pragma once

// The exported functions of the product encoding and the account
// registration, under their undecorated names. None throws: bad input gives
// the function's failure value.

#include <string>

#include "rkcore/src/rkcore/export/rkregister.h"

extern "C" {

// g_strApiKey = key (null counts as empty): a non-empty key replaces the
// built-in key of RKEncode and RKDecode. Set it before encoding starts on
// other threads.
void SetApiKey(const char* key);

// Encodes strlen(text) bytes into out as upper-case hexadecimal text and its
// terminating zero; answers the number of digits. out must hold 16 digits
// for every started 8 bytes of text, plus one. An empty or null text, or a
// null out, gives 0 (and an empty out when there is one).
int RKEncode(const char* text, char* out);

// Decodes hex into out, up to the decoded text's first zero byte; answers its
// length. out must hold strlen(hex) / 2 + 1 bytes. A length that is not a
// non-zero multiple of 16 digits (a final odd digit aside), or a null
// argument, gives 0 and an empty out.
int RKDecode(const char* hex, char* out);

// As RKEncode and RKDecode with the caller's key; an empty or null key gives
// 0 and an empty out.
int RKEncrypt(const char* text, const char* key, char* out);
int RKDecrypt(const char* hex, const char* key, char* out);

// Runs one registration on the caller's thread (blocking for the HTTP round
// trip) and answers its result; on 0, uid and pwd receive the registered
// number and password, else they are left as they were.
int RegisterUID(const RKCore::_tRegister& request, std::string& uid,
                std::string& pwd);

}  // extern "C"
